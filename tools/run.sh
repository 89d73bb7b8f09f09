#!/usr/bin/env bash
# The main job: set-up, release build, install the plug-in into ~/.clap, and
# show it working through the project's own CLAP host.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" != "--no-setup" ]; then bash tools/setup.sh; fi

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)"

mkdir -p "$HOME/.clap"
install -m 0755 build/release/plugin/corvane-q500iii.clap "$HOME/.clap/corvane-q500iii.clap"
echo "installed $HOME/.clap/corvane-q500iii.clap"

build/release/host/clap_info "$HOME/.clap/corvane-q500iii.clap"
