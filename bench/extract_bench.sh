#!/bin/sh
# Extraction speed: our tar -xf against bsdtar -xf of the same archive, with
# cp -a of the same tree (same file system) as the floor.
#   20,000 files of 0-8 KiB in 400 directories, archived once by bsdtar
#   (ustar, so both readers take the same input).
# Usage: bench/extract_bench.sh [tar binary] [work dir]
# Prints the best of RUNS wall times and the ratios tar/bsdtar and tar/cp;
# with BASELINE=<an earlier build of tar>, also that build's time on the
# same input and the ratio ours/baseline (runs of the two alternate, so
# that a busy machine slows both alike).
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

if [ -n "${BASELINE:-}" ]; then
  BASELINE=$(realpath "$BASELINE")
  # Alternate single runs of both builds, keeping each one's best.
  ours="" base=""
  saved_runs=$RUNS
  RUNS=1
  i=0
  while [ $i -lt "$saved_runs" ]; do
    t=$(measure "cd out && '$TAR' -xf ../small.tar")
    if [ -z "$ours" ] || [ "$(echo "$t < $ours" | bc)" = 1 ]; then ours=$t; fi
    t=$(measure "cd out && '$BASELINE' -xf ../small.tar")
    if [ -z "$base" ] || [ "$(echo "$t < $base" | bc)" = 1 ]; then base=$t; fi
    i=$((i + 1))
  done
  RUNS=$saved_runs
else
  ours=$(measure "cd out && '$TAR' -xf ../small.tar")
fi
# Check once that the result is complete before reporting a time.
rm -rf out && mkdir out && (cd out && "$TAR" -xf ../small.tar)
diff -r small out/small >/dev/null || { echo "extraction differs from the tree" >&2; exit 1; }
floor=$(measure "cp -a small out/")
printf '%-28s %8s s\n' "tar -xf (ours)" "$ours"
printf '%-28s %8s s\n' "cp -a (floor)" "$floor"
printf '%-28s %8.2f\n' "ours / cp -a" "$(echo "$ours / $floor" | bc -l)"
if [ -n "${BASELINE:-}" ]; then
  printf '%-28s %8s s\n' "tar -xf (baseline)" "$base"
  printf '%-28s %8.2f\n' "ours / baseline" "$(echo "$ours / $base" | bc -l)"
fi
if [ -n "$BSDTAR" ]; then
  theirs=$(measure "cd out && '$BSDTAR' -xf ../small.tar")
  printf '%-28s %8s s\n' "bsdtar -xf" "$theirs"
  printf '%-28s %8.2f\n' "ours / bsdtar" "$(echo "$ours / $theirs" | bc -l)"
fi
rm -rf out
