#!/bin/sh
# Incremental dumps: a 20,000-file tree dumped at level 0, then 1% of the
# files touched and a level-1 dump made (which only examines the unchanged
# files); then the load of a snapshot of 100,000 directories, and the peak
# memory of a level-1 dump over few directories with many files against one
# over many directories. bsdtar's plain create of the same tree is shown
# beside the level-0 dump (it has no snapshot-driven incremental mode).
# Usage: bench/incremental_bench.sh [tar binary] [work dir]
# Targets: level 1 under 30% of level 0; 100,000-directory snapshot loaded
# in under 0.2 s; memory growing with directories, not files.
set -eu

TAR=${1:-${TAR_BINARY:-$(dirname "$0")/../build/tar}}
WORK=${2:-${TMPDIR:-/tmp}/incremental-bench}
RUNS=${RUNS:-3}
TAR=$(realpath "$TAR")

mkdir -p "$WORK"
cd "$WORK"

# 20,000 files of 8 KiB in 200 directories.
if [ ! -d tree ]; then
  echo "making the 20,000-file tree..." >&2
  python3 - <<'EOF'
import os
data = os.urandom(8192)
for d in range(200):
    os.makedirs(f"tree/d{d:03}", exist_ok=True)
    for f in range(100):
        with open(f"tree/d{d:03}/f{f:03}", "wb") as fh:
            fh.write(data)
EOF
fi

# 100,000 directories (100 x 1000), empty.
if [ ! -d dirs ]; then
  echo "making 100,000 directories..." >&2
  python3 - <<'EOF'
import os
for a in range(100):
    for b in range(1000):
        os.makedirs(f"dirs/a{a:02}/b{b:03}")
EOF
fi

# best wall seconds of RUNS runs; setup runs before each, untimed
measure() {
  best=""
  i=0
  while [ $i -lt "$RUNS" ]; do
    sh -c "$2" >/dev/null 2>&1
    /usr/bin/time -f "%e %M" -o time.out sh -c "$1" >/dev/null 2>&1 || { echo "failed: $1" >&2; exit 1; }
    read -r t m < time.out
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc)" = 1 ]; then best=$t; fi
    i=$((i + 1))
  done
  echo "$best"
}

peak_kib() {
  /usr/bin/time -f "%M" -o time.out sh -c "$1" >/dev/null 2>&1 || { echo "failed: $1" >&2; exit 1; }
  cat time.out
}

sync
l0=$(measure "'$TAR' -cf l0.tar -g snap.l0 tree" "rm -f snap.l0")
"$TAR" -cf l0.tar -g snap.l0 tree
if command -v bsdtar >/dev/null 2>&1; then
  bsd=$(measure "bsdtar -cf bsd.tar tree" "true")
else
  bsd="-"
fi
# 1% of the files touched, after the snapshot's time stamp.
sleep 1
python3 - <<'EOF'
import os
for i in range(200):
    os.utime(f"tree/d{i:03}/f{i % 100:03}")
EOF
l1=$(measure "'$TAR' -cf l1.tar -g snap.l1 tree" "cp snap.l0 snap.l1")
ratio=$(echo "$l1 / ($l0 + 0.0001) * 100" | bc -l)
printf 'level 0, 20,000 files:        tar %6.3fs   bsdtar (plain create) %ss\n' "$l0" "$bsd"
printf 'level 1, 200 files changed:   tar %6.3fs   = %.1f%% of level 0 (target < 30%%)\n' "$l1" "$ratio"
"$TAR" -tf l1.tar | grep -vc '/$' | sed 's/^/level 1 files stored: /'

# The snapshot load: the directory names are read and canonicalised; the
# dump itself then covers only an empty directory.
[ -f snap.dirs ] || "$TAR" -cf /dev/null -g snap.dirs dirs
mkdir -p empty
load=$(measure "'$TAR' -cf /dev/null -g snap.copy -C empty ." "cp snap.dirs snap.copy")
base=$(measure "'$TAR' -cf /dev/null -g snap.none -C empty ." "rm -f snap.none")
printf 'snapshot of 100,000 directories (%s bytes): load %.3fs (empty run %.3fs; target < 0.2 s)\n' \
  "$(wc -c < snap.dirs)" "$(echo "$load - $base" | bc -l)" "$base"
# The same load with the directories present (each name looked up once).
cp snap.dirs snap.copy
mkdir -p present && [ -e present/dirs ] || ln -s ../dirs present/dirs
real=$(measure "'$TAR' -cf /dev/null -g snap.copy --exclude='dirs/*' -C present ." "cp snap.dirs snap.copy")
printf 'same snapshot, directories present: %.3fs\n' "$real"

# Memory: a level-1 run over 20,000 files in 200 directories against one
# over 100,000 directories without files.
m_files=$(peak_kib "'$TAR' -cf /dev/null -g snap.mem tree; rm -f snap.mem")
m_dirs=$(peak_kib "cp snap.dirs snap.mem2; '$TAR' -cf /dev/null -g snap.mem2 dirs")
printf 'peak memory: 20,000 files / 200 dirs %s KiB; 0 files / 100,000 dirs %s KiB\n' "$m_files" "$m_dirs"
