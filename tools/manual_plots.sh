#!/usr/bin/env bash
# Draws the plots of docs/manual.md: each control's effect over its range, one family of
# small-signal curves per control, as PNG (what the manual shows) and CSV (the same numbers).
# A control that also acts at 1 kHz is drawn relative to a frequency where it does not, so that its
# curves show its own boost: 50 Hz for the treble, 10 kHz for the middle, the bass and the EQs.
#
#   bash tools/manual_plots.sh [OUTDIR]     (default: docs/manual beside this folder)
#
# Q3AMP names the q3amp to run (default: build/release/host/q3amp, which finds the plug-in built
# beside it). tests/docs/manual_plots_in_sync.sh runs this script and compares its plots with the
# committed ones.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${1:-$root/docs/manual}
q3amp=${Q3AMP:-$root/build/release/host/q3amp}
[ -x "$q3amp" ] || { echo "manual_plots.sh: no q3amp at $q3amp (build it, or set Q3AMP)" >&2; exit 1; }
mkdir -p "$out"

# plot NAME OPTIONS...: NAME.png and NAME.csv of one `q3amp response` command line.
plot() {
  local name=$1
  shift
  for ext in png csv; do
    "$q3amp" response "$out/$name.$ext" "$@"
  done
}

plot volume --sweep "Volume=0,2.5,5,7.5,10"
plot treble --sweep "Treble=-5,-2.5,0,2.5,5" --relative-to 50
plot middle --sweep "Middle=-5,-2.5,0,2.5,5" --relative-to 10000
plot bass --sweep "Bass=-5,-2.5,0,2.5,5" --relative-to 10000
for eq in 1 2; do
  plot "eq$eq-level" --sweep "EQ $eq: Level=-5,-2.5,0,2.5,5" --relative-to 10000
  plot "eq$eq-q" --sweep "EQ $eq: Q=0,2.5,5,7.5,10" --set "EQ $eq: Level=5" --relative-to 10000
  plot "eq$eq-frequency" --sweep "EQ $eq: Frequency=0,2.9,5,7.1,10" --set "EQ $eq: Level=5" --set "EQ $eq: Q=7.5" \
    --relative-to 10000
  plot "eq$eq-preset-level" --sweep "EQ $eq: Preset level=-5,0,5"
  plot "eq$eq-on" --sweep "EQ $eq: On=Off,On" --set "EQ $eq: Level=5" --relative-to 10000
done
plot pot-taper --sweep "Pot taper=Log 15,Log 10,Linear" --set "EQ 1: Level=5" --relative-to 10000
