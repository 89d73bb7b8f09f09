// The engine of the command-line host: it loads the plug-in module through clap_entry and drives
// one instance exactly as a DAW does (parameters by name or id through the plug-in's own texts,
// state through streams, activate, start processing, blocks), so what it renders is what hosts get.
// Around it: reading and writing audio files through libsndfile, files that appear only when
// complete, the interrupt flag, the progress bar, and the response and netlist outputs that come
// from the amplifier model at the plug-in's setting.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/ir.h"
#include "host/testhost.h"

namespace q3amp {

// Exit codes of the program.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;        // a file that cannot be read or written, a failed load
inline constexpr int kExitUsage = 2;          // bad options: unknown parameter, bad value, OUT = IN
inline constexpr int kExitInterrupted = 130;  // SIGINT

// The outcome of one step: ok, or an exit code with a one-line message (no "q3amp: " prefix).
struct Status {
  int code = kExitOk;
  std::string message;
  bool ok() const { return code == kExitOk; }
  static Status failure(std::string m) { return {kExitFailure, std::move(m)}; }
  static Status usage(std::string m) { return {kExitUsage, std::move(m)}; }
};

// ---- interruption -------------------------------------------------------------------------------

// Takes SIGINT and SIGTERM on a thread of their own: the first one only raises a flag, which long
// loops poll to stop and clean up; a second one ends the program at once, by that signal, after
// removing the temporary files of the PendingFiles alive. Call before any other thread starts
// (the signals are blocked in the calling thread, whose mask new threads inherit).
void installInterruptHandler();
// Raised by either signal; usable as the abort flag of the model's builds.
const std::atomic<bool>& stopFlag();
bool interrupted();
// The status of an interrupted run: exit 130 after SIGINT, 143 after SIGTERM.
Status interruptedStatus();

// ---- the plug-in --------------------------------------------------------------------------------

// The module built beside the program (its build tree), which findModule prefers when no path is
// given; the program sets it once at start.
void setBuiltModule(const std::string& path);

// The plug-in file to load: path when given; else the module built beside the program, else
// ~/.clap/corvane-q500iii.clap. Empty when none exists (error says where it looked).
std::string findModule(const std::string& path, std::string& error);

// A factory preset as the plug-in's preset discovery lists it, and where a load finds it again.
struct Preset {
  std::string name;
  std::string about;     // its one line on what it is for
  std::string location;  // a file, or the folder holding it
  std::string key;       // the preset's key in that folder; empty for a file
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
  // False with "cannot read FILE: why" or "FILE is not a state of this plug-in".
  bool loadState(const std::string& path, std::string& error);
  // The factory presets as the module's preset discovery factory lists them, in its order. Presets
  // the plug-in reports as damaged are left out, their messages added to warnings. False with a
  // reason when the module offers no presets at all.
  bool presets(std::vector<Preset>& out, std::vector<std::string>& warnings, std::string& error) const;
  // Loads the factory preset named name (in any case; spaces and punctuation optional) through the
  // plug-in's "clap.preset-load", as a DAW does. Status usage for an unknown name, with close
  // names listed; failure when the plug-in reports the load failed.
  Status loadPreset(const std::string& name);
  // The state as the plug-in saves it; false with a reason when it refuses.
  bool stateText(std::string& text, std::string& error) const;
  // Written through a PendingFile; false with "cannot write FILE: why".
  bool saveState(const std::string& path, std::string& error) const;
  const clap_plugin_t* clap() const;
  ~Plugin();

  // The current values of all parameters, indexed by id.
  std::vector<double> values() const;
  // "Name text" for each parameter (of those ids accepted by keep, all when empty) whose value
  // differs from its default, joined by ", "; empty when none differs.
  std::string changes(const std::function<bool(clap_id)>& keep = {}) const;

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

// ---- files that appear complete or not at all ---------------------------------------------------

// A temporary file ".NAME.q3amp-XXXXXX" beside the target NAME; commit() flushes it to the disk and
// renames it onto the target. Until then the target is untouched, and the destructor (or a second
// interrupting signal) removes the temporary file.
class PendingFile {
 public:
  PendingFile() = default;
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  Status create(const std::string& target);
  // Writes text into the temporary file (after create).
  Status write(const std::string& text);
  const std::string& path() const { return temp_; }
  const std::string& target() const { return target_; }
  Status commit();

 private:
  std::string target_;
  std::string temp_;
};

// Writes text to target through a PendingFile.
Status writeTextFile(const std::string& target, const std::string& text);

// True when a and b name the same existing file (same device and inode).
bool sameFile(const std::string& a, const std::string& b);

// ---- rendering ----------------------------------------------------------------------------------

// Where the audio comes from: interleaved frames of `channels` (1 or 2) at `rate`.
struct Source {
  std::string name;  // for messages: "cannot read NAME"
  double rate = 48000.0;
  int channels = 1;
  int64_t frames = -1;  // total, -1 when unknown (no progress bar then)
  // Reads up to n frames into buf; the count read, 0 at the end, negative on a read error.
  std::function<int64_t(float* buf, int64_t n)> read;
  std::string error;  // why read failed, when it knows ("cannot read NAME: error")
};

// Where the rendered audio goes: interleaved frames with the source's channel count, lined up
// with the source unless the latency is kept. False with a reason stops the render.
using Sink = std::function<bool(const float* buf, int64_t n, std::string& error)>;

struct RenderOptions {
  int block = 256;            // frames per process call, 1..8192
  double tailSeconds = 0.0;   // silence rendered after the source
  bool keepLatency = false;   // no drop at the start, no extension at the end
  const Ir* ir = nullptr;     // convolved after the amplifier, per output channel
  bool progress = false;      // progress bar on stderr
};

// Activates the plug-in at the source's rate and renders the source through it into sink: the
// first `latency` output frames are dropped and as many frames of silence are fed at the end
// (unless keepLatency), then tailSeconds more of silence. The plug-in is deactivated afterwards.
Status render(Plugin& plugin, Source& source, const Sink& sink, const RenderOptions& options);

// Peak and RMS of a stream of samples, and how many reached full scale.
struct Levels {
  double peak = 0.0;
  double sumSquares = 0.0;
  int64_t samples = 0;
  int64_t fullScale = 0;  // |x| at or above the largest 24-bit code
  void add(const float* x, int64_t n);
  double peakDb() const;
  double rmsDb() const;
};

// `q3amp render`: IN through the plug-in into OUT.
struct FileJob {
  std::string in;
  std::string out;
  std::vector<std::string> sets;
  std::string state;
  std::string preset;  // a factory preset's name, loaded before the sets
  std::string saveState;
  std::string oversampling;
  int block = 256;
  double tailSeconds = 0.0;
  std::string ir;
  bool keepLatency = false;
  int channel = 0;  // 1-based; 0 when not chosen
  std::string plugin;
  bool quiet = false;
};
Status renderFile(const FileJob& job);

// `q3amp demo`: the synthesised bass line through the plug-in at the demo setting into a 24-bit
// mono WAV file, with what was rendered and the levels.
struct DemoJob {
  std::string out;
  std::string preset;  // a factory preset in place of the demo's own setting
  std::vector<std::string> sets;
  std::string ir;
  std::string plugin;
  bool quiet = false;
};
struct DemoReport {
  double seconds = 0.0;
  double rate = 0.0;
  std::string setting;  // the plug-in's texts of the parameters away from their defaults
  Levels in;
  Levels out;
  std::string path;  // absolute path of the written file
};
Status renderDemo(const DemoJob& job, DemoReport& report);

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
