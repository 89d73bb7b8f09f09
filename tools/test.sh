#!/usr/bin/env bash
# The whole test suite: set-up, then three builds, each with its own ctest run:
#   release                      every test, once per instruction-set path the processor can take
#   address + undefined sanitizers every test
#   thread sanitizer             the tests labelled "threads", and those that run the worker or plot job
#   fuzz (clang, libFuzzer)      each fuzz target for a short while on a copy of its seed corpus
# The editor's tests run in an Xvfb server this script starts and stops.
# Usage: bash tools/test.sh [--no-setup]
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" != "--no-setup" ]; then bash tools/setup.sh; fi

jobs=$(nproc)

# The editor's tests run in a real X server of their own, stopped however the run ends. -noreset:
# without it the server resets whenever its last client leaves, and refuses connections meanwhile.
xvfb_num=$(mktemp)
Xvfb -displayfd 3 -screen 0 2800x1600x24 -nolisten tcp -noreset 3>"$xvfb_num" >/dev/null 2>&1 &
xvfb_pid=$!
trap 'kill "$xvfb_pid" 2>/dev/null || true; rm -f "$xvfb_num"' EXIT
for _ in $(seq 100); do [ -s "$xvfb_num" ] && break; sleep 0.1; done
[ -s "$xvfb_num" ] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$xvfb_num")"
export Q3_REQUIRE_X=1  # an unreachable server fails the editor's tests instead of skipping them
echo "== X server $DISPLAY (Xvfb, pid $xvfb_pid)"
build() {  # build <dir> <cmake args...>
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

echo "== release build and tests"
build build/release -DCMAKE_BUILD_TYPE=Release
ctest --test-dir build/release --output-on-failure -j "$jobs"

# The circuit code runs on the widest instruction set the processor has (dk/isa.h); each narrower
# one it can take is held to the same tolerances by the whole suite again, forced with Q3_ISA. The
# kernel's flags in /proc/cpuinfo include the operating system's support of the wide registers.
flags=$(grep -m1 '^flags' /proc/cpuinfo || true)
has() { for f in "$@"; do [[ " $flags " == *" $f "* ]] || return 1; done; }
paths=()
if has avx2 fma bmi1 bmi2; then
  paths+=(baseline)
  if has avx512f avx512vl avx512dq avx512bw; then paths+=(avx2); fi
fi
for path in "${paths[@]}"; do
  echo "== release tests on the $path path"
  Q3_ISA=$path ctest --test-dir build/release --output-on-failure -j "$jobs"
done

echo "== address and undefined-behaviour sanitizers"
build build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQ3_SANITIZE=address,undefined -DQ3_BENCH=OFF
# use_tls=0: the leak checker's walk of the threads' dynamic TLS at exit crashed now and then under
# load ("Tracer caught signal 11") in a process that loads and unloads modules many times. Without
# that walk nothing is hidden: what only thread-local storage still points to is reported as a leak
# (glibc's own such allocations are suppressed by name in lsan.supp).
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS=use_tls=0:suppressions="$PWD/tools/lsan.supp" \
  ctest --test-dir build/asan --output-on-failure -j "$jobs"

echo "== thread sanitizer (threaded tests)"
build build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQ3_SANITIZE=thread -DQ3_BENCH=OFF
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L threads --no-tests=ignore
# The provisioning and plot tests run the rebuild worker and the plot job beside the test's own thread.
ctest --test-dir build/tsan --output-on-failure -j "$jobs" -R '^(Provision|Plot)\.' --no-tests=ignore

echo "== fuzz targets (clang, libFuzzer with address and undefined-behaviour sanitizers)"
# Each target runs on a copy of its seeds, so that what it adds stays in the build tree; a finding
# (a crash, a failed check, an input slower than the timeout) fails the script and leaves the input
# in build/fuzz/findings.
fuzz_seconds=${Q3_FUZZ_SECONDS:-25}
CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQ3_FUZZ=ON \
  -DQ3_BENCH=OFF >/dev/null
fuzzers=(fuzz_state fuzz_text fuzz_events fuzz_netlist)
cmake --build build/fuzz -j "$jobs" --target "${fuzzers[@]}"
mkdir -p build/fuzz/findings
for f in "${fuzzers[@]}"; do
  rm -rf "build/fuzz/corpus/$f"
  mkdir -p build/fuzz/corpus
  cp -r "tests/fuzz/corpus/$f" "build/fuzz/corpus/$f"
  echo "-- $f (${fuzz_seconds} s)"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    LSAN_OPTIONS=suppressions="$PWD/tools/lsan.supp" \
    "build/fuzz/tests/fuzz/$f" "build/fuzz/corpus/$f" -max_total_time="$fuzz_seconds" -timeout=5 \
    -rss_limit_mb=4096 -artifact_prefix="build/fuzz/findings/$f-" -print_final_stats=1 2>"build/fuzz/$f.log" ||
    { tail -n 60 "build/fuzz/$f.log" >&2; echo "$f found a fault; the input is in build/fuzz/findings" >&2; exit 1; }
  grep -E '^stat::number_of_executed_units' "build/fuzz/$f.log" || true
done

echo "== all tests passed"
