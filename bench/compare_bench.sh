#!/bin/sh
# Compare speed: our tar -df of an archive against its own tree, side by
# side with the floor of reading both once (cat of the archive to /dev/null
# plus cat of every file of the tree).
#   small: 20,000 files of 0-8 KiB in 400 directories (ustar)
#   large: four files of 256 MiB (1 GiB archive)
# bsdtar and busybox tar have no compare operation, so cat is the only
# neighbour. The peak resident size of each -d run is printed too: it must
# not grow with the archive.
# Usage: bench/compare_bench.sh [tar binary] [work dir]
set -eu

TAR=${1:-${TAR_BINARY:-$(dirname "$0")/../build/tar}}
WORK=${2:-${TMPDIR:-/tmp}/compare-bench}
RUNS=${RUNS:-5}
TAR=$(realpath "$TAR")
. "$(dirname "$(realpath "$0")")/lib.sh"

mkdir -p "$WORK"
cd "$WORK"

make_small_tree
make_big_tree large
[ -f small.tar ] || "$TAR" -cf small.tar --format=ustar small
[ -f large.tar ] || "$TAR" -cf large.tar --format=ustar large

# best wall seconds of RUNS runs of a command (warm cache); the peak
# resident size in KiB of the best run goes to $rss
measure() {
  best=""
  rss=""
  i=0
  while [ $i -lt "$RUNS" ]; do
    /usr/bin/time -f "%e %M" -o time.out sh -c "$1" >/dev/null 2>&1 || { echo "failed: $1" >&2; exit 1; }
    read -r t m < time.out
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc)" = 1 ]; then best=$t; rss=$m; fi
    i=$((i + 1))
  done
  echo "$best $rss"
}

for set in small large; do
  # A compare that reports anything would not be measuring a clean run.
  out=$("$TAR" -df $set.tar 2>&1) || { echo "$set: -d found differences: $out" >&2; exit 1; }
  set -- $(measure "'$TAR' -df $set.tar")
  ours=$1 ours_rss=$2
  set -- $(measure "cat $set.tar >/dev/null && find $set -type f -print0 | xargs -0 cat >/dev/null")
  floor=$1
  printf '%-34s %8s s  %7s KiB\n' "$set: tar -df (ours)" "$ours" "$ours_rss"
  printf '%-34s %8s s\n' "$set: cat archive + cat tree" "$floor"
  printf '%-34s %8.2f\n' "$set: ours / floor" "$(echo "$ours / $floor" | bc -l)"
done
