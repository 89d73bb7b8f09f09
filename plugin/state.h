// The state text: "key=value" lines, read by one parser for both the state extension and the preset
// loader, and stored into an instance by one function. Main thread only (set-up, may allocate).
#pragma once

#include <string>

#include "plugin/q3plugin.h"

// What a state text holds. Only keys that are whole decimal numbers name something: 0..19 the
// parameters, 999 the held input peak. "name=" and "about=" are a preset's name and its one line;
// every other line is skipped, so a preset is a state that any version of the loader reads.
struct StateText {
  double value[N_PARAMS] = {};  // the value of each id seen, clamped into its range
  bool seen[N_PARAMS] = {};     // a line gave the id a finite value
  double peak = 0.0;            // held input peak, 0 when none (or not a positive number)
  bool peakSeen = false;        // a line gave the held input peak
  std::string name;             // "name=" line, empty when none
  std::string about;            // "about=" line, empty when none
  int keyed = 0;                // lines with a numeric key, known or not
  int badLine = 0;              // first numeric-key line (1-based) whose value is not wholly a finite number; 0 none
};

// Reads text tolerantly: a bad line is skipped (a value with trailing characters keeps its leading
// number, an empty value reads as 0), a later line overrides an earlier one.
void parseState(const std::string& text, StateText& out);

// Stores a parsed text into the instance as a state load does: missing parameters take their
// defaults, a text without the input reference keeps the fixed 0 dBFS reference of older states.
// A text without a held input peak clears it, unless keepPeak: a preset changes the sound, not
// what the amplifier has learned of the player's level.
void applyState(Plugin* p, const StateText& s, bool keepPeak = false);

// The largest state or preset text the plug-in reads, bytes.
constexpr size_t MAX_STATE_BYTES = 65536;
