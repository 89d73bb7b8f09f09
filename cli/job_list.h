// The command-line host's listings on stdout: the plug-in's parameters (`q3amp params`), its factory
// presets (`q3amp presets`) and what a saved state holds (`q3amp state show`), each a table with its
// columns aligned.
#pragma once

#include <string>

#include "cli/status.h"

namespace q3amp {

// id, name, minimum, maximum, default and the plug-in's text of the default, one line a parameter.
Status listParams(const std::string& plugin);
// Name and what each preset is for, one line a preset: the factory bank, then the user's own. A damaged preset file does not hide the
// others: its message goes to stderr and the list goes on; no preset at all is a failure.
Status listPresets(const std::string& plugin);
// id, name, value and the plug-in's text of it, one line a parameter, after loading the state file.
Status showState(const std::string& file, const std::string& plugin);

}  // namespace q3amp
