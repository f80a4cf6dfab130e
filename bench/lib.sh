# Shared by the bench scripts (sourced, not run).

# The 20,000 files of 0-8 KiB in 400 directories that several benches use,
# made once in ./small: the same tree every time (a fixed seed).
make_small_tree() {
  [ -d small ] && return
  echo "making 20000 small files..." >&2
  python3 - <<'PY'
import os, random
random.seed(1)
blob = os.urandom(8192)
for d in range(400):
    os.makedirs(f"small/d{d:03}")
    for f in range(50):
        with open(f"small/d{d:03}/f{f:02}", "wb") as out:
            out.write(blob[:random.randint(0, 8192)])
PY
}
