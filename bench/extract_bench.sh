#!/bin/sh
# Extraction speed: our tar -xf against bsdtar -xf of the same archive, with
# cp -a of the same tree (same file system) as the floor.
#   20,000 files of 0-8 KiB in 400 directories, archived once by bsdtar
#   (ustar, so both readers take the same input).
# Usage: bench/extract_bench.sh [tar binary] [work dir]
# Prints the best of RUNS wall times and the ratios tar/bsdtar and tar/cp.
set -eu

TAR=${1:-${TAR_BINARY:-$(dirname "$0")/../build/tar}}
WORK=${2:-${TMPDIR:-/tmp}/extract-bench}
RUNS=${RUNS:-5}
TAR=$(realpath "$TAR")
. "$(dirname "$(realpath "$0")")/lib.sh"
BSDTAR=$(command -v bsdtar || true)

mkdir -p "$WORK"
cd "$WORK"

make_small_tree
if [ ! -f small.tar ]; then
  if [ -n "$BSDTAR" ]; then "$BSDTAR" -cf small.tar --format=ustar small
  else "$TAR" -cf small.tar --format=ustar small; fi
fi

# best wall seconds of RUNS runs of a command, each into an empty directory
measure() {
  best=""
  i=0
  while [ $i -lt "$RUNS" ]; do
    rm -rf out && mkdir out
    sync
    /usr/bin/time -f "%e" -o time.out sh -c "$1" >/dev/null 2>&1 || { echo "failed: $1" >&2; exit 1; }
    read -r t < time.out
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc)" = 1 ]; then best=$t; fi
    i=$((i + 1))
  done
  echo "$best"
}

ours=$(measure "cd out && '$TAR' -xf ../small.tar")
# Check once that the result is complete before reporting a time.
rm -rf out && mkdir out && (cd out && "$TAR" -xf ../small.tar)
diff -r small out/small >/dev/null || { echo "extraction differs from the tree" >&2; exit 1; }
floor=$(measure "cp -a small out/")
printf '%-28s %8s s\n' "tar -xf (ours)" "$ours"
printf '%-28s %8s s\n' "cp -a (floor)" "$floor"
printf '%-28s %8.2f\n' "ours / cp -a" "$(echo "$ours / $floor" | bc -l)"
if [ -n "$BSDTAR" ]; then
  theirs=$(measure "cd out && '$BSDTAR' -xf ../small.tar")
  printf '%-28s %8s s\n' "bsdtar -xf" "$theirs"
  printf '%-28s %8.2f\n' "ours / bsdtar" "$(echo "$ours / $theirs" | bc -l)"
fi
rm -rf out
