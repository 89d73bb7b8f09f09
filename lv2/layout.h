// What the LV2 bundle and its hosts agree on: the URIs, the port layout and the symbol of each
// parameter's port. The bundle's Turtle is written from these by the generator at build time, so the
// description and the code cannot drift apart.
#pragma once

#include <cstdint>

#include "plugin/q3plugin.h"

namespace q3lv2 {

inline constexpr const char* URI_MONO = "https://kestrafon.de/lv2/corvane-q500iii";
inline constexpr const char* URI_STEREO = "https://kestrafon.de/lv2/corvane-q500iii#stereo";
inline constexpr const char* URI_UI = "https://kestrafon.de/lv2/corvane-q500iii#ui";
// The key of the one state property: the plug-in's state text, an atom:String.
inline constexpr const char* URI_STATE = "https://kestrafon.de/lv2/corvane-q500iii#state";
// A preset's URI is this prefix and the slug of its file name.
inline constexpr const char* URI_PRESET_PREFIX = "https://kestrafon.de/lv2/corvane-q500iii/presets#";
inline constexpr const char* BINARY = "corvane-q500iii.so";

// Ports: the parameters first, so that a control port's index is its parameter id in both
// plug-ins, then the latency, then the audio (inputs before outputs), then the host's free-wheeling
// flag (lv2:freeWheeling: 1 while the host renders without regard to real time, a bounce or an
// export). Sessions store ports by index and symbol: a new port only ever comes last.
inline constexpr uint32_t PORT_LATENCY = N_PARAMS;
inline constexpr uint32_t PORT_AUDIO = N_PARAMS + 1;
inline constexpr uint32_t portFreeWheeling(int channels) { return PORT_AUDIO + 2 * static_cast<uint32_t>(channels); }
inline constexpr uint32_t portCount(int channels) { return portFreeWheeling(channels) + 1; }
inline constexpr const char* SYMBOL_FREE_WHEELING = "freewheeling";

// The port symbol of each parameter, indexed by id. Symbols are what sessions and presets store:
// never rename one.
inline constexpr const char* SYMBOL[N_PARAMS] = {
    "volume",    "treble",    "middle",       "bass",           "eq1_level",   "eq1_q",      "eq1_freq",
    "eq1_preset", "eq1_on",   "eq2_level",    "eq2_q",          "eq2_freq",    "eq2_preset", "eq2_on",
    "power_amp", "instrument_mv", "oversampling", "output_db",  "pot_taper",   "input_reference",
};

}  // namespace q3lv2
