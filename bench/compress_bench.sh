#!/bin/sh
# Compressed archives: list, extract and create the 20,000-file tree
# (0-8 KiB files in 400 directories, about 97 MB as a tar archive) with
# each compressor, side by side:
#   tar        our tar, faster programs on (pigz, lbzip2, xz -T0, plzip, zstd -T0)
#   tar-plain  our tar with TAR_PLAIN_COMPRESSORS=1 (gzip, bzip2, xz, ...)
#   bsdtar     bsdtar, which (de)compresses in process
#   alone      the plain compressor alone on the same data, and the faster
#              one alone
# The archives read are the ones our tar writes (so the xz archive is
# block-compressed, as xz -T0 writes it); bsdtar reads the same files.
# Usage: bench/compress_bench.sh [tar binary] [work dir]
# Prints the best of RUNS wall times and the ratio tar/bsdtar (below 1:
# faster than bsdtar). Targets: gzip list and extract <= 0.9, bzip2 and xz
# list and extract <= 0.2, create with -z <= 0.35.
set -eu

TAR=${1:-${TAR_BINARY:-$(dirname "$0")/../build/tar}}
WORK=${2:-${TMPDIR:-/tmp}/compress-bench}
RUNS=${RUNS:-5}
FORMATS=${FORMATS:-"gzip bzip2 xz lzip zstd lz4"}
TAR=$(realpath "$TAR")
BSDTAR=$(command -v bsdtar)
PY=/usr/bin/python3

. "$(dirname "$(realpath "$0")")/lib.sh"
mkdir -p "$WORK"
cd "$WORK"

make_small_tree
[ -f small.tar ] || "$TAR" -cf small.tar small

# best wall seconds of RUNS runs of a command; the preparation (first
# argument, a shell command, may be empty) runs before each and is not timed
measure() {
  prep=$1
  shift
  "$PY" - "$RUNS" "$prep" "$@" <<'EOF'
import os, subprocess, sys, time
runs, prep, cmd = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
best = None
for _ in range(runs):
    if prep:
        subprocess.run(prep, shell=True, check=True)
    s = time.monotonic()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, check=True)
    t = time.monotonic() - s
    best = t if best is None or t < best else best
print("%.3f" % best)
EOF
}

ratio() { "$PY" -c "import sys; print('%.2f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$1" "$2"; }

row() {
  printf '%-7s %-8s tar %7.3fs  tar-plain %7.3fs  bsdtar %7.3fs  ratio %s   %s\n' \
    "$1" "$2" "$3" "$4" "$5" "$(ratio "$3" "$5")" "$6"
}

for fmt in $FORMATS; do
  case $fmt in
    gzip)  opt=-z;     suffix=tgz;     fast="pigz -n";   fastd="pigz -d" ;;
    bzip2) opt=-j;     suffix=tbz2;    fast=lbzip2;      fastd="lbzip2 -d" ;;
    xz)    opt=-J;     suffix=txz;     fast="xz -T0";    fastd="xz -T0 -d" ;;
    lzip)  opt=--lzip; suffix=tar.lz;  fast=plzip;       fastd="plzip -d" ;;
    zstd)  opt=--zstd; suffix=tzst;    fast="zstd -T0";  fastd="zstd -d" ;;
    lz4)   opt=--lz4;  suffix=tar.lz4; fast=lz4;         fastd="lz4 -d" ;;
  esac
  command -v "$fmt" >/dev/null || { echo "$fmt: not installed, skipped" >&2; continue; }
  a="small.$suffix"
  [ -f "$a" ] || "$TAR" "$opt" -cf "$a" small

  alone_plain=$(measure "" sh -c "$fmt -dc < $a")
  alone_fast=$(measure "" sh -c "$fastd < $a")
  row "$fmt" list \
    "$(measure "" "$TAR" -tf "$a")" \
    "$(TAR_PLAIN_COMPRESSORS=1 measure "" "$TAR" -tf "$a")" \
    "$(measure "" "$BSDTAR" -tf "$a")" \
    "alone: $fmt -dc ${alone_plain}s, $fastd ${alone_fast}s"

  prep="rm -rf out && mkdir out"
  row "$fmt" extract \
    "$(measure "$prep" "$TAR" -C out -xf "$a")" \
    "$(TAR_PLAIN_COMPRESSORS=1 measure "$prep" "$TAR" -C out -xf "$a")" \
    "$(measure "$prep" "$BSDTAR" -C out -xf "$a")" ""

  alone_plain=$(measure "" sh -c "$fmt < small.tar")
  alone_fast=$(measure "" sh -c "$fast < small.tar")
  bsd_opt=$opt
  [ "$fmt" = lzip ] && bsd_opt=--lzip
  row "$fmt" create \
    "$(measure "" "$TAR" "$opt" -cf out.c small)" \
    "$(TAR_PLAIN_COMPRESSORS=1 measure "" "$TAR" "$opt" -cf out.c small)" \
    "$(measure "" "$BSDTAR" "$bsd_opt" -cf out.c small)" \
    "alone: $fmt ${alone_plain}s, $fast ${alone_fast}s"
done
rm -rf out out.c
