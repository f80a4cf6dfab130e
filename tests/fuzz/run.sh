#!/bin/sh
# Run every fuzz target built in BUILD/fuzz for SECONDS each, one after the
# other, starting from the committed seeds. New inputs go to a scratch
# corpus outside the tree (WORK, or a temporary folder removed after a clean
# run); a crash leaves its input in WORK/<target>/ and fails the run.
#   usage: run.sh BUILD SECONDS [WORK]
set -eu
build=$1
seconds=$2
if [ $# -ge 3 ]; then
  work=$3
  own_work=false
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/tar-fuzz.XXXXXX")
  own_work=true
fi
here=$(cd "$(dirname "$0")" && pwd)
status=0
for bin in "$build"/fuzz/fuzz_*; do
  name=${bin##*/fuzz_}
  mkdir -p "$work/$name/corpus"
  seeds=$here/corpus/$name
  [ -d "$seeds" ] || seeds=
  echo "fuzz $name: $seconds s"
  # The program's own messages are expected and go nowhere (close_fd_mask).
  # Every sanitizer report ends the run: one that only prints would let
  # libFuzzer go on as if nothing had happened.
  if ! ASAN_OPTIONS=abort_on_error=1:halt_on_error=1 \
       UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:abort_on_error=1 \
       "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=3 \
              -artifact_prefix="$work/$name/" -print_final_stats=1 \
              "$work/$name/corpus" $seeds >"$work/$name/log" 2>&1; then
    tail -n 60 "$work/$name/log"
    echo "fuzz $name: FAILED; the input is in $work/$name/"
    status=1
  else
    grep -E '^(#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units)' "$work/$name/log" || true
  fi
done
# A scratch folder of our own is kept only when it holds a finding.
if [ $status = 0 ] && $own_work; then rm -rf "$work"; fi
exit $status
