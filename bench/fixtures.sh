# The benchmark trees, made once in the current directory (sourced by the
# bench scripts):
#   make_small_tree DIR  20,000 files of 0-8 KiB in 400 directories
#   make_big_tree DIR    four files of 256 MiB
make_small_tree() {
  [ -d "$1" ] && return 0
  echo "making 20000 small files..." >&2
  python3 - "$1" <<'PY'
import os, random, sys
random.seed(1)
blob = os.urandom(8192)
for d in range(400):
    os.makedirs(f"{sys.argv[1]}/d{d:03}")
    for f in range(50):
        with open(f"{sys.argv[1]}/d{d:03}/f{f:02}", "wb") as out:
            out.write(blob[:random.randint(0, 8192)])
PY
}

make_big_tree() {
  [ -d "$1" ] && return 0
  echo "making four 256 MiB files..." >&2
  mkdir "$1"
  for i in 1 2 3 4; do head -c 268435456 /dev/urandom > "$1/f$i"; done
}
