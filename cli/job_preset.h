// `q3amp save-preset`: the current setting (a state, a preset and --set options applied in order)
// written as a preset file of the user's own, in the folder the plug-in reads the user's presets
// from, so that hosts list it beside the factory bank and `--preset` finds it by name.
#pragma once

#include <string>
#include <vector>

#include "cli/status.h"

namespace q3amp {

struct PresetSaveJob {
  std::string name;   // the preset's name as hosts list it
  std::string about;  // its one line on what it is for
  std::vector<std::string> sets;
  std::string state;
  std::string preset;
  bool force = false;  // replace a preset file of the same name
  std::string plugin;
};

// The file name a preset of that name gets: lower-case letters and digits, every other run of
// characters one '-', and ".q3preset"; empty when the name has no letter or digit.
std::string presetFileName(const std::string& name);

// Usage errors: an empty or multi-line name or line, a name without letters or digits, a factory
// preset's name, a file of that name already there (without force). The file appears whole or not
// at all; the path written is printed.
Status savePreset(const PresetSaveJob& job);

}  // namespace q3amp
