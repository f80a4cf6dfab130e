#!/bin/sh
# Listing speed, side by side with busybox tar and bsdtar on the same
# archives:
#   small.tar  20,000 members of 0-8 KiB (ustar, written by Python's tarfile)
#   big.tar    four members of 256 MiB each (data are holes in a sparse
#              file, so only seeking past them keeps the listing fast)
# Both -tf and -tvf are timed; stdout goes to /dev/null.
# Usage: bench/list_bench.sh [tar binary] [work dir]
# Prints the best of RUNS wall times and the ratios tar/busybox and
# tar/bsdtar. The programs take turns within each round of runs, so that a
# change in the machine's load touches all of them alike.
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
best = {}
for _ in range(int(runs)):
    for name, cmd in progs:
        s = time.monotonic()
        subprocess.run(cmd + [flags, archive], stdout=subprocess.DEVNULL, check=True, timeout=300)
        t = time.monotonic() - s
        best[name] = min(best.get(name, t), t)
line = "%-10s %-5s tar %8.4fs" % (archive, flags, best["tar"])
for name, _ in progs[1:]:
    line += "  %s %8.4fs tar/%s %.2f" % (name, best[name], name, best["tar"] / best[name])
print(line)' "$RUNS" "$1" "$2" "$TAR" "$BUSYBOX" "$BSDTAR"
}

for archive in small.tar big.tar; do
  for flags in -tf -tvf; do
    compare "$archive" "$flags"
  done
done
