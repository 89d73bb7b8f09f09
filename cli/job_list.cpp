// The command-line host's listings: parameters, presets and a saved state.
#include "cli/job_list.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "cli/session.h"
#include "cli/text.h"

namespace q3amp {

// Each listing opens its own plug-in session, gathers what it will show, and prints once the
// column widths are known, so a failed open, preset scan or state load returns before anything
// reaches stdout. The parameter tables walk the session by index but read texts and values by
// parameter id. The session is held by a unique_ptr, so every return path releases it.
Status listParams(const std::string& pluginPath) {
  std::unique_ptr<Plugin> plugin;
  if (Status s = openPlugin(pluginPath, plugin); !s.ok()) return s;
  struct Row {
    std::string id, name, min, max, def, text;
  };
  // The headings are an ordinary first row, so they count towards the widths: ids up to 13 still
  // get a column of 2 from "id".
  std::vector<Row> rows = {{"id", "name", "min", "max", "default", "default as shown"}};
  for (int i = 0; i < plugin->count(); ++i) {
    clap_param_info_t pi{};
    if (!plugin->info(i, pi)) continue;
    rows.push_back({std::to_string(pi.id), pi.name, formatG(pi.min_value), formatG(pi.max_value),
                    formatG(pi.default_value), plugin->text(pi.id, pi.default_value)});
  }
  // Five widths for six columns: the last text ends the line and needs no padding.
  size_t w[5] = {0, 0, 0, 0, 0};
  for (const Row& r : rows) {
    w[0] = std::max(w[0], r.id.size());
    w[1] = std::max(w[1], r.name.size());
    w[2] = std::max(w[2], r.min.size());
    w[3] = std::max(w[3], r.max.size());
    w[4] = std::max(w[4], r.def.size());
  }
  for (const Row& r : rows)
    std::printf("%*s  %-*s  %*s  %*s  %*s  %s\n", int(w[0]), r.id.c_str(), int(w[1]), r.name.c_str(), int(w[2]),
                r.min.c_str(), int(w[3]), r.max.c_str(), int(w[4]), r.def.c_str(), r.text.c_str());
  return {};
}

Status listPresets(const std::string& pluginPath) {
  std::unique_ptr<Plugin> plugin;
  if (Status s = openPlugin(pluginPath, plugin); !s.ok()) return s;
  std::vector<Preset> presets;
  std::vector<std::string> warnings;
  std::string error;
  if (!plugin->presets(presets, warnings, error)) return Status::failure(error);
  for (const std::string& w : warnings) std::fprintf(stderr, "q3amp: %s\n", w.c_str());
  // One width over both groups, so the user's presets line up with the factory bank.
  size_t w = 0;
  for (const auto& p : presets) w = std::max(w, p.name.size());
  // The factory bank, then the user's own under a line naming their folder.
  bool mineShown = false;
  // Two passes over one list: the groups stay apart even if the list mixes them, and each keeps
  // the list's order.
  for (const bool mine : {false, true})
    for (const auto& p : presets) {
      if (p.user != mine) continue;
      // Printed on meeting the first user preset, whose location it shows; without one there is no
      // heading.
      if (mine && !mineShown) {
        std::printf("\nyour presets, in %s:\n", p.location.c_str());
        mineShown = true;
      }
      std::printf("%-*s  %s\n", int(w), p.name.c_str(), p.about.c_str());
    }
  // An empty list has printed no rows by now, but its warnings are already on stderr.
  if (presets.empty()) return Status::failure("the plug-in lists no presets");
  return {};
}

Status showState(const std::string& file, const std::string& pluginPath) {
  std::unique_ptr<Plugin> plugin;
  if (Status s = openPlugin(pluginPath, plugin); !s.ok()) return s;
  if (Status s = applySettings(*plugin, file, {}, ""); !s.ok()) return s;
  struct Row {
    std::string id, name, value, text;
  };
  std::vector<Row> rows;
  size_t w[3] = {0, 0, 0};
  for (int i = 0; i < plugin->count(); ++i) {
    clap_param_info_t pi{};
    if (!plugin->info(i, pi)) continue;
    // Read once, so the number and its text describe the same value.
    const double v = plugin->value(pi.id);
    rows.push_back({std::to_string(pi.id), pi.name, formatG(v), plugin->text(pi.id, v)});
    w[0] = std::max(w[0], rows.back().id.size());
    w[1] = std::max(w[1], rows.back().name.size());
    w[2] = std::max(w[2], rows.back().value.size());
  }
  for (const Row& r : rows)
    std::printf("%*s  %-*s  %*s  %s\n", int(w[0]), r.id.c_str(), int(w[1]), r.name.c_str(), int(w[2]), r.value.c_str(),
                r.text.c_str());
  return {};
}

}  // namespace q3amp
