// The plug-in session of the command-line host: loading, parameters by name, states, presets, ports,
// activation and blocks.
#include "cli/session.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "cli/files.h"
#include "cli/text.h"
#include "model/state_keys.h"

namespace q3amp {

namespace {

constexpr const char* kModuleFile = "corvane-q500iii.clap";

}  // namespace

int settingsNamed(const std::string& text) {
  int named = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    long key = 0;
    if (eq == std::string::npos || !q3::stateKey(std::string_view(line).substr(0, eq), key) || !q3::stateKeyStored(key))
      continue;
    // The plug-in reads the number as strtod does in the C locale, which is q3amp's own (it never
    // sets one): a parameter line counts unless it reads as an infinity or not-a-number, and the
    // held input peak's line counts whatever it holds.
    const double value = std::strtod(line.c_str() + eq + 1, nullptr);
    if (key == q3::kStatePeakKey || std::isfinite(value)) ++named;
  }
  return named;
}

std::vector<std::string> moduleSearchPath() {
  std::vector<std::string> folders;
  // Beside the installation: the program's own folder, resolved (a symbolic link to q3amp in a
  // folder of PATH still finds the installation it belongs to), then ../lib/clap.
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && self.has_parent_path())
    folders.push_back((self.parent_path().parent_path() / "lib" / "clap").lexically_normal().string());
  if (const char* env = std::getenv("CLAP_PATH"); env && *env) {
    std::istringstream parts(env);
    for (std::string dir; std::getline(parts, dir, ':');)
      if (!dir.empty()) folders.push_back(dir);
  }
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  }
  if (!home.empty()) folders.push_back(home + "/.clap");
  folders.push_back("/usr/lib/clap");
  folders.push_back("/usr/local/lib/clap");
  return folders;
}

std::string findModule(const std::string& path, std::string& error) {
  auto usable = [](const std::string& p) {
    struct stat st{};
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  if (!path.empty()) {
    // dlopen searches the library path for a bare name; a path makes it take this very file.
    if (usable(path)) return absolutePath(path);
    error = "plug-in not found: " + path;
    return {};
  }
  const std::vector<std::string> folders = moduleSearchPath();
  for (const std::string& dir : folders)
    if (const std::string file = dir + "/" + kModuleFile; usable(file)) return absolutePath(file);
  std::string looked;
  for (const std::string& dir : folders) looked += (looked.empty() ? "" : ", ") + dir;
  error = std::string("plug-in not found: no ") + kModuleFile + " in " + looked + "; name it with --plugin PATH";
  return {};
}

std::unique_ptr<Plugin> Plugin::load(const std::string& modulePath, std::string& error) {
  std::unique_ptr<Plugin> p(new Plugin);
  p->host_.offerPresetLoad = true;
  p->modulePath_ = modulePath;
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

std::string Plugin::changes(const std::function<bool(clap_id)>& keep, const std::vector<double>& from) const {
  std::string out;
  for (int i = 0; i < count(); ++i) {
    clap_param_info_t pi{};
    if (!info(i, pi) || (keep && !keep(pi.id))) continue;
    const double v = value(pi.id);
    const double before = pi.id < from.size() ? from[pi.id] : pi.default_value;
    if (v == before) continue;
    if (!out.empty()) out += ", ";
    out += std::string(pi.name) + " " + text(pi.id, v);
  }
  return out;
}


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

namespace {

// What a stepped or enumerated parameter shows for each of its whole values (64 at most), and
// those values; nothing for a continuous one.
struct Choices {
  std::vector<std::string> labels;
  std::vector<double> at;
};

// The value of the label typed: the whole label or a unique beginning, in any case; false with a
// reason naming the labels that fit, or all of them.
bool pickLabel(const Choices& choices, const std::string& t, const clap_param_info_t& pi, double& value,
               std::string& error) {
  const std::vector<std::string>& labels = choices.labels;
  const std::string tl = lower(t);
  std::vector<size_t> starts;
  for (size_t k = 0; k < labels.size() && !tl.empty(); ++k) {
    if (lower(labels[k]) == tl) {
      value = choices.at[k];
      return true;
    }
    if (lower(labels[k]).rfind(tl, 0) == 0) starts.push_back(k);
  }
  if (starts.size() == 1) {
    value = choices.at[starts[0]];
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

}  // namespace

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
  Choices choices;
  if (pi.flags & (CLAP_PARAM_IS_STEPPED | CLAP_PARAM_IS_ENUM)) {
    for (double v = std::ceil(pi.min_value); v <= pi.max_value && choices.labels.size() < 64; v += 1.0) {
      choices.labels.push_back(text(id, v));
      choices.at.push_back(v);
    }
  }
  return pickLabel(choices, t, pi, value, error);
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

Status Plugin::loadState(const std::string& path) {
  // A state is a short text of "key=value" lines; anything far larger or with a NUL byte (an audio
  // file given by mistake, say) is not one.
  constexpr size_t kLimit = 1 << 20;
  std::string data, error;
  if (!readWholeFile(path, kLimit, data, error)) return Status::failure(error);
  const std::string notState = path + " is not a state of this plug-in";
  if (data.size() > kLimit || data.find('\0') != std::string::npos) return Status::failure(notState);
  // The plug-in's loader is tolerant: it skips every line it cannot use and gives every parameter
  // not named its default, so a text naming nothing it reads would load as the default setting.
  if (settingsNamed(data) == 0)
    return Status::usage(path + " names no setting the plug-in reads: it takes lines ID=NUMBER, ID a parameter "
                                "id as q3amp params shows it, in digits only, with no spaces or sign");
  const auto* state = inst_->ext<clap_plugin_state_t>(CLAP_EXT_STATE);
  testhost::IStream stream(data);
  if (!state->load(clap(), stream.stream())) return Status::failure(notState);
  return {};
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
      out.push_back({p.name, p.description, where.location, p.key == "(null)" ? std::string() : p.key,
                     (where.flags & CLAP_PRESET_DISCOVERY_IS_USER_CONTENT) != 0});
  }
  return true;
}

std::string Plugin::userPresetFolder(std::string& error) const {
  testhost::PresetIndexer indexer;
  auto provider = testhost::PresetProvider::create(*module_, indexer, error);
  if (!provider) return {};
  for (const auto& where : indexer.locations)
    if (where.kind == CLAP_PRESET_DISCOVERY_LOCATION_FILE && (where.flags & CLAP_PRESET_DISCOVERY_IS_USER_CONTENT))
      return where.location;
  error = "the plug-in declares no folder for the user's presets";
  return {};
}

Status Plugin::loadPreset(const std::string& name, std::string* loaded) {
  if (name.find('/') != std::string::npos || extensionOf(name) == "q3preset") {
    // A preset file is a state text with its name and line on top, which the state loader skips.
    if (Status s = loadState(name); !s.ok()) return s;
    if (loaded) {
      std::string text, error;
      readWholeFile(name, 1 << 20, text, error);
      std::istringstream lines(text);
      for (std::string line; std::getline(lines, line);)
        if (line.rfind("name=", 0) == 0) *loaded = line.substr(5);
      if (loaded->empty()) *loaded = name;
    }
    return {};
  }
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
  const bool reported = !host_.presetLoads.empty() && host_.presetLoads.back().loaded;
  if (!ok || !reported) {
    const std::string why = !host_.presetLoads.empty() && !host_.presetLoads.back().message.empty()
                                ? host_.presetLoads.back().message
                                : std::string("the plug-in gave no reason");
    return Status::failure("cannot load the preset " + quoted(hit->name) + ": " + why);
  }
  if (loaded) *loaded = hit->name;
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
  if (!stateFile.empty())
    if (Status s = plugin.loadState(stateFile); !s.ok()) return s;
  std::string error;
  if (!preset.empty())
    if (Status s = plugin.loadPreset(preset); !s.ok()) return s;
  for (const std::string& s : sets)
    if (!plugin.set(s, error)) return Status::usage(error);
  if (!oversampling.empty() && !plugin.set("Oversampling (distortion)=" + oversampling, error))
    return Status::usage(error);
  return {};
}

}  // namespace q3amp
