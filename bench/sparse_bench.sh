#!/bin/sh
# Sparse files: a 64 GiB file holding 4 MiB of data in 64 regions, archived
# with -S and extracted back, by our tar and by bsdtar side by side. The
# work must follow the data, not the apparent size: the holes are never
# read. Reports the best wall time of RUNS runs, peak memory, the archive
# size and the blocks (du) of the source and of the extracted copy.
# Usage: bench/sparse_bench.sh [tar binary] [work dir]
set -eu

TAR=${1:-${TAR_BINARY:-$(dirname "$0")/../build/tar}}
WORK=${2:-${TMPDIR:-/tmp}/sparse-bench}
RUNS=${RUNS:-5}
TAR=$(realpath "$TAR")
BSDTAR=$(command -v bsdtar || true)

mkdir -p "$WORK"
cd "$WORK"

if [ ! -f big ]; then
  echo "making a 64 GiB sparse file with 64 regions of 64 KiB..." >&2
  truncate -s 64G big
  i=0
  while [ $i -lt 64 ]; do
    # regions at 1 GiB apart, each 64 KiB of random data at an odd place
    head -c 65536 /dev/urandom |
      dd of=big bs=4096 seek=$((i * 262144 + 12345)) conv=notrunc status=none
    i=$((i + 1))
  done
fi

# best wall seconds and the peak RSS (KiB) of RUNS runs of a shell command
measure() {
  best=""
  rss=0
  i=0
  while [ $i -lt "$RUNS" ]; do
    rm -rf out && mkdir out
    [ -n "${2:-}" ] && sh -c "$2"
    # GNU time gives the peak memory; the wall time in hundredths only is
    # too coarse here, so it is taken with nanoseconds around it.
    s=$(date +%s%N)
    /usr/bin/time -f "%M" -o time.out sh -c "$1" >/dev/null 2>&1 ||
      { echo "failed: $1" >&2; exit 1; }
    e=$(date +%s%N)
    read -r m < time.out
    t=$(echo "($e - $s) / 1000000000" | bc -l)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc)" = 1 ]; then best=$t; fi
    [ "$m" -gt "$rss" ] && rss=$m
    i=$((i + 1))
  done
  echo "$best $rss"
}

report() {
  printf '%-34s %6.3fs  %6d KiB peak\n' "$1" "$2" "$3"
}

"$TAR" -cSf ours.tar big
set -- $(measure "'$TAR' -cSf out/a.tar big")
report "tar -cS (zyn)" "$1" "$2"
set -- $(measure "'$TAR' -cSf out/a.tar --format=posix big")
report "tar -cS (posix 1.0)" "$1" "$2"
set -- $(measure "cd out && '$TAR' -xf ../ours.tar")
report "tar -x" "$1" "$2"
cd out && "$TAR" -xf ../ours.tar && cd ..
echo "archive $(du -k ours.tar | cut -f1) KiB; du source $(du -k big | cut -f1) KiB," \
  "extracted $(du -k out/big | cut -f1) KiB; sizes $(stat -c %s big) $(stat -c %s out/big)"

if [ -n "$BSDTAR" ]; then
  "$BSDTAR" --format=pax --read-sparse -cf bsd.tar big
  set -- $(measure "'$BSDTAR' --format=pax --read-sparse -cf out/a.tar big")
  report "bsdtar -c --read-sparse (pax)" "$1" "$2"
  set -- $(measure "cd out && '$BSDTAR' -xf ../bsd.tar")
  report "bsdtar -x" "$1" "$2"
  set -- $(measure "cd out && '$TAR' -xf ../bsd.tar")
  report "tar -x of bsdtar's archive" "$1" "$2"
fi
