#!/bin/sh
# Compressed archives: list, extract and create two trees of 20,000 files
# (0-8 KiB files in 400 directories, about 97 MB as a tar archive each)
# with each compressor: "small", which compresses 27:1 (one random blob cut
# again and again), and "mixed", which compresses like everyday data (2.7:1
# with gzip, 3.6:1 with xz). Side by side:
#   tar        our tar, faster programs on (igzip or pigz, lbzip2, xz -T0,
#              plzip, zstd -T0)
#   tar-plain  our tar with TAR_PLAIN_COMPRESSORS=1 (gzip, bzip2, xz, ...)
#   bsdtar     bsdtar, which (de)compresses in process
#   alone      the plain compressor alone on the same data, and the faster
#              one alone
# The archives read are the ones our tar writes (so the xz archive is
# block-compressed, as xz -T0 writes it); bsdtar reads the same files.
# Usage: bench/compress_bench.sh [tar binary] [work dir]
# (TREES="small mixed", FORMATS and OPS="list extract create" choose what
# is measured.)
# Prints the best of RUNS wall times and the ratio tar/bsdtar (below 1:
# faster than bsdtar). Targets: gzip list and extract <= 0.9, bzip2 and xz
# list and extract <= 0.2, create with -z <= 0.35.
set -eu

TAR=${1:-${TAR_BINARY:-$(dirname "$0")/../build/tar}}
WORK=${2:-${TMPDIR:-/tmp}/compress-bench}
RUNS=${RUNS:-5}
FORMATS=${FORMATS:-"gzip bzip2 xz lzip zstd lz4"}
TREES=${TREES:-"small mixed"}
OPS=${OPS:-"list extract create"}
wanted() { case " $OPS " in *" $1 "*) return 0 ;; esac; return 1; }
TAR=$(realpath "$TAR")
BSDTAR=$(command -v bsdtar)
PY=/usr/bin/python3

. "$(dirname "$(realpath "$0")")/lib.sh"
mkdir -p "$WORK"
cd "$WORK"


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
  printf '%-6s %-7s %-8s tar %7.3fs  tar-plain %7.3fs  bsdtar %7.3fs  ratio %s   %s\n' \
    "$1" "$2" "$3" "$4" "$5" "$6" "$(ratio "$4" "$6")" "$7"
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for tree in $TREES; do
  case $tree in
    small) make_small_tree ;;
    mixed) make_mixed_tree ;;
    *) echo "unknown tree: $tree" >&2; exit 1 ;;
  esac
  [ -f "$tree.tar" ] || "$TAR" -cf "$tree.tar" "$tree"
  # The floor under every compressed row: the uncompressed archive.
  prep="rm -rf out && mkdir out"
  wanted list && row "$tree" none list "$(measure "" "$TAR" -tf "$tree.tar")" \
    "$(measure "" "$TAR" -tf "$tree.tar")" "$(measure "" "$BSDTAR" -tf "$tree.tar")" \
    "alone: cat $(measure "" sh -c "cat < $tree.tar")s"
  wanted extract && row "$tree" none extract "$(measure "$prep" "$TAR" -C out -xf "$tree.tar")" \
    "$(measure "$prep" "$TAR" -C out -xf "$tree.tar")" \
    "$(measure "$prep" "$BSDTAR" -C out -xf "$tree.tar")" ""
  for fmt in $FORMATS; do
    case $fmt in
      gzip)  opt=-z;     suffix=tgz;     fast="pigz -n";   fastd="pigz -d"
             command -v igzip >/dev/null && fastd="igzip -d -c" ;;
      bzip2) opt=-j;     suffix=tbz2;    fast=lbzip2;      fastd="lbzip2 -d" ;;
      xz)    opt=-J;     suffix=txz;     fast="xz -T0 --block-size=8MiB"; fastd="xz -T0 -d" ;;
      lzip)  opt=--lzip; suffix=tar.lz;  fast="plzip -B 8MiB"; fastd="plzip -d" ;;
      zstd)  opt=--zstd; suffix=tzst;    fast="zstd -T0";  fastd="zstd -d" ;;
      lz4)   opt=--lz4;  suffix=tar.lz4; fast=lz4;         fastd="lz4 -d" ;;
    esac
    command -v "$fmt" >/dev/null || { echo "$fmt: not installed, skipped" >&2; continue; }
    a="$tree.$suffix"
    [ -f "$a" ] || "$TAR" "$opt" -cf "$a" "$tree"
    echo "$a: $(stat -c %s "$tree.tar") bytes of tar in $(stat -c %s "$a"), $(ratio \
      "$(stat -c %s "$tree.tar")" "$(stat -c %s "$a")"):1"

    if wanted list; then
      alone_plain=$(measure "" sh -c "$fmt -dc < $a")
      alone_fast=$(measure "" sh -c "$fastd < $a")
      row "$tree" "$fmt" list \
        "$(measure "" "$TAR" -tf "$a")" \
        "$(TAR_PLAIN_COMPRESSORS=1 measure "" "$TAR" -tf "$a")" \
        "$(measure "" "$BSDTAR" -tf "$a")" \
        "alone: $fmt -dc ${alone_plain}s, $fastd ${alone_fast}s"
    fi

    wanted extract && row "$tree" "$fmt" extract \
      "$(measure "$prep" "$TAR" -C out -xf "$a")" \
      "$(TAR_PLAIN_COMPRESSORS=1 measure "$prep" "$TAR" -C out -xf "$a")" \
      "$(measure "$prep" "$BSDTAR" -C out -xf "$a")" ""

    wanted create || continue
    alone_plain=$(measure "" sh -c "$fmt < $tree.tar")
    alone_fast=$(measure "" sh -c "$fast < $tree.tar")
    row "$tree" "$fmt" create \
      "$(measure "" "$TAR" "$opt" -cf out.c "$tree")" \
      "$(TAR_PLAIN_COMPRESSORS=1 measure "" "$TAR" "$opt" -cf out.c "$tree")" \
      "$(measure "" "$BSDTAR" "$opt" -cf out.c "$tree")" \
      "alone: $fmt ${alone_plain}s, $fast ${alone_fast}s"
  done
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
rm -rf out out.c
