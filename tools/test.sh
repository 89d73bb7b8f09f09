#!/usr/bin/env bash
# The whole test suite: set-up, then three builds, each with its own ctest run:
#   release                      every test
#   address + undefined sanitizers every test
#   thread sanitizer             the tests labelled "threads", and those that run the worker or plot job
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

echo "== address and undefined-behaviour sanitizers"
build build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQ3_SANITIZE=address,undefined -DQ3_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS=suppressions="$PWD/tools/lsan.supp" \
  ctest --test-dir build/asan --output-on-failure -j "$jobs"

echo "== thread sanitizer (threaded tests)"
build build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQ3_SANITIZE=thread -DQ3_BENCH=OFF
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L threads --no-tests=ignore
# The provisioning and plot tests run the rebuild worker and the plot job beside the test's own thread.
ctest --test-dir build/tsan --output-on-failure -j "$jobs" -R '^(Provision|Plot)\.' --no-tests=ignore

echo "== all tests passed"
