#!/bin/sh
# The cost of --safe-writes and --sync: extraction over an existing copy of
#   small: 20,000 files of 0-8 KiB in 400 directories
#   big:   four files of 256 MiB of random data
# plain, with --safe-writes, with --sync and with both, with the worker
# threads and (small) on one thread. For the choice of syncfs over an fsync
# per file, the small set also times the two on the same files without
# tar: python writes the 20,000 files and fsyncs each, or writes them and
# calls syncfs once.
# Usage: bench/safe_writes_bench.sh [tar binary] [work dir]
# The work directory must be on a disk file system (not tmpfs): the default
# is /var/tmp/safe-writes-bench. RUNS rounds (default 5); within a round
# the commands take turns; the best wall time of each counts. Every run
# extracts over the tree the previous run left, after a sync.
# SETS=small or SETS=big runs one of the two.
set -eu

TAR=${1:-${TAR_BINARY:-$(dirname "$0")/../build/tar}}
WORK=${2:-/var/tmp/safe-writes-bench}
RUNS=${RUNS:-5}
SETS=${SETS:-small big}
TAR=$(realpath "$TAR")
. "$(dirname "$(realpath "$0")")/lib.sh"

mkdir -p "$WORK"
cd "$WORK"
fs=$(stat -f -c %T .)
[ "$fs" = tmpfs ] && { echo "$WORK is on tmpfs: --sync would measure nothing" >&2; exit 1; }

# One timed run of a command over the tree in ./out; prints wall seconds.
once() {
  sync
  /usr/bin/time -f "%e" -o time.out sh -c "$1" >/dev/null 2>&1 </dev/null ||
    { echo "failed: $1" >&2; exit 1; }
  read -r t < time.out
  echo "$t"
}

# The floor for the choice between an fsync per file and one syncfs:
# python writes the small tree into ./fsout either way.
cat > fsync_files.py <<'PY'
import ctypes, os, sys
mode = sys.argv[1]
os.makedirs("fsout", exist_ok=True)
for d in sorted(os.listdir("small")):
    os.makedirs(f"fsout/{d}", exist_ok=True)
    for f in sorted(os.listdir(f"small/{d}")):
        with open(f"small/{d}/{f}", "rb") as src:
            data = src.read()
        fd = os.open(f"fsout/{d}/{f}", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        os.write(fd, data)
        if mode == "fsync":
            os.fsync(fd)
        os.close(fd)
if mode == "syncfs":
    root = os.open("fsout", os.O_RDONLY)
    if ctypes.CDLL(None, use_errno=True).syncfs(root) != 0:
        sys.exit("syncfs failed")
PY

for set in $SETS; do
  case $set in
    small) make_small_tree ;;
    big) make_big_tree big ;;
  esac
  [ -f "$set.tar" ] || "$TAR" -cf "$set.tar" "$set"
  rm -rf out && mkdir out && (cd out && "$TAR" -xf "../$set.tar")
  diff -r "$set" "out/$set" >/dev/null || { echo "extraction differs from $set" >&2; exit 1; }

  names="plain safe sync safe_sync"
  set -- "cd out && TAR_NO_THREADS= '$TAR' -xf ../$set.tar" \
         "cd out && TAR_NO_THREADS= '$TAR' -xf ../$set.tar --safe-writes" \
         "cd out && TAR_NO_THREADS= '$TAR' -xf ../$set.tar --sync" \
         "cd out && TAR_NO_THREADS= '$TAR' -xf ../$set.tar --safe-writes --sync"
  if [ "$set" = small ]; then
    names="$names plain_1 safe_1 fsync_each syncfs_once"
    set -- "$@" "cd out && TAR_NO_THREADS=1 '$TAR' -xf ../$set.tar" \
                "cd out && TAR_NO_THREADS=1 '$TAR' -xf ../$set.tar --safe-writes" \
                "python3 fsync_files.py fsync" \
                "python3 fsync_files.py syncfs"
  fi

  best_of_rounds "$@"
  diff -r "$set" "out/$set" >/dev/null || { echo "extraction differs from $set" >&2; exit 1; }

  echo "== $set ($fs, best of $RUNS, over an existing copy)"
  for name in $names; do
    eval "t=\$best_$name"
    printf '%-12s %8.2fs  %5.2fx plain\n' "$name" "$t" "$(echo "$t / $best_plain" | bc -l)"
  done
  if [ "$set" = small ]; then
    printf 'safe/plain one thread: %.3fx\n' "$(echo "$best_safe_1 / $best_plain_1" | bc -l)"
    printf 'fsync each/syncfs once: %.1fx\n' "$(echo "$best_fsync_each / $best_syncfs_once" | bc -l)"
  fi
  for name in $names; do unset "best_$name"; done
done
