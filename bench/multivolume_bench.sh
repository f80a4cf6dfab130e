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
. "$(dirname "$(realpath "$0")")/lib.sh"

mkdir -p "$WORK"
cd "$WORK"

make_big_tree big

# Ten volumes: a tenth of the data per volume, in KiB, rounded up.
LENGTH=$(( (4 * 268435456 / 10 + 1023) / 1024 + 20 ))
VOLUMES=""
i=1
while [ $i -le 12 ]; do
  VOLUMES="$VOLUMES -f vol$i"
  i=$((i + 1))
done

report() {
  name=$1
  set -- $2
  printf '%-8s single %6.2fs (%6d KiB)  ten volumes %6.2fs (%6d KiB)  throughput ratio %.2f\n' \
    "$name" "$1" "$2" "$3" "$4" "$(echo "$1 / $3" | bc -l)"
}

# The archives to extract, checked once before timing.
rm -f single.tar vol*
"$TAR" -cf single.tar big
"$TAR" -c -M -L "$LENGTH" $VOLUMES big
count=$(ls vol* | wc -l)
[ "$count" -eq 10 ] || { echo "expected ten volumes, got $count" >&2; exit 1; }
rm -rf out && mkdir out
"$TAR" -x -M $VOLUMES -C out
for i in 1 2 3 4; do
  cmp big/f$i out/big/f$i || { echo "big/f$i differs after extraction" >&2; exit 1; }
done

create=$(measure_pair "rm -f single.tar" "'$TAR' -cf single.tar big" \
  "rm -f vol*" "'$TAR' -c -M -L $LENGTH $VOLUMES big")
extract=$(measure_pair "rm -rf out; mkdir out" "'$TAR' -xf single.tar -C out" \
  "rm -rf out; mkdir out" "'$TAR' -x -M $VOLUMES -C out")
report create "$create"
report extract "$extract"
rm -rf out single.tar vol* time.out
