#!/bin/sh
# Record-buffer throughput: 1 GiB moved through our tar to and from a
# regular file and a pipe, each against cat moving the same bytes the same
# way in the same run; then compressed archives against the compressor
# alone on the same data.
# Usage: bench/buffer_bench.sh [tar binary] [work dir]
# Prints the best wall time of RUNS runs and the ratio cat/tar (throughput
# of tar relative to cat: 1.00 means as fast as cat).
set -eu

TAR=${1:-${TAR_BINARY:-$(dirname "$0")/../build/tar}}
WORK=${2:-${TMPDIR:-/tmp}/buffer-bench}
RUNS=${RUNS:-3}
ZMIB=${ZMIB:-64}   # size of the compressible data, MiB
TAR=$(realpath "$TAR")

mkdir -p "$WORK"
cd "$WORK"

if [ ! -f big ]; then
  echo "making a 1 GiB file..." >&2
  head -c 1073741824 /dev/urandom > big
fi
[ -f big.tar ] || "$TAR" -cf big.tar big

# best wall seconds of RUNS runs of a shell command
measure() {
  best=""
  i=0
  while [ $i -lt "$RUNS" ]; do
    rm -f out
    /usr/bin/time -f "%e" -o time.out sh -c "$1" >/dev/null 2>&1 || { echo "failed: $1" >&2; exit 1; }
    read -r t < time.out
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc)" = 1 ]; then best=$t; fi
    i=$((i + 1))
  done
  echo "$best"
}

compare() {
  label=$1
  ours=$(measure "$2")
  base=$(measure "$3")
  printf '%-40s tar %6.2fs  %-8s %6.2fs  ratio %.2f\n' "$label" "$ours" "$4" "$base" \
    "$(echo "$base / ($ours + 0.001)" | bc -l)"
}

sync
# cat between regular files copies inside the kernel (copy_file_range),
# never through a user buffer; dd with the record size is the user-space
# copy in the same units as the archiver's records.
compare "create, 1 GiB into a regular file" "'$TAR' -cf out big" "cat big > out" cat
compare "create, 1 GiB into a regular file" "'$TAR' -cf out big" \
  "dd if=big of=out bs=10240" "dd 10K"
compare "create, 1 GiB into a pipe" "'$TAR' -cf - big | cat > /dev/null" \
  "cat big | cat > /dev/null" cat
compare "extract -O, 1 GiB from a regular file" "'$TAR' -xOf big.tar > /dev/null" \
  "cat big.tar > /dev/null" cat
compare "extract -O, 1 GiB from a regular file" "'$TAR' -xOf big.tar > /dev/null" \
  "dd if=big.tar of=/dev/null bs=10240" "dd 10K"
# Into a pipe the member's records are spliced from the archive file.
compare "extract -O, 1 GiB into a pipe" "'$TAR' -xOf big.tar | cat > /dev/null" \
  "cat big.tar | cat > /dev/null" cat
compare "extract -O, 1 GiB into sha256sum" "'$TAR' -xOf big.tar | sha256sum" \
  "cat big.tar | sha256sum" cat
# The file's records are spliced into the compressor's pipe: against the
# compressor alone on the finished archive.
if command -v zstd > /dev/null; then
  compare "create --zstd, 1 GiB" "'$TAR' --zstd -cf - big > /dev/null" \
    "zstd -T0 -c big.tar > /dev/null" "zstd -T0"
fi
compare "list, 1 GiB from a pipe" "cat big.tar | '$TAR' -tf - > /dev/null" \
  "cat big.tar | cat > /dev/null" cat

TEXT=text$ZMIB
make_text() {
  [ -f "$TEXT" ] && return

  # Compressible data, so that compressors run at a realistic speed.
  echo "making $ZMIB MiB of compressible text..." >&2
  ZMIB=$ZMIB TEXT=$TEXT python3 - <<'EOF'
import os, random
random.seed(7)
limit = int(os.environ["ZMIB"]) * 1048576
words = [("".join(random.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(random.randint(2, 9))))
         for _ in range(5000)]
with open(os.environ["TEXT"], "w") as out:
    size = 0
    while size < limit:
        line = " ".join(random.choice(words) for _ in range(12)) + "\n"
        out.write(line)
        size += len(line)
EOF
}

# program:option pairs; COMPRESSORS= (empty) skips this part
for z in ${COMPRESSORS-gzip:-z bzip2:-j xz:-J lzop:--lzop zstd:--zstd}; do
  prog=${z%%:*} opt=${z#*:}
  make_text
  command -v "$prog" > /dev/null || continue
  compare "create $opt, $ZMIB MiB text" "'$TAR' $opt -cf out $TEXT" "$prog -c $TEXT > out" "$prog"
  [ -f "$TEXT.tar.$prog" ] || "$TAR" $opt -cf "$TEXT.tar.$prog" "$TEXT"
  compare "list $opt, $ZMIB MiB text" "'$TAR' $opt -tf $TEXT.tar.$prog" \
    "$prog -dc < $TEXT.tar.$prog > /dev/null" "$prog -d"
done
rm -f out time.out
