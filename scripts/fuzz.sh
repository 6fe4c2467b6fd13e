#!/usr/bin/env bash
# Builds the fuzz harnesses (tests/fuzz) with AFL++ in its GCC mode in
# build-fuzz and runs every target at once, each for FUZZ_SECONDS, on the
# cores FUZZ_CORES (taskset's list form). Prints executions, paths and
# crashes per target; fails when any target crashed or hung. The findings
# stay in build-fuzz/findings/<target>/default/{crashes,hangs}. A target's
# tests/fuzz/<target>/dict, when there is one, is its AFL dictionary.
#
#   FUZZ_SECONDS=300 FUZZ_TARGETS="router session" make fuzz
#   bash scripts/fuzz.sh cmin      (minimise the seed corpora instead)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

build=${FUZZ_BUILD:-build-fuzz}
seconds=${FUZZ_SECONDS:-60}
cores=${FUZZ_CORES:-6-14}
# Every folder of tests/fuzz with a harness is a target.
all_targets=$(for f in tests/fuzz/*/fuzz_*.cpp; do basename "$(dirname "$f")"; done)
targets=${FUZZ_TARGETS:-$all_targets}
jobs=${FUZZ_JOBS:-6}

command -v afl-fuzz >/dev/null && command -v afl-g++-fast >/dev/null || {
  echo "fuzz: afl-fuzz and afl-g++-fast (AFL++) are needed" >&2
  exit 1
}

# The GCC plugin of AFL++, fixed up for this GCC when it needs to be.
mkdir -p "$build"
AFL_PATH=$(bash scripts/afl-gcc-plugin.sh "$root/$build/afl")
export AFL_PATH

bins=()
for t in $targets; do bins+=("fuzz_$t"); done
CC=afl-gcc-fast CXX=afl-g++-fast taskset -c "$cores" \
  cmake -S . -B "$build" -G Ninja -DTAVOLIN_BENCH=OFF >/dev/null
AFL_QUIET=1 taskset -c "$cores" cmake --build "$build" -j "$jobs" --target "${bins[@]}"

# The machine's CPU frequency governor and core dump handler are not ours
# to change; AFL is told so. Affinity comes from taskset, not from AFL.
export AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_AFFINITY=1
export AFL_NO_UI=1 AFL_QUIET=1 AFL_SKIP_CRASHES=1

# "fuzz.sh cmin": afl-cmin over each seed corpus instead of a run; the
# smallest set with the same coverage goes to build-fuzz/cmin/<target>, for
# replacing tests/fuzz/<target>/corpus when it is smaller.
if [ "${1:-}" = cmin ]; then
  for t in $targets; do
    timeout=200
    [ "$t" = session ] && timeout=1000
    rm -rf "$build/cmin/$t"
    mkdir -p "$build/cmin"
    taskset -c "$cores" afl-cmin -i "tests/fuzz/$t/corpus" -o "$build/cmin/$t" -t "$timeout" -m none \
      -- "$build/fuzz/fuzz_$t" >"$build/cmin/$t.log" 2>&1
    echo "$t: $(ls "tests/fuzz/$t/corpus" | wc -l) seeds -> $(ls "$build/cmin/$t" | wc -l)"
  done
  exit 0
fi

findings="$build/findings"
pids=()
for t in $targets; do
  out="$findings/$t"
  rm -rf "$out"
  mkdir -p "$out"
  # -t: the session harness talks to a listener over loopback; a request
  # stream that keeps it busy for a second counts as a hang.
  timeout=200
  [ "$t" = session ] && timeout=1000
  dict=()
  [ -f "tests/fuzz/$t/dict" ] && dict=(-x "tests/fuzz/$t/dict")
  taskset -c "$cores" afl-fuzz -i "tests/fuzz/$t/corpus" -o "$out" -V "$seconds" -t "$timeout" -m none "${dict[@]}" \
    -- "$build/fuzz/fuzz_$t" >"$out/afl.log" 2>&1 &
  pids+=($!)
done
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done

stat() { sed -n "s/^$2 *: *//p" "$1" | head -1; }
printf '%-10s %12s %8s %9s %8s %6s\n' target executions paths coverage crashes hangs
for t in $targets; do
  f="$findings/$t/default/fuzzer_stats"
  if [ ! -f "$f" ]; then
    printf '%-10s did not start, see %s\n' "$t" "$findings/$t/afl.log"
    status=1
    continue
  fi
  crashes=$(stat "$f" saved_crashes)
  hangs=$(stat "$f" saved_hangs)
  printf '%-10s %12s %8s %9s %8s %6s\n' "$t" "$(stat "$f" execs_done)" "$(stat "$f" corpus_count)" \
    "$(stat "$f" bitmap_cvg)" "$crashes" "$hangs"
  if [ "${crashes:-0}" != 0 ] || [ "${hangs:-0}" != 0 ]; then
    status=1
    ls "$findings/$t/default/crashes" "$findings/$t/default/hangs" 2>/dev/null | grep -v README | sed 's/^/  /'
  fi
done
exit $status
