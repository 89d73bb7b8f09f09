#!/usr/bin/env bash
# The whole test suite: set-up, then three builds, each with its own ctest run:
#   release                      every test
#   address + undefined sanitizers every test
#   thread sanitizer             the tests labelled "threads", and those that run the worker or plot job
# Usage: bash tools/test.sh [--no-setup]
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" != "--no-setup" ]; then bash tools/setup.sh; fi

jobs=$(nproc)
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
  ctest --test-dir build/asan --output-on-failure -j "$jobs"

echo "== thread sanitizer (threaded tests)"
build build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQ3_SANITIZE=thread -DQ3_BENCH=OFF
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L threads --no-tests=ignore
# The provisioning and plot tests run the rebuild worker and the plot job beside the test's own thread.
ctest --test-dir build/tsan --output-on-failure -j "$jobs" -R '^(Provision|Plot)\.' --no-tests=ignore

echo "== all tests passed"
