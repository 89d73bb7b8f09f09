#!/usr/bin/env bash
# Records the reference renders anew: the golden recordings (tests/plugin/golden) and the renders of
# the saved work (tests/saved/*/*.f32), after a deliberate change of the arithmetic. The saved files
# themselves (states, presets, sessions) are never re-made. Commit the new files with what moved,
# by how much, and why the new numbers are as good.
#   bash tools/rerecord.sh [BUILD_DIR]     (default build/release, built first)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
cmake --build "$build" --target test_plugin test_lv2 test_ardour
export Q3_GOLDEN_RECORD=1
"$build/tests/plugin/test_plugin" --gtest_filter='Golden.*:SavedWork.*:SavedPreset.*'
"$build/tests/lv2/test_lv2" --gtest_filter='Lv2SavedWork.*'
"$build/tests/ardour/test_ardour" --gtest_filter='ArdourSavedWork.*'
git status --short tests/plugin/golden tests/saved
