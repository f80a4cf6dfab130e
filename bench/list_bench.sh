#!/bin/sh
# Listing speed, side by side with bsdtar on the same archives:
#   small.tar  20,000 members of 0-8 KiB (ustar, written by Python's tarfile)
#   big.tar    four members of 256 MiB each (data are holes in a sparse
#              file, so only seeking past them keeps the listing fast)
# Both -tf and -tvf are timed; stdout goes to /dev/null.
# Usage: bench/list_bench.sh [tar binary] [work dir]
# Prints the best of RUNS wall times and the ratio tar/bsdtar.
set -eu

TAR=${1:-${TAR_BINARY:-$(dirname "$0")/../build/tar}}
WORK=${2:-${TMPDIR:-/tmp}/list-bench}
RUNS=${RUNS:-5}
TAR=$(realpath "$TAR")
BSDTAR=$(command -v bsdtar || true)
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

# best wall seconds of RUNS runs of a command
measure() {
  best=""
  i=0
  while [ "$i" -lt "$RUNS" ]; do
    t=$("$PY" -c '
import subprocess, sys, time
s = time.monotonic()
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, check=True)
print("%.4f" % (time.monotonic() - s))' "$@")
    if [ -z "$best" ] || "$PY" -c "import sys; sys.exit(not $t < $best)"; then best=$t; fi
    i=$((i + 1))
  done
  echo "$best"
}

for archive in small.tar big.tar; do
  for flags in -tf -tvf; do
    ours=$(measure "$TAR" $flags "$archive")
    if [ -n "$BSDTAR" ]; then
      theirs=$(measure "$BSDTAR" $flags "$archive")
      ratio=$("$PY" -c "print('%.2f' % ($ours / $theirs if $theirs > 0 else 0))")
      printf '%-10s %-5s tar %8ss  bsdtar %8ss  tar/bsdtar %s\n' \
        "$archive" "$flags" "$ours" "$theirs" "$ratio"
    else
      printf '%-10s %-5s tar %8ss  (bsdtar not installed)\n' "$archive" "$flags" "$ours"
    fi
  done
done
