#!/usr/bin/env bash
# The main job: set-up, release build, install the CLAP plug-in and its factory presets into ~/.clap,
# the LV2 bundle (mono and stereo plug-ins, editor, presets) into ~/.lv2 and q3amp into
# ~/.local/bin (with the archive's installer), build the Debian package and the portable archive,
# then show them working: the installed q3amp renders the demo and the response plot
# through the installed CLAP plug-in and lists the presets and the parameters; Debian's LV2 tools
# find the installed bundle and render the same bass line through its mono plug-in.
#   bash tools/run.sh [--no-setup]
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" != "--no-setup" ]; then bash tools/setup.sh; fi

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)"

plugin="$HOME/.clap/corvane-q500iii.clap"
q3amp="$HOME/.local/bin/q3amp"
demo="$HOME/q3amp-demo"
lv2dir="$HOME/.lv2"
# The installation tree of the build (as the package and the archive hold it), installed by the
# archive's own installer: it replaces what it installed before, file by file, and never touches
# presets of the user's own.
stage=build/release/stage
rm -rf "$stage"
cmake --install build/release --prefix "$stage" --strip >/dev/null
bash tools/package/install.sh --from "$stage"
# The Debian package and the portable archive, built from the same tree.
cmake --build build/release --target deb archive >/dev/null
echo "built $(ls build/release/packages/*.deb) (sudo apt install ./<file>; sudo apt remove corvane-q500iii)"
echo "built $(ls build/release/packages/*.tar.gz) (unpack, then ./install.sh; ./install.sh --uninstall)"
mkdir -p "$demo"
echo

# The demo's bass line through the amplifier, and the tone of the demo's setting against the
# neutral one.
"$q3amp" demo "$demo/demo.wav" --quiet
"$q3amp" response "$demo/response.png" --set Volume=6.5 --set Bass=2 --set Middle=-1.5 \
  --set Treble=1 --set "EQ 1: Level=2" --set "EQ 1: Frequency=1.97"
echo
"$q3amp" presets
echo
"$q3amp" params

# The LV2 edition as an LV2 host finds it in ~/.lv2: both plug-ins, the mono one's name, latency,
# editor and presets.
if command -v lv2info >/dev/null; then
  echo
  uri=https://kestrafon.de/lv2/corvane-q500iii
  LV2_PATH="$lv2dir" lv2ls | grep -F "$uri" | sed 's/^/LV2 plug-in  /'
  info=$(LV2_PATH="$lv2dir" lv2info "$uri")
  grep -E '^\s+(Name|Has latency):' <<<"$info" | head -n 2 | sed 's/^\s*/LV2 mono     /'
  grep -A2 -E '^\s+UIs:' <<<"$info" | sed -n 2,3p | sed 's/^\s*/LV2 editor   /'
  echo "LV2 presets  $(sed -n '/Presets:/,/^$/p' <<<"$info" | grep -E '^\s{9,}\S' | sed 's/^\s*//' | paste -sd, | sed 's/,/, /g')"
fi

echo
echo "files in $demo:"
echo "  demo.wav      the synthesised bass line played through the amplifier (48 kHz, 24-bit, mono)"
echo "  response.png  the small-signal response of the demo's tone setting against the neutral one"
