#!/bin/sh
# Archive creation speed: our tar -cf against bsdtar -cf, with cat of the
# same files (into a file on the same file system) as the floor.
#   (a) 20,000 files of 0-8 KiB in 400 directories
#   (b) four files of 256 MiB
# Usage: bench/create_bench.sh [tar binary] [work dir]
# Prints the best of RUNS wall times and the peak resident size of each.
set -eu

TAR=${1:-${TAR_BINARY:-$(dirname "$0")/../build/tar}}
WORK=${2:-${TMPDIR:-/tmp}/create-bench}
RUNS=${RUNS:-3}
TAR=$(realpath "$TAR")
. "$(dirname "$(realpath "$0")")/lib.sh"

mkdir -p "$WORK"
cd "$WORK"

make_small_tree
make_big_tree big

# best wall seconds and peak RSS (KiB) of RUNS runs of a command
measure() {
  best=""
  rss=0
  i=0
  while [ $i -lt "$RUNS" ]; do
    rm -f out.tar
    sync
    /usr/bin/time -f "%e %M" -o time.out sh -c "$1" >/dev/null 2>&1 || { echo "failed: $1" >&2; exit 1; }
    read -r t m < time.out
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc)" = 1 ]; then best=$t; fi
    [ "$m" -gt "$rss" ] && rss=$m
    i=$((i + 1))
  done
  echo "$best $rss"
}

run_set() {
  set_name=$1
  dir=$2
  ours=$(measure "'$TAR' -cf out.tar $dir")
  bsd=$(measure "bsdtar -cf out.tar $dir")
  floor=$(measure "find $dir -type f -print0 | xargs -0 cat > out.tar")
  set -- $ours; ot=$1; om=$2
  set -- $bsd; bt=$1; bm=$2
  set -- $floor; ct=$1
  printf '%-22s tar %6.2fs (%6d KiB)  bsdtar %6.2fs (%6d KiB)  cat %6.2fs  tar/bsdtar %.2f  tar/cat %.2f\n' \
    "$set_name" "$ot" "$om" "$bt" "$bm" "$ct" \
    "$(echo "$ot / $bt" | bc -l)" "$(echo "$ot / ($ct + 0.001)" | bc -l)"
}

run_set "20000 small files" small
run_set "4 x 256 MiB files" big
rm -f out.tar time.out
