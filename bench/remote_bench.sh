#!/bin/sh
# Remote archive speed: create and extract the same 1 GiB tree (four files
# of 256 MiB) through deck, with a fake remote shell that runs the server
# on this host, side by side with the same runs on a local archive, at
# -b 20 and -b 2048. The throughput ratio is local time / remote time.
# Peak resident sizes: the archiver's, and the server's (measured by the
# fake shell around deck).
# Usage: bench/remote_bench.sh [build dir] [work dir]
set -eu

BUILD=$(realpath "${1:-$(dirname "$0")/../build}")
WORK=${2:-${TMPDIR:-/tmp}/remote-bench}
RUNS=${RUNS:-3}
TAR=$BUILD/tar
. "$(dirname "$(realpath "$0")")/lib.sh"
DECK=$BUILD/deck

mkdir -p "$WORK"
cd "$WORK"
WORK=$(pwd)

make_big_tree big

cat > fakersh <<SH
#!/bin/sh
shift
if [ "\$1" = "-l" ]; then shift 2; fi
exec /usr/bin/time -f "%M" -o "$WORK/deck.rss" "\$@"
SH
chmod +x fakersh
REMOTE="--rsh-command=$WORK/fakersh --deck-command=$DECK"

# best wall seconds, peak RSS of the archiver and of the server (KiB)
measure() {
  best=""
  rss=0
  drss=0
  i=0
  while [ $i -lt "$RUNS" ]; do
    rm -rf out && mkdir out
    rm -f deck.rss
    sync
    /usr/bin/time -f "%e %M" -o time.out sh -c "$1" >/dev/null 2>&1 || { echo "failed: $1" >&2; exit 1; }
    read -r t m < time.out
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc)" = 1 ]; then best=$t; fi
    [ "$m" -gt "$rss" ] && rss=$m
    if [ -s deck.rss ]; then
      d=$(tail -n 1 deck.rss)
      [ "$d" -gt "$drss" ] && drss=$d
    fi
    i=$((i + 1))
  done
  echo "$best $rss $drss"
}

report() {
  label=$1 local_result=$2 remote_result=$3
  set -- $local_result
  lt=$1 lm=$2
  set -- $remote_result
  rt=$1 rm_=$2 dm=$3
  ratio=$(echo "scale=2; $lt / $rt" | bc)
  printf '%-18s local %6ss %7s KiB   remote %6ss %7s KiB (deck %7s KiB)   ratio %sx\n' \
    "$label" "$lt" "$lm" "$rt" "$rm_" "$dm" "$ratio"
}

for b in 20 2048; do
  rm -f local.tar remote.tar
  lc=$(measure "'$TAR' -b $b -cf '$WORK/local.tar' big")
  rc=$(measure "'$TAR' -b $b -cf 'localhost:$WORK/remote.tar' $REMOTE big")
  cmp local.tar remote.tar || { echo "remote archive differs at -b $b" >&2; exit 1; }
  report "create -b $b" "$lc" "$rc"
  lx=$(measure "'$TAR' -b $b -xf '$WORK/local.tar' -C out")
  rx=$(measure "'$TAR' -b $b -xf 'localhost:$WORK/remote.tar' $REMOTE -C out")
  report "extract -b $b" "$lx" "$rx"
done
