#!/bin/sh
# Multi-volume speed: a 1 GiB tree of four files written with -M -L into
# ten volumes and extracted back, against the same tree written to one
# archive and extracted back. Target: the multi-volume runs reach at least
# 0.9 of the single-volume throughput, with the same flat memory.
# Usage: bench/multivolume_bench.sh [tar binary] [work dir]
# Prints the best of RUNS wall times and the peak resident size of each.
set -eu

TAR=${1:-${TAR_BINARY:-$(dirname "$0")/../build/tar}}
WORK=${2:-${TMPDIR:-/tmp}/multivolume-bench}
RUNS=${RUNS:-3}
TAR=$(realpath "$TAR")

mkdir -p "$WORK"
cd "$WORK"

if [ ! -d tree ]; then
  echo "making four 256 MiB files..." >&2
  mkdir tree
  for i in 1 2 3 4; do
    head -c 268435456 /dev/urandom > tree/f$i
  done
fi

# Ten volumes: a tenth of the data per volume, in KiB, rounded up.
LENGTH=$(( (4 * 268435456 / 10 + 1023) / 1024 + 20 ))
VOLUMES=""
i=1
while [ $i -le 12 ]; do
  VOLUMES="$VOLUMES -f vol$i"
  i=$((i + 1))
done

# best wall seconds and peak RSS (KiB) of RUNS runs of a command ($2),
# each after an untimed preparation ($1)
measure() {
  best=""
  rss=0
  i=0
  while [ $i -lt "$RUNS" ]; do
    sh -c "$1"
    sync
    /usr/bin/time -f "%e %M" -o time.out sh -c "$2" >/dev/null 2>&1 </dev/null ||
      { echo "failed: $2" >&2; exit 1; }
    read -r t m < time.out
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc)" = 1 ]; then best=$t; fi
    [ "$m" -gt "$rss" ] && rss=$m
    i=$((i + 1))
  done
  echo "$best $rss"
}

report() {
  name=$1 single=$2 multi=$3
  set -- $single; st=$1; sm=$2
  set -- $multi; mt=$1; mm=$2
  printf '%-8s single %6.2fs (%6d KiB)  ten volumes %6.2fs (%6d KiB)  throughput ratio %.2f\n' \
    "$name" "$st" "$sm" "$mt" "$mm" "$(echo "$st / $mt" | bc -l)"
}

single_c=$(measure "rm -f single.tar" "'$TAR' -cf single.tar tree")
multi_c=$(measure "rm -f vol*" "'$TAR' -c -M -L $LENGTH $VOLUMES tree")
count=$(ls vol* | wc -l)
[ "$count" -eq 10 ] || { echo "expected ten volumes, got $count" >&2; exit 1; }
single_x=$(measure "rm -rf out; mkdir out" "'$TAR' -xf single.tar -C out")
multi_x=$(measure "rm -rf out; mkdir out" "'$TAR' -x -M $VOLUMES -C out")
for i in 1 2 3 4; do
  cmp tree/f$i out/tree/f$i || { echo "tree/f$i differs after extraction" >&2; exit 1; }
done
report create "$single_c" "$multi_c"
report extract "$single_x" "$multi_x"
rm -rf out single.tar vol* time.out
