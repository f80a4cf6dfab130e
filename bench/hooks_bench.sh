#!/bin/sh
# Command hooks and checkpoints, each against our own tar without them:
#   -xf of a 1 GiB archive (one member) with --to-command='cat >/dev/null'
#   against -xOf of it to /dev/null (target: at least 0.8 of its throughput);
#   --checkpoint=1000 --checkpoint-action=dot on 20,000 files of 0-8 KiB,
#   listing (every record read), extracting and creating, against the same
#   runs without checkpoints (target: within 1.05 of their time).
# Usage: bench/hooks_bench.sh [tar binary] [work dir]
# Prints the best wall time of RUNS runs of each and the ratios.
set -eu

TAR=${1:-${TAR_BINARY:-$(dirname "$0")/../build/tar}}
WORK=${2:-${TMPDIR:-/tmp}/hooks-bench}
RUNS=${RUNS:-5}
TAR=$(realpath "$TAR")
. "$(dirname "$(realpath "$0")")/lib.sh"

mkdir -p "$WORK"
cd "$WORK"

if [ ! -f big.tar ]; then
  echo "making a 1 GiB archive..." >&2
  head -c 1073741824 /dev/urandom > big
  "$TAR" -cf big.tar big
  rm -f big
fi
make_small_tree
[ -f small.tar ] || "$TAR" -cf small.tar small

# wall seconds of one run of a command, with an empty out/
run_once() {
  rm -rf out && mkdir out
  /usr/bin/time -f "%e" -o time.out sh -c "$1" >/dev/null 2>&1 || { echo "failed: $1" >&2; exit 1; }
  read -r t < time.out
  echo "$t"
}

# Best of RUNS for two commands, run in turns (first one, then the other
# first) so that both see the same machine and neither always follows the
# clean-up of the other; prints both and the ratio first/second or
# second/first.
compare() {
  label_a=$1 run_a=$2 label_b=$3 run_b=$4 ratio_label=$5 ratio=$6
  best_a="" best_b=""
  i=0
  while [ $i -lt "$RUNS" ]; do
    if [ $((i % 2)) = 0 ]; then order="a b"; else order="b a"; fi
    for which in $order; do
      if [ "$which" = a ]; then
        t=$(run_once "$run_a")
        if [ -z "$best_a" ] || [ "$(echo "$t < $best_a" | bc)" = 1 ]; then best_a=$t; fi
      else
        t=$(run_once "$run_b")
        if [ -z "$best_b" ] || [ "$(echo "$t < $best_b" | bc)" = 1 ]; then best_b=$t; fi
      fi
    done
    i=$((i + 1))
  done
  printf '%-56s %7s s\n' "$label_a" "$best_a" "$label_b" "$best_b"
  if [ "$ratio" = a/b ]; then r=$(echo "$best_a / $best_b" | bc -l)
  else r=$(echo "$best_b / $best_a" | bc -l); fi
  printf '%-56s %7.2f\n' "$ratio_label" "$r"
}

# The command must really see every byte: check once before timing.
got=$("$TAR" -xf big.tar --to-command='wc -c')
[ "$got" = 1073741824 ] || { echo "--to-command received $got bytes" >&2; exit 1; }

sync
compare "-xOf 1 GiB > /dev/null" "'$TAR' -xOf big.tar > /dev/null" \
  "-xf 1 GiB --to-command='cat >/dev/null'" "'$TAR' -xf big.tar --to-command='cat >/dev/null'" \
  "throughput --to-command / -xO (target >= 0.80)" a/b

t="'$TAR' -tf small.tar --no-seek"
x="cd out && '$TAR' -xf ../small.tar"
c="'$TAR' -cf out/small.tar small"
dots="--checkpoint=1000 --checkpoint-action=dot"
# Listing reads every record without touching the file system: the
# checkpoint count's own cost, free of the noise of creating files.
compare "-tf --no-seek 20,000 files" "$t" "  with $dots" "$t $dots" \
  "time with dots / without (target <= 1.05)" b/a
compare "-xf 20,000 files" "$x" "  with $dots" "$x $dots" \
  "time with dots / without (target <= 1.05)" b/a
compare "-cf 20,000 files" "$c" "  with $dots" "$c $dots" \
  "time with dots / without (target <= 1.05)" b/a
