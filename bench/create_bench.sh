#!/bin/sh
# Archive creation speed, side by side in one run: our tar -cf with its
# read-ahead workers, the same with TAR_NO_THREADS=1, bsdtar, busybox tar,
# and the floors: cat of the same files into a file on the same file
# system, serially and as 8 parallel cat processes.
#   (a) 20,000 files of 0-8 KiB in 400 directories, warm page cache
#   (b) the same tree with a cold page cache (dropped before every run;
#       needs root; COLD=0 leaves it out, as on a machine others share)
#   (c) four files of 256 MiB, warm
#   (d) with EXTRA=1 (the default), warm: the small tree with a symbolic
#       link and with a hard link in every directory, a copy of a real
#       system tree (/usr/include, /usr/share/doc, /usr/lib/python3*) and a
#       tree of every member kind (see bench/lib.sh)
# Usage: bench/create_bench.sh [tar binary] [work dir]
# Prints the best of RUNS wall times (the commands take turns within each
# round, so all see the same machine), the peak resident size of each,
# and the ratios of ours with workers to the others.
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

cold_prep="sync; echo 3 > /proc/sys/vm/drop_caches"

# measure_set PREP CMD...: RUNS rounds; in each, every command runs once
# after PREP. Sets best_1.. (seconds) and rss_1.. (KiB).
measure_set() {
  prep=$1
  shift
  n=$#
  k=1
  while [ $k -le $n ]; do eval "best_$k= rss_$k=0"; k=$((k + 1)); done
  i=0
  while [ $i -lt "$RUNS" ]; do
    k=1
    for cmd in "$@"; do
      rm -f out.tar
      sync
      [ -n "$prep" ] && sh -c "$prep"
      /usr/bin/time -f "%e %M" -o time.out sh -c "$cmd" >/dev/null 2>&1 </dev/null ||
        { echo "failed: $cmd" >&2; exit 1; }
      read -r t m < time.out
      eval "b=\$best_$k r=\$rss_$k"
      if [ -z "$b" ] || [ "$(echo "$t < $b" | bc)" = 1 ]; then eval "best_$k=$t"; fi
      [ "$m" -gt "$r" ] && eval "rss_$k=$m"
      k=$((k + 1))
    done
    i=$((i + 1))
  done
}

ratio() { echo "$1 / ($2 + 0.001)" | bc -l; }

run_set() {
  set_name=$1 dir=$2 prep=$3
  measure_set "$prep" \
    "'$TAR' -cf out.tar $dir" \
    "TAR_NO_THREADS=1 '$TAR' -cf out.tar $dir" \
    "bsdtar -cf out.tar $dir" \
    "busybox tar -cf out.tar $dir" \
    "find $dir -type f -print0 | xargs -0 cat > out.tar" \
    "find $dir -type f -print0 | xargs -0 -P 8 -n 512 cat > out.tar"
  printf '%s\n' "$set_name"
  printf '  tar            %6.2fs (%6d KiB)\n' "$best_1" "$rss_1"
  printf '  tar, 1 thread  %6.2fs (%6d KiB)\n' "$best_2" "$rss_2"
  printf '  bsdtar         %6.2fs (%6d KiB)\n' "$best_3" "$rss_3"
  printf '  busybox tar    %6.2fs (%6d KiB)\n' "$best_4" "$rss_4"
  printf '  cat            %6.2fs\n' "$best_5"
  printf '  8 x cat        %6.2fs\n' "$best_6"
  printf '  tar/1-thread %.2f  tar/bsdtar %.2f  tar/busybox %.2f  tar/cat %.2f  tar/8xcat %.2f\n' \
    "$(ratio "$best_1" "$best_2")" "$(ratio "$best_1" "$best_3")" "$(ratio "$best_1" "$best_4")" \
    "$(ratio "$best_1" "$best_5")" "$(ratio "$best_1" "$best_6")"
}

echo "load: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores, best of $RUNS"
run_set "20000 small files, warm" small ""
if [ "$(id -u)" = 0 ] && [ "${COLD:-1}" = 1 ]; then
  run_set "20000 small files, cold cache" small "$cold_prep"
else
  echo "20000 small files, cold cache: skipped (dropping the page cache needs root)"
fi
run_set "4 x 256 MiB files, warm" big ""
if [ "${EXTRA:-1}" = 1 ]; then
  make_linked_tree symlink symlinked
  make_linked_tree hardlink hardlinked
  make_system_tree
  make_kinds_tree
  run_set "small tree, a symbolic link per directory, warm" symlinked ""
  run_set "small tree, a hard link per directory, warm" hardlinked ""
  run_set "system tree, warm" system ""
  run_set "every member kind, warm" kinds ""
fi
rm -f out.tar time.out
