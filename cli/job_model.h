// The command-line host's jobs that come from the amplifier model rather than from rendering audio,
// at the setting the plug-in session holds: `q3amp response` (the small-signal frequency response as
// PNG or CSV) and `q3amp spice` (the amplifier's netlist as an ngspice deck).
#pragma once

#include <string>
#include <vector>

#include "cli/status.h"

namespace q3amp {

// `q3amp response`: the small-signal response at the plug-in's setting as PNG or CSV (by OUT's
// extension).
struct ResponseJob {
  std::string out;
  std::string preset;  // a factory preset's name, loaded before the sets
  std::vector<std::string> sets;
  double rate = 48000.0;
  std::string plugin;
};
Status writeResponse(const ResponseJob& job);

// `q3amp spice`: the amplifier's netlist at the plug-in's setting as an ngspice deck.
struct SpiceFileJob {
  std::string out;
  std::vector<std::string> sets;
  std::string plugin;
};
Status writeSpice(const SpiceFileJob& job);

}  // namespace q3amp
