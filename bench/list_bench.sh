#!/bin/sh
# Listing speed, side by side with busybox tar and bsdtar on the same
# archives:
#   small.tar  20,000 members of 0-8 KiB (ustar, written by Python's tarfile)
#   big.tar    four members of 256 MiB each (data are holes in a sparse
#              file, so only seeking past them keeps the listing fast)
# Both -tf and -tvf are timed; stdout goes to /dev/null.
# Usage: bench/list_bench.sh [tar binary] [work dir]
# Prints the best of RUNS wall times and the ratios tar/busybox and
# tar/bsdtar, and the same for the processor time (user and system) of
# each run, which a busy machine disturbs less. The programs take turns
# within each round of runs, so that a change in the machine's load
# touches all of them alike.
set -eu

TAR=${1:-${TAR_BINARY:-$(dirname "$0")/../build/tar}}
WORK=${2:-${TMPDIR:-/tmp}/list-bench}
RUNS=${RUNS:-5}
TAR=$(realpath "$TAR")
BSDTAR=$(command -v bsdtar || true)
BUSYBOX=$(command -v busybox || true)
PY=/usr/bin/python3

mkdir -p "$WORK"
cd "$WORK"

if [ ! -f small.tar ]; then
  echo "making small.tar (20000 members)..." >&2
  "$PY" - <<'EOF'
import io, os, random, tarfile
random.seed(1)
blob = os.urandom(8192)
with tarfile.open("small.tar", "w", format=tarfile.USTAR_FORMAT) as tf:
    for d in range(400):
        for f in range(50):
            data = blob[:random.randint(0, 8192)]
            info = tarfile.TarInfo(f"small/d{d:03}/f{f:02}")
            info.size = len(data)
            info.mtime = 1_000_000_000
            info.uname = info.gname = "root"
            tf.addfile(info, io.BytesIO(data))
EOF
fi
if [ ! -f big.tar ]; then
  echo "making big.tar (4 x 256 MiB, sparse)..." >&2
  "$PY" - <<'EOF'
import os, tarfile
size = 256 << 20
with open("big.tar", "wb") as f:
    for i in range(4):
        info = tarfile.TarInfo(f"m{i}")
        info.size = size
        f.write(info.tobuf(format=tarfile.USTAR_FORMAT))
        f.seek(size, os.SEEK_CUR)
    f.write(b"\0" * 10240)
EOF
fi

# Best wall seconds of RUNS runs of each program on one archive and flag
# set, taking turns; prints one line.
compare() {
  "$PY" -c '
import subprocess, sys, time
runs, archive, flags, tar, busybox, bsdtar = sys.argv[1:]
progs = [("tar", [tar])]
if busybox:
    progs.append(("busybox", [busybox, "tar"]))
if bsdtar:
    progs.append(("bsdtar", [bsdtar]))
import os
best, cpu = {}, {}
for _ in range(int(runs)):
    for name, cmd in progs:
        s = time.monotonic()
        proc = subprocess.Popen(cmd + [flags, archive], stdout=subprocess.DEVNULL)
        _, status, usage = os.wait4(proc.pid, 0)
        t = time.monotonic() - s
        proc.returncode = os.waitstatus_to_exitcode(status)
        if proc.returncode != 0:
            sys.exit("%s failed on %s" % (name, archive))
        c = usage.ru_utime + usage.ru_stime
        best[name] = min(best.get(name, t), t)
        cpu[name] = min(cpu.get(name, c), c)
for what, table in (("wall", best), ("cpu", cpu)):
    line = "%-10s %-5s %-4s tar %8.4fs" % (archive, flags, what, table["tar"])
    for name, _ in progs[1:]:
        ratio = table["tar"] / table[name] if table[name] > 0 else 0
        line += "  %s %8.4fs tar/%s %.2f" % (name, table[name], name, ratio)
    print(line)' "$RUNS" "$1" "$2" "$TAR" "$BUSYBOX" "$BSDTAR"
}

for archive in small.tar big.tar; do
  for flags in -tf -tvf; do
    compare "$archive" "$flags"
  done
done
