// The command-line host's engine: the plug-in instance and its parameters, state, the render loop
// with latency compensation, audio files in and out, files written under a temporary name and
// renamed when complete, the progress bar, and the model-side outputs (response, netlist).
#include "cli/q3amp_render.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "cli/plot.h"
#include "cli/synth.h"
#include "model/amp.h"
#include "model/ftz.h"
#include "model/response.h"
#include "model/spice_export.h"

namespace q3amp {

namespace {

// ---- small text helpers -------------------------------------------------------------------------

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return {};
  const size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// Letters and digits only, lower case: "EQ 1: Level" and "eq1level" compare equal.
std::string folded(const std::string& s) {
  std::string out;
  for (char c : s)
    if (std::isalnum(static_cast<unsigned char>(c))) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A name without its trailing explanation: "Oversampling (distortion)" -> "Oversampling".
std::string shortName(const std::string& s) {
  const size_t p = s.find(" (");
  return p == std::string::npos || s.back() != ')' ? s : s.substr(0, p);
}

size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// "a", "a or b", "a, b or c".
std::string orList(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? " or " : ", ";
    out += items[i];
  }
  return out;
}

// A whole text as a finite number, in the C notation whatever the locale ("+2", "-1.5", "1e3").
bool parseNumber(const std::string& text, double& out) {
  const char* b = text.data();
  const char* e = b + text.size();
  const bool plus = b != e && *b == '+';
  if (plus) ++b;
  if (b == e || *b == '+' || (plus && *b == '-')) return false;
  const auto r = std::from_chars(b, e, out, std::chars_format::general);
  return r.ec == std::errc() && r.ptr == e && std::isfinite(out);
}

std::string formatG(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

std::string extensionOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return lower(path.substr(dot + 1));
}

// Replaces every occurrence of from in text (a temporary name in a library's message by the name
// the user gave).
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  for (size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size()))
    text.replace(p, from.size(), to);
  return text;
}

bool readWholeFile(const std::string& path, size_t limit, std::string& data, std::string& error) {
  struct stat st{};
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    error = "cannot read " + path + ": " + std::strerror(EISDIR);
    return false;
  }
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  char chunk[4096];
  while (f.read(chunk, sizeof chunk) || f.gcount() > 0) {
    data.append(chunk, static_cast<size_t>(f.gcount()));
    if (data.size() > limit) return true;  // the caller judges what it got
  }
  if (f.bad()) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// ---- interruption -------------------------------------------------------------------------------

std::atomic<bool> g_stop{false};
std::atomic<bool> g_terminated{false};

// The temporary files of the PendingFiles alive, which a second signal removes before it ends the
// program. A PendingFile creates, renames and removes its file under the lock, so the list and the
// folder agree whenever the signal thread holds it.
std::mutex g_pendingLock;
std::vector<std::string> g_pending;

// The thread the two signals are delivered to (every other thread blocks them). The first one
// raises the flag that long loops poll; a second one does not wait for the current phase to poll
// it (resampling a long response, warming up the circuit): it removes the temporary files, then
// ends the program by that signal, as an unhandled one would.
void watchSignals(sigset_t signals) {
  for (;;) {
    int sig = 0;
    if (sigwait(&signals, &sig) != 0) continue;
    if (!g_stop.load()) {
      if (sig == SIGTERM) g_terminated.store(true);
      g_stop.store(true);
      continue;
    }
    std::lock_guard<std::mutex> lock(g_pendingLock);
    for (const std::string& path : g_pending) unlink(path.c_str());
    std::signal(sig, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    raise(sig);
    _exit(128 + sig);  // not reached: the signal ends the process
  }
}

std::string g_builtModule;

}  // namespace

void installInterruptHandler() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked here before any other thread exists, so every thread (the plug-in's too) inherits the
  // mask, and the signals wait for the one thread that takes them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread(watchSignals, signals).detach();
}

const std::atomic<bool>& stopFlag() { return g_stop; }
bool interrupted() { return g_stop.load(); }
Status interruptedStatus() {
  return g_terminated.load() ? Status{128 + SIGTERM, "terminated"} : Status{kExitInterrupted, "interrupted"};
}

// ---- the plug-in --------------------------------------------------------------------------------

void setBuiltModule(const std::string& path) { g_builtModule = path; }

std::string findModule(const std::string& path, std::string& error) {
  auto usable = [](const std::string& p) {
    struct stat st{};
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  // dlopen searches the library path for a bare name; a path makes it take this very file.
  auto absolute = [](const std::string& p) {
    char* real = realpath(p.c_str(), nullptr);
    std::string out = real ? real : p;
    std::free(real);
    return out;
  };
  if (!path.empty()) {
    if (usable(path)) return absolute(path);
    error = "plug-in not found: " + path;
    return {};
  }
  if (!g_builtModule.empty() && usable(g_builtModule)) return g_builtModule;
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  }
  const std::string installed = home + "/.clap/corvane-q500iii.clap";
  if (!home.empty() && usable(installed)) return installed;
  error = "plug-in not found: neither " + (g_builtModule.empty() ? std::string() : g_builtModule + " nor ") +
          installed + " exists; name it with --plugin PATH";
  return {};
}

std::unique_ptr<Plugin> Plugin::load(const std::string& modulePath, std::string& error) {
  std::unique_ptr<Plugin> p(new Plugin);
  p->host_.offerPresetLoad = true;
  p->module_ = testhost::Module::load(modulePath, error);
  if (!p->module_) return nullptr;
  p->inst_ = testhost::Instance::create(*p->module_, p->host_);
  if (!p->inst_) {
    error = modulePath + " offers no plug-in this host can create";
    return nullptr;
  }
  p->params_ = p->inst_->ext<clap_plugin_params_t>(CLAP_EXT_PARAMS);
  const bool complete = p->params_ && p->inst_->ext<clap_plugin_state_t>(CLAP_EXT_STATE) &&
                        p->inst_->ext<clap_plugin_audio_ports_t>(CLAP_EXT_AUDIO_PORTS) && p->count() > 0;
  if (!complete) {
    error = modulePath + " is not the Q500-III plug-in: it lacks parameters, state or audio ports";
    return nullptr;
  }
  // A file renders with no deadline, as a DAW's bounce does, and the plug-in is told so: it may
  // then spend more time per block. One without the mode, or refusing it, renders as it does live.
  p->inst_->setRenderMode(CLAP_RENDER_OFFLINE);
  return p;
}

Plugin::~Plugin() { deactivate(); }

const clap_plugin_t* Plugin::clap() const { return inst_->plugin(); }

int Plugin::count() const { return static_cast<int>(params_->count(clap())); }

bool Plugin::info(int index, clap_param_info_t& out) const {
  return index >= 0 && params_->get_info(clap(), static_cast<uint32_t>(index), &out);
}

double Plugin::value(clap_id id) const {
  double v = 0.0;
  return params_->get_value(clap(), id, &v) ? v : 0.0;
}

std::string Plugin::text(clap_id id, double value) const {
  char buf[256] = {};
  if (params_->value_to_text && params_->value_to_text(clap(), id, value, buf, sizeof buf)) return buf;
  return formatG(value);
}

std::vector<double> Plugin::values() const {
  std::vector<double> v(static_cast<size_t>(count()));
  for (size_t id = 0; id < v.size(); ++id) v[id] = value(static_cast<clap_id>(id));
  return v;
}

std::string Plugin::changes(const std::function<bool(clap_id)>& keep) const {
  std::string out;
  for (int i = 0; i < count(); ++i) {
    clap_param_info_t pi{};
    if (!info(i, pi) || (keep && !keep(pi.id))) continue;
    const double v = value(pi.id);
    if (v == pi.default_value) continue;
    if (!out.empty()) out += ", ";
    out += std::string(pi.name) + " " + text(pi.id, v);
  }
  return out;
}

namespace {

// Up to three of names close to what was typed: those containing it (or contained in it, without
// their explanation), then the nearest by edits; quoted, for "did you mean ...?".
std::vector<std::string> closeNames(const std::string& want, const std::vector<std::string>& names) {
  const std::string wl = lower(want), wf = folded(want);
  struct Near {
    int rank;
    size_t distance;
    size_t index;
  };
  std::vector<Near> near;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& full = names[i];
    const std::string fl = lower(full), bl = lower(shortName(full));
    const bool contains = !wl.empty() && (fl.find(wl) != std::string::npos || wl.find(bl) != std::string::npos ||
                                          (!wf.empty() && folded(full).find(wf) != std::string::npos));
    const size_t d = std::min(editDistance(wl, fl), editDistance(wl, bl));
    if (contains)
      near.push_back({0, d, i});
    else if (d <= std::max<size_t>(2, wl.size() / 3))
      near.push_back({1, d, i});
  }
  std::sort(near.begin(), near.end(), [](const Near& a, const Near& b) {
    return a.rank != b.rank ? a.rank < b.rank : a.distance != b.distance ? a.distance < b.distance : a.index < b.index;
  });
  if (near.size() > 3) near.resize(3);
  std::vector<std::string> out;
  for (const Near& x : near) out.push_back(quoted(names[x.index]));
  return out;
}

}  // namespace

bool Plugin::findParam(const std::string& name, clap_id& id, std::string& error) const {
  const std::string want = trim(name);
  const int n = count();
  if (!want.empty() && std::all_of(want.begin(), want.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    const long k = want.size() < 6 ? std::strtol(want.c_str(), nullptr, 10) : LONG_MAX;
    clap_param_info_t pi{};
    if (k < n && info(static_cast<int>(k), pi)) {
      id = pi.id;
      return true;
    }
    error = "unknown parameter " + quoted(want) + "; ids run from 0 to " + std::to_string(n - 1);
    return false;
  }
  // The exact name first, then the name without its explanation, then letters and digits only.
  const std::string wl = lower(want), wf = folded(want);
  for (int pass = 0; pass < 3; ++pass) {
    for (int i = 0; i < n; ++i) {
      clap_param_info_t pi{};
      if (!info(i, pi)) continue;
      const std::string full = pi.name, brief = shortName(full);
      const bool hit = pass == 0   ? wl == lower(full)
                       : pass == 1 ? wl == lower(brief)
                                   : !wf.empty() && (wf == folded(full) || wf == folded(brief));
      if (hit) {
        id = pi.id;
        return true;
      }
    }
  }
  std::vector<std::string> all;
  for (int i = 0; i < n; ++i) {
    clap_param_info_t pi{};
    if (info(i, pi)) all.push_back(pi.name);
  }
  const std::vector<std::string> names = closeNames(want, all);
  error = "unknown parameter " + quoted(want) +
          (names.empty() ? std::string("; q3amp params lists them") : "; did you mean " + orList(names) + "?");
  return false;
}

bool Plugin::parseValue(clap_id id, const std::string& typed, double& value, std::string& error) const {
  clap_param_info_t pi{};
  for (int i = 0; i < count(); ++i)
    if (info(i, pi) && pi.id == id) break;
  const std::string t = trim(typed);
  if (parseNumber(t, value)) {
    if (value < pi.min_value || value > pi.max_value) {
      error = std::string(pi.name) + " runs from " + formatG(pi.min_value) + " to " + formatG(pi.max_value) +
              ", not " + t;
      return false;
    }
    return true;
  }
  // A choice takes its labels as the plug-in shows them: the whole label or a unique beginning,
  // in any case ("4x", "linear", "On", "Log 10").
  std::vector<std::string> labels;
  std::vector<double> at;
  if (pi.flags & (CLAP_PARAM_IS_STEPPED | CLAP_PARAM_IS_ENUM)) {
    for (double v = std::ceil(pi.min_value); v <= pi.max_value && labels.size() < 64; v += 1.0) {
      labels.push_back(text(id, v));
      at.push_back(v);
    }
  }
  const std::string tl = lower(t);
  std::vector<size_t> starts;
  for (size_t k = 0; k < labels.size() && !tl.empty(); ++k) {
    if (lower(labels[k]) == tl) {
      value = at[k];
      return true;
    }
    if (lower(labels[k]).rfind(tl, 0) == 0) starts.push_back(k);
  }
  if (starts.size() == 1) {
    value = at[starts[0]];
    return true;
  }
  std::vector<std::string> shown;
  for (const std::string& l : labels) shown.push_back(quoted(l));
  if (starts.size() > 1) {
    std::vector<std::string> which;
    for (size_t k : starts) which.push_back(quoted(labels[k]));
    error = quoted(t) + " could be " + orList(which) + " for " + pi.name;
  } else if (labels.empty()) {
    error = quoted(t) + " is neither a number nor a label of " + pi.name + " (a number from " +
            formatG(pi.min_value) + " to " + formatG(pi.max_value) + ")";
  } else {
    error = quoted(t) + " is neither a number nor a label of " + pi.name + " (" + orList(shown) + ")";
  }
  return false;
}

bool Plugin::set(const std::string& assignment, std::string& error) {
  const size_t eq = assignment.find('=');
  if (eq == std::string::npos || trim(assignment.substr(0, eq)).empty()) {
    error = "--set takes NAME=VALUE, not " + quoted(assignment);
    return false;
  }
  clap_id id = 0;
  double v = 0.0;
  if (!findParam(assignment.substr(0, eq), id, error) || !parseValue(id, assignment.substr(eq + 1), v, error))
    return false;
  // The plug-in takes values outside processing through a flush, as a host delivers an edit.
  testhost::InputEvents in;
  testhost::OutputEvents out;
  in.paramValue(id, v);
  params_->flush(clap(), in.list(), out.list());
  return true;
}

bool Plugin::loadState(const std::string& path, std::string& error) {
  // A state is a short text of "key=value" lines; anything far larger, anything with a NUL byte
  // or without a single such line (an audio file given by mistake, say) is not one, though the
  // plug-in's tolerant loader would take it as "all defaults".
  constexpr size_t kLimit = 1 << 20;
  std::string data;
  if (!readWholeFile(path, kLimit, data, error)) return false;
  const std::string notState = path + " is not a state of this plug-in";
  bool keyed = false;
  std::istringstream lines(data);
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    const std::string key = trim(line.substr(0, eq == std::string::npos ? 0 : eq));
    keyed = keyed || (eq != std::string::npos && !key.empty() &&
                      std::all_of(key.begin(), key.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }));
  }
  if (data.size() > kLimit || data.find('\0') != std::string::npos || !keyed) {
    error = notState;
    return false;
  }
  const auto* state = inst_->ext<clap_plugin_state_t>(CLAP_EXT_STATE);
  testhost::IStream stream(data);
  if (!state->load(clap(), stream.stream())) {
    error = notState;
    return false;
  }
  return true;
}

bool Plugin::presets(std::vector<Preset>& out, std::vector<std::string>& warnings, std::string& error) const {
  testhost::PresetIndexer indexer;
  auto provider = testhost::PresetProvider::create(*module_, indexer, error);
  if (!provider) return false;
  out.clear();
  for (const auto& where : indexer.locations) {
    if (where.kind != CLAP_PRESET_DISCOVERY_LOCATION_FILE) continue;
    testhost::PresetReceiver receiver;
    provider->metadata(where.kind, where.location.c_str(), receiver);
    for (const auto& e : receiver.errors) warnings.push_back(e.message);
    for (const auto& p : receiver.presets)
      out.push_back({p.name, p.description, where.location, p.key == "(null)" ? std::string() : p.key});
  }
  return true;
}

Status Plugin::loadPreset(const std::string& name) {
  std::vector<Preset> all;
  std::vector<std::string> warnings;
  std::string error;
  if (!presets(all, warnings, error)) return Status::failure(error);
  // The exact name in any case first, then letters and digits only.
  const Preset* hit = nullptr;
  for (int pass = 0; pass < 2 && !hit; ++pass)
    for (const Preset& p : all)
      if (pass == 0 ? lower(p.name) == lower(trim(name)) : !folded(name).empty() && folded(p.name) == folded(name)) {
        hit = &p;
        break;
      }
  if (!hit) {
    std::vector<std::string> names;
    for (const Preset& p : all) names.push_back(p.name);
    const std::vector<std::string> close = closeNames(trim(name), names);
    return Status::usage("unknown preset " + quoted(trim(name)) +
                         (close.empty() ? std::string("; q3amp presets lists them") : "; did you mean " + orList(close) + "?"));
  }
  const auto* load = inst_->ext<clap_plugin_preset_load_t>(CLAP_EXT_PRESET_LOAD);
  if (!load) load = inst_->ext<clap_plugin_preset_load_t>(CLAP_EXT_PRESET_LOAD_COMPAT);
  if (!load) return Status::failure("the plug-in loads no presets");
  host_.presetLoads.clear();
  const bool ok = load->from_location(clap(), CLAP_PRESET_DISCOVERY_LOCATION_FILE, hit->location.c_str(),
                                      hit->key.empty() ? nullptr : hit->key.c_str());
  const bool loaded = !host_.presetLoads.empty() && host_.presetLoads.back().loaded;
  if (!ok || !loaded) {
    const std::string why = !host_.presetLoads.empty() && !host_.presetLoads.back().message.empty()
                                ? host_.presetLoads.back().message
                                : std::string("the plug-in gave no reason");
    return Status::failure("cannot load the preset " + quoted(hit->name) + ": " + why);
  }
  return {};
}

bool Plugin::stateText(std::string& text, std::string& error) const {
  const auto* state = inst_->ext<clap_plugin_state_t>(CLAP_EXT_STATE);
  testhost::OStream stream;
  if (!state->save(clap(), stream.stream())) {
    error = "the plug-in could not save its state";
    return false;
  }
  text = std::move(stream.data);
  return true;
}

bool Plugin::saveState(const std::string& path, std::string& error) const {
  std::string text;
  if (!stateText(text, error)) return false;
  const Status s = writeTextFile(path, text);
  error = s.message;
  return s.ok();
}

bool Plugin::configureChannels(int channels) {
  const auto* cap = inst_->ext<clap_plugin_configurable_audio_ports_t>(CLAP_EXT_CONFIGURABLE_AUDIO_PORTS);
  if (!cap) cap = inst_->ext<clap_plugin_configurable_audio_ports_t>(CLAP_EXT_CONFIGURABLE_AUDIO_PORTS_COMPAT);
  if (!cap || active_) return false;
  const char* type = channels == 1 ? CLAP_PORT_MONO : CLAP_PORT_STEREO;
  const clap_audio_port_configuration_request_t requests[2] = {
      {true, 0, static_cast<uint32_t>(channels), type, nullptr},
      {false, 0, static_cast<uint32_t>(channels), type, nullptr},
  };
  if (!cap->can_apply_configuration(clap(), requests, 2) || !cap->apply_configuration(clap(), requests, 2))
    return false;
  return outputChannels() == channels;
}

int Plugin::outputChannels() const {
  const auto* ports = inst_->ext<clap_plugin_audio_ports_t>(CLAP_EXT_AUDIO_PORTS);
  clap_audio_port_info_t pi{};
  if (!ports || ports->count(clap(), false) == 0 || !ports->get(clap(), 0, false, &pi)) return 0;
  return static_cast<int>(pi.channel_count);
}

bool Plugin::activate(double rate, uint32_t maxFrames, std::string& error) {
  if (active_) deactivate();
  if (!clap()->activate(clap(), rate, 1, maxFrames)) {
    error = "the plug-in refused to start at " + formatG(rate) + " Hz";
    return false;
  }
  active_ = true;
  if (!clap()->start_processing(clap())) {
    error = "the plug-in refused to start processing";
    deactivate();
    return false;
  }
  processing_ = true;
  return true;
}

uint32_t Plugin::latency() const {
  const auto* lat = inst_->ext<clap_plugin_latency_t>(CLAP_EXT_LATENCY);
  return lat ? lat->get(clap()) : 0;
}

bool Plugin::process(testhost::AudioPort& in, testhost::AudioPort& out, uint32_t frames, int64_t steadyTime) {
  clap_process_t pr{};
  pr.steady_time = steadyTime;
  pr.frames_count = frames;
  pr.transport = nullptr;
  pr.audio_inputs = &in.buffer;
  pr.audio_outputs = &out.buffer;
  pr.audio_inputs_count = 1;
  pr.audio_outputs_count = 1;
  pr.in_events = noEvents_.list();
  pr.out_events = outEvents_.list();
  return clap()->process(clap(), &pr) != CLAP_PROCESS_ERROR;
}

void Plugin::deactivate() {
  if (processing_) clap()->stop_processing(clap());
  processing_ = false;
  if (active_) clap()->deactivate(clap());
  active_ = false;
}

Status openPlugin(const std::string& pluginOption, std::unique_ptr<Plugin>& out) {
  std::string error;
  const std::string path = findModule(pluginOption, error);
  if (path.empty()) return Status::failure(error);
  out = Plugin::load(path, error);
  if (!out) return Status::failure(error);
  return {};
}

Status applySettings(Plugin& plugin, const std::string& stateFile, const std::vector<std::string>& sets,
                     const std::string& oversampling, const std::string& preset) {
  std::string error;
  if (!stateFile.empty() && !plugin.loadState(stateFile, error)) return Status::failure(error);
  if (!preset.empty())
    if (Status s = plugin.loadPreset(preset); !s.ok()) return s;
  for (const std::string& s : sets)
    if (!plugin.set(s, error)) return Status::usage(error);
  if (!oversampling.empty() && !plugin.set("Oversampling (distortion)=" + oversampling, error))
    return Status::usage(error);
  return {};
}

// ---- files that appear complete or not at all ---------------------------------------------------

namespace {

// Drops path from the list a second signal removes (under g_pendingLock).
void forgetPending(const std::string& path) {
  const auto it = std::find(g_pending.begin(), g_pending.end(), path);
  if (it != g_pending.end()) g_pending.erase(it);
}

}  // namespace

PendingFile::~PendingFile() {
  if (temp_.empty()) return;
  std::lock_guard<std::mutex> lock(g_pendingLock);
  unlink(temp_.c_str());
  forgetPending(temp_);
}

Status PendingFile::create(const std::string& target) {
  target_ = target;
  if (target.empty()) return Status::failure("cannot write a file without a name");
  const size_t slash = target.find_last_of('/');
  const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string pattern = dir + "." + name + ".q3amp-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  int fd = -1;
  {
    std::lock_guard<std::mutex> lock(g_pendingLock);
    g_pending.reserve(g_pending.size() + 1);  // no throw between the file and its entry
    fd = mkstemp(buf.data());
    if (fd >= 0) g_pending.emplace_back(buf.data());
  }
  if (fd < 0) return Status::failure("cannot write " + target + ": " + std::strerror(errno));
  temp_ = buf.data();
  // mkstemp makes the file private; the finished file gets the permissions any new file gets.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  close(fd);
  return {};
}

Status PendingFile::commit() {
  if (temp_.empty()) return Status::failure("cannot write " + target_ + ": nothing was written");
  // The contents reach the disk before the name does: after a crash or a power cut the target is
  // the old file or the complete new one, never a new name over missing data.
  const int fd = ::open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::failure("cannot write " + target_ + ": " + std::strerror(errno));
  const bool synced = fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  if (!synced) return Status::failure("cannot write " + target_ + ": " + std::strerror(err));
  std::lock_guard<std::mutex> lock(g_pendingLock);
  if (rename(temp_.c_str(), target_.c_str()) != 0) return Status::failure("cannot write " + target_ + ": " + std::strerror(errno));
  forgetPending(temp_);
  temp_.clear();
  return {};
}

Status PendingFile::write(const std::string& text) {
  FILE* f = std::fopen(temp_.c_str(), "wb");
  if (!f) return Status::failure("cannot write " + target_ + ": " + std::strerror(errno));
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  const int err = errno;
  if (std::fclose(f) != 0 || !written)
    return Status::failure("cannot write " + target_ + ": " + std::strerror(written ? errno : err));
  return {};
}

Status writeTextFile(const std::string& target, const std::string& text) {
  PendingFile file;
  if (Status s = file.create(target); !s.ok()) return s;
  if (Status s = file.write(text); !s.ok()) return s;
  return file.commit();
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa{}, sb{};
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// ---- levels and progress ------------------------------------------------------------------------

void Levels::add(const float* x, int64_t n) {
  constexpr double kFullScale = 8388607.0 / 8388608.0;
  for (int64_t k = 0; k < n; ++k) {
    const double a = std::fabs(static_cast<double>(x[k]));
    peak = std::max(peak, a);
    sumSquares += a * a;
    fullScale += a >= kFullScale;
  }
  samples += n;
}

double Levels::peakDb() const { return 20.0 * std::log10(std::max(peak, 1e-12)); }
double Levels::rmsDb() const {
  const double rms = samples > 0 ? std::sqrt(sumSquares / double(samples)) : 0.0;
  return 20.0 * std::log10(std::max(rms, 1e-12));
}

namespace {

// "[#########...........]  42 %  21.3x real time  0:03 left" on stderr, for renders that take more
// than about a second, at most ten times a second; a final newline once shown.
class Progress {
 public:
  Progress(bool enabled, double rate, int64_t total) : enabled_(enabled && total > 0), rate_(rate), total_(total) {}
  ~Progress() {
    if (shown_) std::fputc('\n', stderr);
  }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void update(int64_t done) {
    if (!enabled_) return;
    const double elapsed = seconds(Clock::now() - start_);
    const double fraction = std::min(1.0, double(done) / double(total_));
    if (!shown_) {
      // Shown once the whole render looks like taking more than about a second.
      if (elapsed < 0.3 || fraction <= 0.0 || elapsed / fraction < 1.0 || fraction >= 1.0) return;
      shown_ = true;
    } else if (done < total_ && seconds(Clock::now() - last_) < 0.1) {
      return;
    }
    last_ = Clock::now();
    constexpr int kWidth = 30;
    const int filled = static_cast<int>(fraction * kWidth);
    const double speed = elapsed > 0.0 ? double(done) / rate_ / elapsed : 0.0;
    const double left = speed > 0.0 ? double(total_ - done) / rate_ / speed : 0.0;
    const long s = std::lround(left);
    std::fprintf(stderr, "\r[%s%s] %3d %%  %.1fx real time  %ld:%02ld left  ", std::string(filled, '#').c_str(),
                 std::string(kWidth - filled, '.').c_str(), static_cast<int>(fraction * 100.0), speed, s / 60, s % 60);
    std::fflush(stderr);
  }

 private:
  using Clock = std::chrono::steady_clock;
  static double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
  bool enabled_;
  bool shown_ = false;
  double rate_;
  int64_t total_;
  Clock::time_point start_ = Clock::now();
  Clock::time_point last_ = start_;
};

}  // namespace

// ---- rendering ----------------------------------------------------------------------------------

Status render(Plugin& plugin, Source& source, const Sink& sink, const RenderOptions& options) {
  const int channels = source.channels;
  const uint32_t block = static_cast<uint32_t>(std::clamp(options.block, 1, 8192));
  // A mono source runs the plug-in mono when it can be configured so; else it gets L = R and its
  // first output channel is kept.
  const uint32_t portChannels = channels == 1 && plugin.configureChannels(1) ? 1 : 2;
  if (portChannels == 2) plugin.configureChannels(2);

  std::string error;
  if (!plugin.activate(source.rate, block, error)) return Status::failure(error);
  struct Stop {
    Plugin& p;
    ~Stop() { p.deactivate(); }
  } stop{plugin};
  if (interrupted()) return interruptedStatus();

  const int64_t latency = options.keepLatency ? 0 : plugin.latency();
  int64_t toDrop = latency;
  int64_t silenceLeft = latency + std::llround(std::max(0.0, options.tailSeconds) * source.rate);
  Progress progress(options.progress, source.rate, source.frames >= 0 ? source.frames + silenceLeft : -1);

  std::vector<std::unique_ptr<Convolver>> cabinets;
  if (options.ir)
    for (int c = 0; c < channels; ++c)
      cabinets.push_back(std::make_unique<Convolver>(options.ir->taps[std::min<size_t>(c, options.ir->taps.size() - 1)]));

  testhost::AudioPort in(portChannels, block), out(portChannels, block);
  std::vector<float> inFrames(size_t{block} * channels), outFrames(size_t{block} * channels);
  bool sourceDone = false;
  int64_t done = 0;
  for (;;) {
    if (interrupted()) return interruptedStatus();
    int64_t n = 0;
    while (!sourceDone && n < block) {
      const int64_t got = source.read(inFrames.data() + n * channels, block - n);
      if (got < 0) return Status::failure("cannot read " + source.name + (source.error.empty() ? "" : ": " + source.error));
      if (got == 0) sourceDone = true;
      n += got;
    }
    const int64_t silent = std::min<int64_t>(block - n, silenceLeft);
    std::fill(inFrames.begin() + n * channels, inFrames.begin() + (n + silent) * channels, 0.0f);
    silenceLeft -= silent;
    n += silent;
    if (n == 0) break;

    for (uint32_t c = 0; c < portChannels; ++c) {
      const int from = std::min<int>(static_cast<int>(c), channels - 1);
      float* dst = in.f32[c].data();
      for (int64_t k = 0; k < n; ++k) dst[k] = inFrames[k * channels + from];
    }
    if (!plugin.process(in, out, static_cast<uint32_t>(n), done)) return Status::failure("the plug-in failed to process audio");
    for (int c = 0; c < channels; ++c) {
      float* y = out.f32[c].data();
      if (!cabinets.empty()) cabinets[c]->process(y, y, static_cast<int>(n));
      for (int64_t k = 0; k < n; ++k) outFrames[k * channels + c] = y[k];
    }
    const int64_t drop = std::min(toDrop, n);
    toDrop -= drop;
    if (n > drop && !sink(outFrames.data() + drop * channels, n - drop, error)) return Status::failure(error);
    done += n;
    progress.update(done);
  }
  return {};
}

namespace {

// ---- audio files --------------------------------------------------------------------------------

struct SndCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};
using SndFile = std::unique_ptr<SNDFILE, SndCloser>;

// The container an output name asks for; 0 when its extension names none.
int containerFor(const std::string& path) {
  static const struct {
    const char* ext;
    int format;
  } table[] = {{"wav", SF_FORMAT_WAV},  {"flac", SF_FORMAT_FLAC}, {"ogg", SF_FORMAT_OGG}, {"oga", SF_FORMAT_OGG},
               {"aiff", SF_FORMAT_AIFF}, {"aif", SF_FORMAT_AIFF}, {"caf", SF_FORMAT_CAF}, {"w64", SF_FORMAT_W64},
               {"au", SF_FORMAT_AU},    {"snd", SF_FORMAT_AU}};
  const std::string ext = extensionOf(path);
  for (const auto& e : table)
    if (ext == e.ext) return e.format;
  return 0;
}

// The format OUT is written in: IN's, unless OUT's extension names another container; then IN's
// sample encoding where that container takes it, else 24-bit PCM (Vorbis for Ogg). 0 if none fits.
int outputFormat(int inFormat, const std::string& out, int channels, int rate) {
  auto fits = [&](int format) {
    SF_INFO i{};
    i.samplerate = rate;
    i.channels = channels;
    i.format = format;
    return sf_format_check(&i) != 0;
  };
  const int inContainer = inFormat & SF_FORMAT_TYPEMASK;
  const int inSubtype = inFormat & SF_FORMAT_SUBMASK;
  int container = containerFor(out);
  if (container == 0 || container == inContainer) {
    container = inContainer;
    if (fits(inFormat)) return inFormat;
  }
  for (int subtype : {inSubtype, int(SF_FORMAT_PCM_24), int(SF_FORMAT_VORBIS), int(SF_FORMAT_PCM_16), int(SF_FORMAT_FLOAT)})
    if (fits(container | subtype)) return container | subtype;
  return 0;
}

// libsndfile's last error on f (on the last sf_open when null) as the end of a message: without
// the "Error : " some of its texts begin with and the final full stop.
std::string sndfileReason(SNDFILE* f) {
  std::string why = sf_strerror(f);
  if (why.rfind("Error : ", 0) == 0) why.erase(0, 8);
  while (!why.empty() && (why.back() == '.' || why.back() == ' ')) why.pop_back();
  return why;
}

// Why libsndfile could not open path: the system's reason when there is one (no such file, no
// permission), else libsndfile's ("Format not recognised").
std::string whyUnreadable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return std::strerror(errno);
  struct stat st{};
  const bool dir = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  ::close(fd);
  if (dir) return std::strerror(EISDIR);
  return sndfileReason(nullptr);
}

// Ogg streams carry a serial number that libsndfile draws from the clock. The same render must
// give the same bytes, so every page of a finished Ogg file gets one fixed serial and its
// checksum again.
bool fixOggSerial(const std::string& path) {
  constexpr uint32_t kSerial = 0x51335033;
  std::string data, error;
  if (!readWholeFile(path, SIZE_MAX, data, error)) return false;
  auto crc = [](const unsigned char* p, size_t n) {
    static uint32_t table[256];
    if (table[1] == 0)
      for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i << 24;
        for (int k = 0; k < 8; ++k) r = r & 0x80000000u ? (r << 1) ^ 0x04c11db7u : r << 1;
        table[i] = r;
      }
    uint32_t c = 0;
    for (size_t i = 0; i < n; ++i) c = (c << 8) ^ table[((c >> 24) ^ p[i]) & 0xff];
    return c;
  };
  auto* bytes = reinterpret_cast<unsigned char*>(data.data());
  size_t at = 0;
  while (at + 27 <= data.size() && data.compare(at, 4, "OggS") == 0) {
    const size_t segments = bytes[at + 26];
    if (at + 27 + segments > data.size()) return false;
    size_t body = 0;
    for (size_t k = 0; k < segments; ++k) body += bytes[at + 27 + k];
    const size_t size = 27 + segments + body;
    if (at + size > data.size()) return false;
    for (int k = 0; k < 4; ++k) bytes[at + 14 + k] = static_cast<unsigned char>(kSerial >> (8 * k));
    std::memset(bytes + at + 22, 0, 4);
    const uint32_t c = crc(bytes + at, size);
    for (int k = 0; k < 4; ++k) bytes[at + 22 + k] = static_cast<unsigned char>(c >> (8 * k));
    at += size;
  }
  if (at != data.size()) return false;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool written = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  return std::fclose(f) == 0 && written;
}

// An audio file being written into a PendingFile.
class SoundOut {
 public:
  Status open(const PendingFile& file, int format, int channels, int rate) {
    name_ = file.target();
    path_ = file.path();
    ogg_ = (format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG;
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    f_.reset(sf_open(file.path().c_str(), SFM_WRITE, &info));
    if (!f_) return Status::failure("cannot write " + name_ + ": " + sf_strerror(nullptr));
    // Same input, same bytes: no PEAK chunk (it carries a time stamp); and samples beyond full
    // scale clip instead of wrapping around in integer formats.
    sf_command(f_.get(), SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    sf_command(f_.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
    return {};
  }
  bool write(const float* buf, int64_t n, std::string& error) {
    if (sf_writef_float(f_.get(), buf, n) != n) {
      error = "cannot write " + name_ + ": " + sf_strerror(f_.get());
      return false;
    }
    return true;
  }
  Status close() {
    SNDFILE* f = f_.release();
    if (f && sf_close(f) != 0) return Status::failure("cannot write " + name_ + ": " + sf_strerror(nullptr));
    if (ogg_ && !fixOggSerial(path_)) return Status::failure("cannot write " + name_ + ": " + std::strerror(errno ? errno : EIO));
    return {};
  }

 private:
  SndFile f_;
  std::string name_;
  std::string path_;
  bool ogg_ = false;
};

std::string absolutePath(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  std::string out = real ? real : path;
  std::free(real);
  return out;
}

Status checkOutput(const std::string& out, const std::string& in, const std::string& ir) {
  if (out == in || sameFile(out, in)) return Status::usage(out + " is the input file; choose another OUT");
  if (!ir.empty() && (out == ir || sameFile(out, ir))) return Status::usage(out + " is the impulse response; choose another OUT");
  return {};
}

Status loadCabinet(const std::string& path, double rate, int outputs, Ir& ir) {
  if (const int fd = ::open(path.c_str(), O_RDONLY); fd < 0)
    return Status::failure("cannot read IR " + path + ": " + std::strerror(errno));
  else
    ::close(fd);
  std::string error;
  if (!loadIr(path, rate, outputs, ir, error)) return Status::failure(error);
  return {};
}

}  // namespace

Status renderFile(const FileJob& job) {
  if (Status s = checkOutput(job.out, job.in, job.ir); !s.ok()) return s;
  if (!job.saveState.empty() && (job.saveState == job.in || sameFile(job.saveState, job.in)))
    return Status::usage(job.saveState + " is the input file; choose another state file");
  if (!job.saveState.empty() && (job.saveState == job.out || sameFile(job.saveState, job.out)))
    return Status::usage(job.saveState + " is OUT as well; choose another state file");

  SF_INFO info{};
  SndFile in(sf_open(job.in.c_str(), SFM_READ, &info));
  if (!in) return Status::failure("cannot read " + job.in + ": " + whyUnreadable(job.in));
  if (info.channels > 2 && job.channel == 0)
    return Status::usage(job.in + " has " + std::to_string(info.channels) + " channels; pick one with --channel N");
  if (job.channel > info.channels)
    return Status::usage(job.in + " has " + std::to_string(info.channels) + " channel" + (info.channels == 1 ? "" : "s") +
                         "; there is no channel " + std::to_string(job.channel));
  const int channels = job.channel > 0 ? 1 : info.channels;
  const int format = outputFormat(info.format, job.out, channels, info.samplerate);
  if (format == 0) return Status::failure("cannot write " + job.out + ": libsndfile has no format for it at " +
                                          std::to_string(info.samplerate) + " Hz");

  std::unique_ptr<Plugin> plugin;
  if (Status s = openPlugin(job.plugin, plugin); !s.ok()) return s;
  if (Status s = applySettings(*plugin, job.state, job.sets, job.oversampling, job.preset); !s.ok()) return s;
  // The state as the settings left it, before the render; its file appears along with OUT, so a
  // failed or interrupted render leaves neither.
  PendingFile stateFile;
  if (!job.saveState.empty()) {
    std::string text, error;
    if (!plugin->stateText(text, error)) return Status::failure(error);
    if (Status s = stateFile.create(job.saveState); !s.ok()) return s;
    if (Status s = stateFile.write(text); !s.ok()) return s;
  }
  Ir ir;
  if (!job.ir.empty())
    if (Status s = loadCabinet(job.ir, info.samplerate, channels, ir); !s.ok()) return s;

  Source source;
  source.name = job.in;
  source.rate = info.samplerate;
  source.channels = channels;
  source.frames = info.frames >= 0 && info.frames < SF_COUNT_MAX ? info.frames : -1;
  std::vector<float> all;
  // A frame that does not decode (a damaged FLAC, say) ends a read early, as the end of the file
  // does: only sf_error tells the two apart.
  auto readFrames = [&](float* buf, int64_t n) -> int64_t {
    const sf_count_t got = sf_readf_float(in.get(), buf, n);
    if (got < n && sf_error(in.get()) != SF_ERR_NO_ERROR) {
      source.error = sndfileReason(in.get());
      return -1;
    }
    return got;
  };
  source.read = [&](float* buf, int64_t n) -> int64_t {
    if (job.channel == 0) return readFrames(buf, n);
    all.resize(size_t(n) * info.channels);
    const int64_t got = readFrames(all.data(), n);
    for (int64_t k = 0; k < got; ++k) buf[k] = all[k * info.channels + job.channel - 1];
    return got;
  };

  PendingFile file;
  if (Status s = file.create(job.out); !s.ok()) return s;
  SoundOut out;
  if (Status s = out.open(file, format, channels, info.samplerate); !s.ok()) return s;
  RenderOptions options;
  options.block = job.block;
  options.tailSeconds = job.tailSeconds;
  options.keepLatency = job.keepLatency;
  options.ir = job.ir.empty() ? nullptr : &ir;
  options.progress = !job.quiet && isatty(2);
  const Sink sink = [&](const float* buf, int64_t n, std::string& err) { return out.write(buf, n, err); };
  if (Status s = render(*plugin, source, sink, options); !s.ok()) return s;
  if (Status s = out.close(); !s.ok()) return s;
  if (interrupted()) return interruptedStatus();
  if (Status s = file.commit(); !s.ok()) return s;
  return job.saveState.empty() ? Status{} : stateFile.commit();
}

// ---- the demo -----------------------------------------------------------------------------------

Status renderDemo(const DemoJob& job, DemoReport& report) {
  constexpr double kRate = 48000.0;
  // A setting that shows the amplifier off: a little drive, a scooped middle over a lifted bass,
  // EQ 1 pushing the low fundamentals around 80 Hz, and the power amplifier clipping.
  static const char* const kDemoSetting[] = {"Volume=6.5",  "Bass=2",          "Middle=-1.5",
                                             "Treble=1",    "EQ 1: Level=2",   "EQ 1: Frequency=1.97",
                                             "Power amp=On"};
  if (!job.ir.empty() && (job.out == job.ir || sameFile(job.out, job.ir)))
    return Status::usage(job.out + " is the impulse response; choose another OUT");
  std::unique_ptr<Plugin> plugin;
  if (Status s = openPlugin(job.plugin, plugin); !s.ok()) return s;
  std::vector<std::string> sets;
  if (job.preset.empty()) sets.assign(std::begin(kDemoSetting), std::end(kDemoSetting));
  sets.insert(sets.end(), job.sets.begin(), job.sets.end());
  if (Status s = applySettings(*plugin, "", sets, "", job.preset); !s.ok()) return s;
  Ir ir;
  if (!job.ir.empty())
    if (Status s = loadCabinet(job.ir, kRate, 1, ir); !s.ok()) return s;

  const std::vector<float> line = bassLine(kRate);
  report = DemoReport{};
  report.rate = kRate;
  report.seconds = double(line.size()) / kRate;
  report.setting = plugin->changes();
  report.in.add(line.data(), static_cast<int64_t>(line.size()));

  Source source;
  source.name = "the demo's bass line";
  source.rate = kRate;
  source.channels = 1;
  source.frames = static_cast<int64_t>(line.size());
  size_t pos = 0;
  source.read = [&](float* buf, int64_t n) -> int64_t {
    const size_t take = std::min(line.size() - pos, static_cast<size_t>(n));
    std::copy_n(line.begin() + static_cast<std::ptrdiff_t>(pos), take, buf);
    pos += take;
    return static_cast<int64_t>(take);
  };

  PendingFile file;
  if (Status s = file.create(job.out); !s.ok()) return s;
  SoundOut out;
  if (Status s = out.open(file, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1, static_cast<int>(kRate)); !s.ok()) return s;
  RenderOptions options;
  options.ir = job.ir.empty() ? nullptr : &ir;
  options.progress = !job.quiet && isatty(2);
  const Sink sink = [&](const float* buf, int64_t n, std::string& err) {
    report.out.add(buf, n);
    return out.write(buf, n, err);
  };
  if (Status s = render(*plugin, source, sink, options); !s.ok()) return s;
  if (Status s = out.close(); !s.ok()) return s;
  if (interrupted()) return interruptedStatus();
  if (Status s = file.commit(); !s.ok()) return s;
  report.path = absolutePath(job.out);
  return {};
}

// ---- response and netlist -----------------------------------------------------------------------

namespace {

// The parameters the small-signal curves depend on: the knobs, the foot switches and the taper.
bool shapesResponse(clap_id id) { return id <= 13 || id == 18; }

std::string settingTitle(const Plugin& plugin) {
  const std::string changed = plugin.changes(shapesResponse);
  return changed.empty() ? std::string("default setting") : changed;
}

q3::Setting settingOf(const Plugin& plugin) {
  std::vector<double> v = plugin.values();
  v.resize(20, 0.0);
  return q3::settingFromParams(v.data());
}

}  // namespace

Status writeResponse(const ResponseJob& job) {
  const std::string ext = extensionOf(job.out);
  if (ext != "png" && ext != "csv") return Status::usage(job.out + ": OUT must end in .png or .csv");
  std::unique_ptr<Plugin> plugin;
  if (Status s = openPlugin(job.plugin, plugin); !s.ok()) return s;
  if (Status s = applySettings(*plugin, "", job.sets, "", job.preset); !s.ok()) return s;
  const q3::Setting setting = settingOf(*plugin);

  std::vector<double> now, ref;
  {
    DenormalsOff ftz;
    auto amp = std::make_unique<q3::Amp>();
    amp->init(job.rate, 2, q3::Parts{}, q3::Setting{}, &stopFlag());
    if (interrupted()) return interruptedStatus();
    q3::Core core(amp->core);
    amp.reset();
    q3::responseCurve(core, setting, now);
    q3::responseCurve(core, q3::neutralSetting(setting.taper), ref);
  }
  if (interrupted()) return interruptedStatus();

  PendingFile file;
  if (Status s = file.create(job.out); !s.ok()) return s;
  std::string error;
  const bool written = ext == "png"
                           ? writeResponsePng(file.path(), now, ref, "Q500-III small-signal response at " + settingTitle(*plugin), error)
                           : writeResponseCsv(file.path(), now, ref, error);
  if (!written) return Status::failure(replaced(error, file.path(), job.out));
  return file.commit();
}

Status writeSpice(const SpiceFileJob& job) {
  std::unique_ptr<Plugin> plugin;
  if (Status s = openPlugin(job.plugin, plugin); !s.ok()) return s;
  if (Status s = applySettings(*plugin, "", job.sets, ""); !s.ok()) return s;

  // An operating point and the small-signal sweep of the input, 20 points a decade from 20 Hz to
  // 20 kHz; the results are named after the deck so that decks side by side do not clash.
  dk::SpiceJob spice;
  spice.title = "Q500-III at " + settingTitle(*plugin);
  spice.inputs = {dk::SpiceInput{}};
  spice.acInput = 0;
  spice.op = true;
  spice.ac.dec = true;
  spice.ac.points = 20;
  spice.ac.fstart = 20.0;
  spice.ac.fstop = 20000.0;
  std::string base = job.out.substr(job.out.find_last_of('/') + 1);
  base = base.substr(0, base.find('.'));
  spice.base = !base.empty() && std::all_of(base.begin(), base.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  }) ? base : "amp";

  std::string error;
  const std::string deck = q3::amplifierDeck(q3::Parts{}, settingOf(*plugin), spice, &error);
  if (deck.empty()) return Status::failure("cannot make the deck: " + error);
  if (interrupted()) return interruptedStatus();
  return writeTextFile(job.out, deck);
}

}  // namespace q3amp
