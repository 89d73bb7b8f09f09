#!/usr/bin/env bash
# The main job: set-up, release build, install the CLAP plug-in and its factory presets into ~/.clap,
# the LV2 bundle (mono and stereo plug-ins, editor, presets) into ~/.lv2 and q3amp into
# ~/.local/bin, then show them working: the installed q3amp renders the demo and the response plot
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
mkdir -p "$HOME/.clap" "$HOME/.local/bin" "$demo"
install -m 0755 build/release/plugin/corvane-q500iii.clap "$plugin"
install -m 0755 build/release/host/q3amp "$q3amp"
# The presets live beside the module, where it looks for them; the folder holds the bank as built,
# without a preset an earlier version had and this one renamed or dropped.
presets="$HOME/.clap/corvane-q500iii-presets"
mkdir -p "$presets"
find "$presets" -maxdepth 1 -name '*.q3preset' -type f -delete
install -m 0644 presets/*.q3preset "$presets/"
# The LV2 bundle as built, replacing whatever an earlier version installed.
lv2dir="$HOME/.lv2"
bundle="$lv2dir/corvane-q500iii.lv2"
mkdir -p "$lv2dir"
rm -rf "$bundle.new"
cp -r build/release/lv2/corvane-q500iii.lv2 "$bundle.new"
rm -rf "$bundle"
mv "$bundle.new" "$bundle"
echo "installed $plugin"
echo "installed $bundle (LV2: mono and stereo plug-ins, editor, presets)"
echo "installed $presets ($(ls "$presets" | wc -l) presets)"
echo "installed $q3amp"
echo

# The demo's bass line through the amplifier, and the tone of the demo's setting against the
# neutral one.
"$q3amp" demo "$demo/demo.wav" --plugin "$plugin" --quiet
"$q3amp" response "$demo/response.png" --plugin "$plugin" --set Volume=6.5 --set Bass=2 --set Middle=-1.5 \
  --set Treble=1 --set "EQ 1: Level=2" --set "EQ 1: Frequency=1.97"
echo
"$q3amp" presets --plugin "$plugin"
echo
"$q3amp" params --plugin "$plugin"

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
case ":$PATH:" in
  *":$HOME/.local/bin:"*) ;;
  *) echo "note: $HOME/.local/bin is not on your PATH; run q3amp as $q3amp" ;;
esac
