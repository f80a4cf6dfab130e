#!/bin/sh
# Extraction speed, side by side on the same input: our tar -xf with its
# worker threads, the same with TAR_NO_THREADS=1 (everything on one
# thread), bsdtar and busybox tar, and the floors: reading the archive
# (cat archive > /dev/null) and copying the tree (cp -a, same file system).
#   small: 20,000 files of 0-8 KiB in 400 directories (ustar, made by
#          bsdtar when it is there, so that every reader takes the same input)
#   big:   four files of 256 MiB of random data
#   symlinked, hardlinked: small with a symbolic or a hard link in every
#          directory
#   system: a copy of /usr/include, /usr/share/doc and /usr/lib/python3*
#   kinds: files, empty files, symbolic and hard links, FIFOs,
#          subdirectories and long names (pax)
# Extraction goes into an empty directory, and with OVER=1 over an
# existing copy of the tree instead (default WORK is on /var/tmp, a disk
# file system rather than a tmpfs).
# Usage: bench/extract_bench.sh [tar binary] [work dir]
# Each command runs RUNS times, the commands taking turns within each
# round so that a busy machine slows all alike; the best wall time counts.
# Prints the times and the ratios against our one-thread run and the
# floors. With BASELINE=<an earlier build of tar>, that build runs too.
# SETS=small or SETS=big runs one of the two.
set -eu

TAR=${1:-${TAR_BINARY:-$(dirname "$0")/../build/tar}}
WORK=${2:-/var/tmp/extract-bench}
RUNS=${RUNS:-5}
SETS=${SETS:-small big symlinked hardlinked system kinds}
OVER=${OVER:-}
TAR=$(realpath "$TAR")
. "$(dirname "$(realpath "$0")")/lib.sh"
BSDTAR=$(command -v bsdtar || true)
BUSYBOX=$(command -v busybox || true)

mkdir -p "$WORK"
cd "$WORK"

archive_of() {
  [ -f "$1.tar" ] && return
  format=ustar
  case $1 in system|kinds) format=pax ;; esac
  if [ -n "$BSDTAR" ]; then "$BSDTAR" -cf "$1.tar" --format=$format "$1"
  else "$TAR" -cf "$1.tar" --format=$format "$1"; fi
}

# Whether two trees hold the same names, kinds, link targets and contents
# (diff -r cannot compare FIFOs).
same_tree() {
  (cd "$1" && find . -printf '%p %y %l\n' | sort) > tree_a.out
  (cd "$2" && find . -printf '%p %y %l\n' | sort) > tree_b.out
  cmp -s tree_a.out tree_b.out &&
    diff -r --no-dereference -x fifo "$1" "$2" >/dev/null
}

# One timed run of a command in an empty ./out (with OVER=1: one holding
# a copy of the tree already); prints its wall seconds.
once() {
  rm -rf out && mkdir out
  if [ -n "$OVER" ]; then cp -a "$set" out/; fi
  sync
  /usr/bin/time -f "%e" -o time.out sh -c "$1" >/dev/null 2>&1 </dev/null ||
    { echo "failed: $1" >&2; exit 1; }
  read -r t < time.out
  echo "$t"
}

for set in $SETS; do
  case $set in
    small) make_small_tree ;;
    big) make_big_tree big ;;
    symlinked) make_linked_tree symlink symlinked ;;
    hardlinked) make_linked_tree hardlink hardlinked ;;
    system) make_system_tree ;;
    kinds) make_kinds_tree ;;
  esac
  archive_of "$set"
  # Check once that both of our runs give the whole tree.
  for threads in "" 1; do
    rm -rf out && mkdir out && (cd out && TAR_NO_THREADS=$threads "$TAR" -xf "../$set.tar")
    same_tree "$set" "out/$set" || { echo "extraction differs from $set" >&2; exit 1; }
  done

  names="ours one_thread cat cp"
  set -- "cd out && TAR_NO_THREADS= '$TAR' -xf ../$set.tar" \
         "cd out && TAR_NO_THREADS=1 '$TAR' -xf ../$set.tar" \
         "cat $set.tar > /dev/null" \
         "cp -a $set out/"
  if [ -n "$BSDTAR" ]; then names="$names bsdtar"; set -- "$@" "cd out && '$BSDTAR' -xf ../$set.tar"; fi
  if [ -n "$BUSYBOX" ]; then names="$names busybox"; set -- "$@" "cd out && '$BUSYBOX' tar -xf ../$set.tar"; fi
  if [ -n "${BASELINE:-}" ]; then
    names="$names baseline"
    set -- "$@" "cd out && TAR_NO_THREADS= '$(realpath "$BASELINE")' -xf ../$set.tar"
  fi

  # best_<name>: the best time of each command over the rounds.
  best_of_rounds "$@"

  echo "== $set.tar ($(du -sh "$set.tar" | cut -f1))${OVER:+ over a copy}, best of $RUNS, load $(cut -d' ' -f1-3 /proc/loadavg)"
  for name in $names; do
    eval "t=\$best_$name"
    printf '%-28s %8s s\n' "$name" "$t"
  done
  for name in $names; do
    case $name in ours) continue ;; esac
    eval "t=\$best_$name"
    [ "$(echo "$t > 0" | bc)" = 1 ] || continue
    printf '%-28s %8.2f\n' "ours / $name" "$(echo "$best_ours / $t" | bc -l)"
  done
  for name in $names; do unset "best_$name"; done
  rm -rf out
done
