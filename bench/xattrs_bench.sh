#!/bin/sh
# What --xattrs --acls cost on the 20,000-file tree where no file has any
# attribute or ACL (one llistxattr and one ACL lookup per file, nothing
# else), and that the run without them costs what it did:
#   (a) create, posix format, without the options vs with them
#   (b) extract of that archive without the options vs with them
#   (c) with a second binary (the build before this feature): create and
#       extract without the options, old vs new
# Usage: bench/xattrs_bench.sh [tar binary] [old tar binary] [work dir]
# Prints best-of-RUNS wall seconds and the ratios.
set -eu

TAR=$(realpath "${1:-${TAR_BINARY:-$(dirname "$0")/../build/tar}}")
OLD=${2:-}
WORK=${3:-${TMPDIR:-/tmp}/xattrs-bench}
RUNS=${RUNS:-5}
. "$(dirname "$(realpath "$0")")/lib.sh"

mkdir -p "$WORK"
cd "$WORK"
make_small_tree

ratio() { echo "scale=3; $1 / $2" | bc -l; }
# Each timed command runs the operation LOOPS times: one run of the tree
# takes a tenth of a second, too close to the timer's resolution.
LOOPS=${LOOPS:-10}
# In a command, $I is the number of the pass.
I='$i'
loop() { echo "i=0; while [ \$i -lt $LOOPS ]; do $1 || exit 1; i=\$((i + 1)); done"; }

set -- $(measure_pair "rm -f a.tar" "$(loop "$TAR --format=posix -cf a.tar small")" \
                      "rm -f b.tar" "$(loop "$TAR --xattrs --acls -cf b.tar small")")
echo "create   without ${1}s  with --xattrs --acls ${3}s  ratio $(ratio "$3" "$1")"

"$TAR" --xattrs --acls -cf b.tar small
set -- $(measure_pair "rm -rf x*" "$(loop "mkdir x$I && $TAR -xf b.tar -C x$I")" \
                      "rm -rf x*" "$(loop "mkdir x$I && $TAR --xattrs --acls -xf b.tar -C x$I")")
echo "extract  without ${1}s  with --xattrs --acls ${3}s  ratio $(ratio "$3" "$1")"

if [ -n "$OLD" ]; then
  OLD=$(realpath "$OLD")
  set -- $(measure_pair "rm -f a.tar" "$(loop "$OLD -cf a.tar small")" "rm -f a.tar" "$(loop "$TAR -cf a.tar small")")
  echo "create   old ${1}s  new ${3}s  ratio $(ratio "$3" "$1")"
  "$TAR" -cf a.tar small
  set -- $(measure_pair "rm -rf x*" "$(loop "mkdir x$I && $OLD -xf a.tar -C x$I")" \
                        "rm -rf x*" "$(loop "mkdir x$I && $TAR -xf a.tar -C x$I")")
  echo "extract  old ${1}s  new ${3}s  ratio $(ratio "$3" "$1")"
fi
rm -rf x* a.tar b.tar
