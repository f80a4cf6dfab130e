#!/bin/sh
# Incremental dumps: a 20,000-file tree dumped at level 0, then 1% of the
# files touched and a level-1 dump made (which only examines the unchanged
# files); then the load of a snapshot of 100,000 directories, and the peak
# memory of a level-1 dump over few directories with many files against one
# over many directories. bsdtar's plain create of the same tree is shown
# beside the level-0 dump (it has no snapshot-driven incremental mode).
# Then, timed to the tenth of a millisecond (mean and deviation of RUNS
# runs, the commands taking turns), on the small tree of bench/lib.sh
# (20,000 files of 0-8 KiB in 400 directories), a copy of a real system
# tree and a tree of every member kind: a plain create, level 0 and level 1
# after touching 1% of the files, each with the workers and with
# TAR_NO_THREADS=1, and with BASE=binary the same for another build.
# Usage: bench/incremental_bench.sh [tar binary] [work dir]
# Targets: level 1 under 20% of level 0, level 0 at most 1.2 times a plain
# create; 100,000-directory snapshot loaded in under 0.2 s; memory growing
# with directories, not files.
set -eu

TAR=${1:-${TAR_BINARY:-$(dirname "$0")/../build/tar}}
WORK=${2:-${TMPDIR:-/tmp}/incremental-bench}
RUNS=${RUNS:-3}
TAR=$(realpath "$TAR")
BASE=${BASE:-}
[ -z "$BASE" ] || BASE=$(realpath "$BASE")
. "$(dirname "$(realpath "$0")")/lib.sh"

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

# Level 0 and level 1 against a plain create, to the tenth of a
# millisecond: each run's wall time from a Python timer around the
# process, its preparation (removing the archive, restoring the level-0
# snapshot) untimed; every command takes its turn in each round.
make_small_tree
make_system_tree
make_kinds_tree
FINE_RUNS=${FINE_RUNS:-15}
for set in small system kinds; do
  python3 - "$set" "$FINE_RUNS" "$TAR" "$BASE" <<'PY'
import os, shutil, statistics, subprocess, sys, time
tree, runs, tar, base = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
bins = [("tar", tar)] + ([("base", base)] if base else [])
env1 = dict(os.environ, TAR_NO_THREADS="")
env0 = dict(os.environ, TAR_NO_THREADS="1")
def run(binary, args, env):
    t = time.perf_counter()
    subprocess.run([binary, *args], env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=False)
    return time.perf_counter() - t
# The level-0 snapshot, then 1% of the files touched after it.
snap0 = f"fine-{tree}.l0.snar"
if os.path.exists(snap0):
    os.unlink(snap0)
run(tar, ["-cf", "fine.tar", "-g", snap0, tree], env1)
time.sleep(1.1)
files = sorted(os.path.join(d, f) for d, _, fs in os.walk(tree) for f in fs
               if os.path.isfile(os.path.join(d, f)) and not os.path.islink(os.path.join(d, f)))
for f in files[::100]:
    os.utime(f)
def plain():
    return ["-cf", "fine.tar", tree]
def level0():
    if os.path.exists("fine.snar"):
        os.unlink("fine.snar")
    return ["-cf", "fine.tar", "-g", "fine.snar", tree]
def level1():
    shutil.copyfile(snap0, "fine.snar")
    return ["-cf", "fine.tar", "-g", "fine.snar", tree]
cases = [(name, kind, binary, env)
         for name, binary in bins
         for kind in (plain, level0, level1)
         for env in (env1, env0)]
times = {i: [] for i in range(len(cases))}
for r in range(runs):
    for i, (name, kind, binary, env) in enumerate(cases):
        if os.path.exists("fine.tar"):
            os.unlink("fine.tar")
        args = kind()
        times[i].append(run(binary, args, env))
def ms(i):
    return statistics.mean(times[i]) * 1000
print(f"{tree} ({len(files)} files; load average {os.getloadavg()[0]:.2f}):")
for i, (name, kind, binary, env) in enumerate(cases):
    sd = statistics.stdev(times[i]) * 1000 if runs > 1 else 0
    workers = "one thread" if env is env0 else "workers"
    print(f"  {name:4} {kind.__name__:6} {workers:10} {ms(i):7.1f} ms +- {sd:.1f}")
for n, (name, binary) in enumerate(bins):
    for w, label in ((0, "workers"), (1, "one thread")):
        p, l0, l1 = (ms(n * 6 + k * 2 + w) for k in range(3))
        print(f"  {name:4} {label:10} level 0 / plain {l0 / p:.2f} (target <= 1.2), "
              f"level 1 / level 0 {l1 / l0:.3f} (target <= 0.2)")
PY
done
