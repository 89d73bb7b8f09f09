// `q3amp save-preset`: the setting as the plug-in saves its state, with the name and line a preset
// file carries on top, in the user's preset folder the plug-in declares.
#include "cli/job_preset.h"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <system_error>

#include "cli/files.h"
#include "cli/session.h"
#include "cli/text.h"
#include "model/state_keys.h"

namespace q3amp {

namespace {

// Reading each byte as unsigned lets UTF-8 pass, since bytes from 0x80 up would otherwise compare
// as negative and be refused. An empty string passes too: savePreset rejects an empty name
// separately but accepts an empty about line.
bool oneLine(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace

std::string presetFileName(const std::string& name) {
  std::string stem;
  bool gap = false;
  // A separator is only remembered here and written once another kept character follows, so no '-'
  // starts or ends the stem: " My  Lead! " becomes "my-lead.q3preset". Bytes outside ASCII count
  // as separators.
  for (unsigned char c : name) {
    if (std::isalnum(c) && c < 0x80) {
      if (gap && !stem.empty()) stem += '-';
      stem += char(std::tolower(c));
      gap = false;
    } else {
      gap = true;
    }
  }
  return stem.empty() ? std::string() : stem + ".q3preset";
}

Status savePreset(const PresetSaveJob& job) {
  const std::string name = trim(job.name);
  if (name.empty() || !oneLine(name)) return Status::usage("a preset's name is one line of text, not empty");
  if (!oneLine(job.about)) return Status::usage("a preset's --about is one line of text");
  const std::string fileName = presetFileName(name);
  if (fileName.empty()) return Status::usage("the preset name " + quoted(name) + " needs a letter or a digit");

  std::unique_ptr<Plugin> plugin;
  if (Status s = openPlugin(job.plugin, plugin); !s.ok()) return s;
  std::vector<Preset> all;
  std::vector<std::string> warnings;
  std::string error;
  if (!plugin->presets(all, warnings, error)) return Status::failure(error);
  // User presets are skipped, so saving one again under its own name gets as far as the force
  // check below.
  for (const Preset& p : all)
    if (!p.user && lower(p.name) == lower(name))
      return Status::usage(quoted(name) + " is a factory preset's name; choose another");
  const std::string folder = plugin->userPresetFolder(error);
  if (folder.empty()) return Status::failure(error);
  // This must precede stateText, which reads the setting back from the plug-in.
  if (Status s = applySettings(*plugin, job.state, job.sets, "", job.preset); !s.ok()) return s;

  std::string state;
  if (!plugin->stateText(state, error)) return Status::failure(error);
  // The parameters only: the input level the plug-in learned from a player belongs to a session,
  // not to a sound.
  std::string text = "name=" + name + "\nabout=" + job.about + "\n";
  std::istringstream lines(state);
  for (std::string line; std::getline(lines, line);) {
    long key = 0;
    const size_t eq = line.find('=');
    // Lines without '=' or with a key stateKey does not accept are dropped; key is compared only
    // after stateKey has succeeded.
    if (eq != std::string::npos && q3::stateKey(std::string_view(line).substr(0, eq), key) && key < q3::kStateParams)
      text += line + "\n";
  }

  const std::filesystem::path target = std::filesystem::path(folder) / fileName;
  std::error_code ec;
  // The test is on the path because different names can share a file: "My Lead" and "my-lead!"
  // both give my-lead.q3preset.
  if (!job.force && std::filesystem::exists(target, ec))
    return Status::usage(target.string() + " exists; --force replaces it");
  // An existing folder makes create_directories return false without an error, so ec is tested
  // instead of the result.
  std::filesystem::create_directories(folder, ec);
  if (ec) return Status::failure("cannot create " + folder + ": " + ec.message());
  if (Status s = writeTextFile(target.string(), text); !s.ok()) return s;
  std::printf("saved preset %s to %s\n", quoted(name).c_str(), target.string().c_str());
  return {};
}

}  // namespace q3amp
