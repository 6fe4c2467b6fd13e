#!/usr/bin/env bash
# Runs the C++ suites (unit and black-box) of a sanitizer build:
#   scripts/run-sanitized.sh build-asan address
#   scripts/run-sanitized.sh build-tsan thread
# Every instrumented process (the test binaries and each build/tavolin they
# start) writes its reports to <build>/sanitizer-logs/ instead of stderr, so
# that a report from a server whose stderr a test never reads is not lost;
# any report there fails the run, even when every test passed.
# The page's browser tests are not run here.
set -euo pipefail
build=${1:?usage: run-sanitized.sh <build dir> address|thread}
kind=${2:?usage: run-sanitized.sh <build dir> address|thread}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
supp=$root/tests/sanitizers
logs=$root/$build/sanitizer-logs
rm -rf "$logs"
mkdir -p "$logs"

case $kind in
  address)
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:fast_unwind_on_malloc=0:log_path=$logs/asan"
    export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp:log_path=$logs/ubsan"
    ;;
  thread)
    export TSAN_OPTIONS="suppressions=$supp/tsan.supp:second_deadlock_stack=1:history_size=4:log_path=$logs/tsan"
    ;;
  *)
    echo "run-sanitized.sh: unknown sanitizer '$kind' (address or thread)" >&2
    exit 2
    ;;
esac

status=0
ctest --test-dir "$build" --output-on-failure -j "${JOBS:-8}" --timeout 1200 || status=1

shopt -s nullglob
reports=("$logs"/*)
if [ ${#reports[@]} -gt 0 ]; then
  for f in "${reports[@]}"; do
    echo "==== $f"
    cat "$f"
  done
  echo "run-sanitized.sh: ${#reports[@]} sanitizer report(s) in $logs" >&2
  status=1
fi
exit $status
