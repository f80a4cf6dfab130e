#!/bin/sh
# Changing archives in place, on the archives of list_bench.sh:
#   big.tar    four members of 256 MiB (holes in a sparse file)
#   small.tar  20,000 members of 0-8 KiB
# (1) append one small file to each, side by side with bsdtar -rf, and the
#     listing time of the same archive for scale; the bytes our append reads
#     from the archive are counted with strace (no member data: it seeks
#     from header to header);
# (2) delete the first member of a dense copy of big.tar, against cat and
#     dd copying that archive (the same bytes read and written once).
# Every run starts from a fresh sparse copy of the archive (not timed).
# Usage: bench/modify_bench.sh [tar binary] [work dir]
# Prints the best of RUNS wall times.
set -eu

TAR=${1:-${TAR_BINARY:-$(dirname "$0")/../build/tar}}
WORK=${2:-${TMPDIR:-/tmp}/list-bench}
RUNS=${RUNS:-5}
TAR=$(realpath "$TAR")
BSDTAR=$(command -v bsdtar || true)
PY=/usr/bin/python3

# The archives are those of the listing benchmark.
RUNS=1 sh "$(dirname "$0")/list_bench.sh" "$TAR" "$WORK" > /dev/null
cd "$WORK"
echo "appended" > new.txt

# best wall seconds of RUNS runs of a shell command, each after the setup
# command (untimed)
measure() {
  setup=$1
  shift
  best=""
  i=0
  while [ "$i" -lt "$RUNS" ]; do
    sh -c "$setup"
    t=$("$PY" -c '
import subprocess, sys, time
s = time.monotonic()
subprocess.run(["sh", "-c", sys.argv[1]], stdout=subprocess.DEVNULL, check=True)
print("%.4f" % (time.monotonic() - s))' "$1")
    if [ -z "$best" ] || "$PY" -c "import sys; sys.exit(not $t < $best)"; then best=$t; fi
    i=$((i + 1))
  done
  echo "$best"
}

fresh() { echo "cp --sparse=always $1 work.tar && sync"; }

for archive in big.tar small.tar; do
  list=$(measure true "'$TAR' -tf $archive")
  ours=$(measure "$(fresh $archive)" "'$TAR' -rf work.tar new.txt")
  line=$(printf '%-10s append: tar %8ss  list %8ss  append/list %s' "$archive" "$ours" "$list" \
    "$("$PY" -c "print('%.2f' % ($ours / $list if $list > 0 else 0))")")
  if [ -n "$BSDTAR" ]; then
    theirs=$(measure "$(fresh $archive)" "'$BSDTAR' -rf work.tar new.txt")
    line="$line  bsdtar ${theirs}s"
  fi
  if command -v strace > /dev/null; then
    sh -c "$(fresh $archive)"
    read_bytes=$(strace -f -e trace=read -e signal=none "$TAR" -rf work.tar new.txt 2>&1 |
      sed -n 's/^read(3,.*= \([0-9]*\)$/\1/p' | awk '{s += $1} END {print s + 0}')
    line="$line  archive bytes read $read_bytes"
  fi
  echo "$line"
  # The result must list every old member and the new one.
  count=$("$TAR" -tf work.tar | wc -l)
  old=$("$TAR" -tf $archive | wc -l)
  [ "$count" -eq $((old + 1)) ] || { echo "append lost members" >&2; exit 1; }
done

# Deletion moves real data: a dense copy of big.tar (its holes written out
# as zeros), as an archive of real files is. (Rewriting holes of a sparse
# file in place makes the file system allocate while it reads, which
# measures the file system rather than the archiver.)
[ -f dense.tar ] || cp --sparse=never big.tar dense.tar
first=$("$TAR" -tf dense.tar | sed -n 1p)
ours=$(measure "cp --sparse=never dense.tar work.tar && sync" "'$TAR' --delete -f work.tar $first")
base=$(measure "rm -f out; sync" "cat dense.tar > out")
base_dd=$(measure "rm -f out; sync" "dd if=dense.tar of=out bs=1M 2>/dev/null")
# Throughput: the bytes each moves (deletion: everything after the deleted
# member, read once and written once; cat and dd: the whole archive).
total=$(stat -c %s dense.tar)
moved=$((total - 268435456 - 512))
"$PY" - "$ours" "$base" "$base_dd" "$total" "$moved" <<'EOF2'
import sys
ours, cat, dd, total, moved = map(float, sys.argv[1:])
mib = 1 << 20
t_ours, t_cat, t_dd = moved / mib / ours, total / mib / cat, total / mib / dd
print(f"dense.tar  delete first member: tar {ours:.3f}s {t_ours:.0f} MiB/s  "
      f"cat {cat:.3f}s {t_cat:.0f} MiB/s  dd 1M {dd:.3f}s {t_dd:.0f} MiB/s  "
      f"tar/cat {t_ours / t_cat:.2f}  tar/dd {t_ours / t_dd:.2f}")
EOF2
count=$("$TAR" -tf work.tar | wc -l)
[ "$count" -eq 3 ] || { echo "delete left $count members" >&2; exit 1; }
rm -f out work.tar new.txt
