// The command-line host's jobs that come from the amplifier model rather than from rendering audio,
// at the setting the plug-in session holds: `q3amp response` (the small-signal frequency response as
// PNG or CSV) and `q3amp spice` (the amplifier's netlist as an ngspice deck).
#pragma once

#include <string>
#include <vector>

#include "cli/status.h"

namespace q3amp {

// `q3amp response`: the small-signal response at the plug-in's setting as PNG or CSV (by OUT's
// extension), against the neutral setting; with a sweep, one curve for each value of one
// parameter, the rest of the setting as the preset and the sets make it. Each curve is in dB
// relative to its own level at 1 kHz, or at the frequency given (a treble sweep relative to 50 Hz
// shows the treble's own boost, which at 1 kHz already counts).
struct ResponseJob {
  std::string out;
  std::string preset;  // a factory preset's name, loaded before the sets
  std::vector<std::string> sets;
  std::string sweep;           // "NAME=V1,V2,...", empty for the single curve
  double relativeTo = 1000.0;  // Hz where every curve reads 0 dB
  double rate = 48000.0;
  std::string plugin;
};
Status writeResponse(const ResponseJob& job);

class Plugin;
// The settings of a response applied to the session (the preset, then the sets), and the setting
// its plot is titled with: the preset's name as the plug-in lists it and what the sets changed of
// it ("Growl with Treble 3"); without a preset, what differs from the defaults ("Treble 3,
// Bass -2") or "default setting". Only parameters that shape the curves are named.
Status applyResponseSetting(Plugin& plugin, const std::string& preset, const std::vector<std::string>& sets,
                            std::string& title);

// `q3amp spice`: the amplifier's netlist at the plug-in's setting as an ngspice deck.
struct SpiceFileJob {
  std::string out;
  std::vector<std::string> sets;
  std::string plugin;
};
Status writeSpice(const SpiceFileJob& job);

}  // namespace q3amp
