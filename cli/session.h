// The plug-in session of the command-line host: it loads the plug-in module through clap_entry and
// drives one instance exactly as a DAW does (parameters by name or id through the plug-in's own
// texts, states through streams, factory presets through the plug-in's preset discovery and preset
// load, port configuration, activate, start processing, blocks), so what q3amp renders is what hosts
// get. All of it runs on the program's main thread; process is called block by block from the render
// loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/status.h"
#include "host/testhost.h"

namespace q3amp {

// The folders q3amp looks in for corvane-q500iii.clap when no path is given, in order, as CLAP
// hosts search: ../lib/clap beside q3amp's own folder (its installation, or the build tree, which
// is laid out the same), each folder of CLAP_PATH, ~/.clap, /usr/lib/clap, /usr/local/lib/clap.
std::vector<std::string> moduleSearchPath();

// The plug-in file to load: path when given, else corvane-q500iii.clap in the first folder of
// moduleSearchPath() that has it. Empty when none exists (error names the places it looked).
std::string findModule(const std::string& path, std::string& error);

// How many lines of a state text set something when the plug-in loads it: lines whose key the
// plug-in stores (a parameter id or 999, by the plug-in's own key rule, model/state_keys.h) and
// whose value it takes (a parameter's, anything but an infinity or not-a-number). Lines it skips
// (" 0=9", "+1=2", "Volume=7", "25=1", "0=nan") do not count.
int settingsNamed(const std::string& text);

// A factory preset as the plug-in's preset discovery lists it, and where a load finds it again.
struct Preset {
  std::string name;
  std::string about;     // its one line on what it is for
  std::string location;  // a file, or the folder holding it
  std::string key;       // the preset's key in that folder; empty for a file
  bool user = false;     // one of the user's own presets, not of the factory bank
};

// One loaded module with one instance of its plug-in.
class Plugin {
 public:
  static std::unique_ptr<Plugin> load(const std::string& modulePath, std::string& error);
  // Parameter info as the plug-in reports it, ids 0..count-1.
  int count() const;
  bool info(int index, clap_param_info_t& out) const;
  double value(clap_id id) const;
  std::string text(clap_id id, double value) const;
  // "NAME=VALUE": NAME a parameter's name (case-insensitive, with or without its explanation in
  // parentheses, spaces and punctuation optional) or id; VALUE a number within the parameter's
  // range or, for a choice, one of the labels the plug-in shows ("4x", "Linear", "On"), whole or
  // a unique beginning, in any case. Sets it through a flush. False with a one-line reason (close
  // names listed for an unknown one).
  bool set(const std::string& assignment, std::string& error);
  // Loads a state file through the plug-in's state extension. Failure with "cannot read FILE: why"
  // or "FILE is not a state of this plug-in"; usage when the file names no setting the plug-in
  // reads (settingsNamed), which its tolerant loader would take as the default setting.
  Status loadState(const std::string& path);
  // The factory presets as the module's preset discovery factory lists them, in its order. Presets
  // the plug-in reports as damaged are left out, their messages added to warnings. False with a
  // reason when the module offers no presets at all.
  bool presets(std::vector<Preset>& out, std::vector<std::string>& warnings, std::string& error) const;
  // The folder the plug-in's preset discovery declares for the user's own presets (it may not
  // exist yet); empty with a reason when it declares none.
  std::string userPresetFolder(std::string& error) const;
  // Loads the preset named name (in any case; spaces and punctuation optional; the factory's and
  // the user's) through the plug-in's "clap.preset-load", as a DAW does; loaded, when given, gets
  // its name as the plug-in lists it. A name that is a path (with a slash, or ending in .q3preset)
  // loads that preset file through the state extension, as a state file would. Status usage for an
  // unknown name, with close names listed; failure when the plug-in reports the load failed.
  Status loadPreset(const std::string& name, std::string* loaded = nullptr);
  // The state as the plug-in saves it; false with a reason when it refuses.
  bool stateText(std::string& text, std::string& error) const;
  // Written through a PendingFile; false with "cannot write FILE: why".
  bool saveState(const std::string& path, std::string& error) const;
  const clap_plugin_t* clap() const;
  // The module file it was loaded from.
  const std::string& modulePath() const { return modulePath_; }
  ~Plugin();

  // The current values of all parameters, indexed by id.
  std::vector<double> values() const;
  // "Name text" for each parameter (of those ids accepted by keep, all when empty) whose value
  // differs from from[id] (values() at some earlier moment), or from its default when from is
  // empty, joined by ", "; empty when none differs.
  std::string changes(const std::function<bool(clap_id)>& keep = {}, const std::vector<double>& from = {}) const;

  // Asks for one- or two-channel main ports (before activate). False when the plug-in cannot
  // configure its ports, or refuses.
  bool configureChannels(int channels);
  // Channels of the main output port as the plug-in reports them now.
  int outputChannels() const;
  bool activate(double rate, uint32_t maxFrames, std::string& error);
  // Reported latency in samples (while active).
  uint32_t latency() const;
  // One block through process(); false when the plug-in reports an error.
  bool process(testhost::AudioPort& in, testhost::AudioPort& out, uint32_t frames, int64_t steadyTime);
  // Stops processing and deactivates; harmless when not active.
  void deactivate();

 private:
  Plugin() = default;
  // The id a parameter name or id text stands for; false with a reason listing close names.
  bool findParam(const std::string& name, clap_id& id, std::string& error) const;
  // The value a text stands for at id: a number in range or one of a choice's labels.
  bool parseValue(clap_id id, const std::string& typed, double& value, std::string& error) const;
  const clap_plugin_params_t* params_ = nullptr;
  std::string modulePath_;
  std::unique_ptr<testhost::Module> module_;
  testhost::Host host_;
  std::unique_ptr<testhost::Instance> inst_;
  bool active_ = false;
  bool processing_ = false;
  testhost::InputEvents noEvents_;
  testhost::OutputEvents outEvents_;
};

// findModule, then load; the status says why neither worked (exit 1).
Status openPlugin(const std::string& pluginOption, std::unique_ptr<Plugin>& out);

// Settings in the order a render takes them: the state file or the factory preset (when given),
// each assignment, then the oversampling choice ("2x", "4x"; none when empty).
Status applySettings(Plugin& plugin, const std::string& stateFile, const std::vector<std::string>& sets,
                     const std::string& oversampling, const std::string& preset = {});

}  // namespace q3amp
