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

# 20,000 files of 0-8 KiB in 400 directories, made once in ./mixed, that
# compress like everyday data (gzip about 2.7:1, bzip2 and xz about 3.6:1)
# where the tree above, one random blob cut again and again, compresses
# 27:1: text of words drawn from a vocabulary with skewed frequencies, and
# one file in twenty of random bytes. The same tree every time (a fixed
# seed).
make_mixed_tree() {
  [ -d mixed ] && return
  echo "making 20000 mixed files..." >&2
  python3 - <<'PY'
import itertools, os, random
rnd = random.Random(7)
letters = "etaoinshrdlcumwfgypbvkjxqz"
freq = [12.7, 9.1, 8.2, 7.5, 7.0, 6.7, 6.3, 6.1, 6.0, 4.3, 4.0, 2.8, 2.8, 2.4, 2.4, 2.2, 2.0,
        2.0, 1.9, 1.5, 1.0, 0.8, 0.15, 0.15, 0.1, 0.07]
vocab = ["".join(rnd.choices(letters, freq, k=rnd.randint(1, 10))) for _ in range(20000)]
cum = list(itertools.accumulate(1.0 / (i + 1) for i in range(len(vocab))))
seps = [" "] * 12 + [", ", ". ", "\n", " - ", ": "]
def text(n):
    words = rnd.choices(vocab, cum_weights=cum, k=n // 5 + 1)
    return "".join(w + p for w, p in zip(words, rnd.choices(seps, k=len(words)))).encode()[:n]
for d in range(400):
    os.makedirs(f"mixed/d{d:03}")
    for f in range(50):
        n = rnd.randint(0, 8192)
        data = rnd.randbytes(n) if rnd.random() < 0.05 else text(n)
        with open(f"mixed/d{d:03}/f{f:02}", "wb") as out:
            out.write(data)
PY
}

# Four files of 256 MiB of random data, made once in ./$1.
make_big_tree() {
  [ -d "$1" ] && return
  echo "making four 256 MiB files..." >&2
  mkdir "$1"
  for i in 1 2 3 4; do head -c 268435456 /dev/urandom > "$1/f$i"; done
}

# Best wall seconds and peak RSS (KiB) of RUNS runs each of two commands
# ($2 and $4), each run after its untimed preparation ($1, $3), taking
# turns (first one, then the other first) so that both see the same
# machine; prints "seconds_a KiB_a seconds_b KiB_b". Timings go to
# time.out in the current directory.
measure_pair() {
  best_a="" rss_a=0 best_b="" rss_b=0
  i=0
  while [ $i -lt "$RUNS" ]; do
    if [ $((i % 2)) = 0 ]; then order="a b"; else order="b a"; fi
    for which in $order; do
      if [ "$which" = a ]; then prep=$1 run=$2; else prep=$3 run=$4; fi
      sh -c "$prep"
      sync
      /usr/bin/time -f "%e %M" -o time.out sh -c "$run" >/dev/null 2>&1 </dev/null ||
        { echo "failed: $run" >&2; exit 1; }
      read -r t m < time.out
      if [ "$which" = a ]; then
        if [ -z "$best_a" ] || [ "$(echo "$t < $best_a" | bc)" = 1 ]; then best_a=$t; fi
        [ "$m" -gt "$rss_a" ] && rss_a=$m
      else
        if [ -z "$best_b" ] || [ "$(echo "$t < $best_b" | bc)" = 1 ]; then best_b=$t; fi
        [ "$m" -gt "$rss_b" ] && rss_b=$m
      fi
    done
    i=$((i + 1))
  done
  echo "$best_a $rss_a $best_b $rss_b"
}

# The small tree above with one link more in every directory, made once in
# ./$2: $1 is "symlink" (a symbolic link to the directory's first file) or
# "hardlink" (a second name of it).
make_linked_tree() {
  [ -d "$2" ] && return
  make_small_tree
  echo "making $2 ($1 in every directory)..." >&2
  cp -a small "$2"
  for d in "$2"/d*; do
    case $1 in
      symlink) ln -s f00 "$d/link" ;;
      hardlink) ln "$d/f00" "$d/link" ;;
    esac
  done
}

# A real system tree, made once in ./system: what the machine has under
# /usr/include, /usr/share/doc and /usr/lib/python3* (files, directories,
# symbolic links), copied so that the benches do not depend on the system
# changing under them.
make_system_tree() {
  [ -d system ] && return
  echo "copying a system tree..." >&2
  mkdir system
  for d in /usr/include /usr/share/doc /usr/lib/python3*; do
    [ -d "$d" ] || continue
    mkdir -p "system$(dirname "$d")"
    cp -a "$d" "system$(dirname "$d")/"
  done
}

# A tree of every member kind, made once in ./kinds: in each of 200
# directories 40 files of 0-8 KiB, 5 empty files, a symbolic link, a hard
# link, a FIFO, a subdirectory and files whose names are long enough for
# extended headers (pax); the same tree every time (a fixed seed).
make_kinds_tree() {
  [ -d kinds ] && return
  echo "making a tree of every member kind..." >&2
  python3 - <<'PY'
import os, random
random.seed(3)
blob = os.urandom(8192)
for d in range(200):
    top = f"kinds/d{d:03}"
    os.makedirs(f"{top}/sub")
    for f in range(40):
        with open(f"{top}/f{f:02}", "wb") as out:
            out.write(blob[:random.randint(0, 8192)])
    for f in range(5):
        open(f"{top}/empty{f}", "wb").close()
    os.symlink("f00", f"{top}/sym")
    os.link(f"{top}/f01", f"{top}/hard")
    os.mkfifo(f"{top}/fifo")
    for f in range(3):
        with open(f"{top}/sub/{'long-name-' * 12}{f}", "wb") as out:
            out.write(blob[:random.randint(0, 4096)])
PY
}

# best_<name> for each name of $names: the best time `once` gives for the
# command at the same place among the arguments, over $RUNS rounds (each
# round runs every command once, so load changes hit them alike).
best_of_rounds() {
  round=0
  while [ $round -lt "$RUNS" ]; do
    i=1
    for name in $names; do
      eval "cmd=\${$i}"
      t=$(once "$cmd")
      eval "best=\${best_$name:-}"
      if [ -z "$best" ] || [ "$(echo "$t < $best" | bc)" = 1 ]; then eval "best_$name=$t"; fi
      i=$((i + 1))
    done
    round=$((round + 1))
  done
}
