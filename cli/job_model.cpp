// `q3amp response` and `q3amp spice`: the amplifier model at the plug-in session's setting.
#include "cli/job_model.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>

#include "cli/files.h"
#include "cli/interrupt.h"
#include "cli/plot.h"
#include "cli/session.h"
#include "cli/text.h"
#include "model/amp.h"
#include "model/ftz.h"
#include "model/response.h"
#include "model/spice_export.h"

namespace q3amp {

namespace {

// The parameters the small-signal curves depend on: the knobs, the foot switches and the taper.
bool shapesResponse(clap_id id) { return id <= 13 || id == 18; }

q3::Setting settingOf(const std::vector<double>& values) {
  std::vector<double> v = values;
  v.resize(20, 0.0);
  return q3::settingFromParams(v.data());
}

q3::Setting settingOf(const Plugin& plugin) { return settingOf(plugin.values()); }

// The setting a response starts from, as far as its title needs it: the preset's name as the
// plug-in lists it and the values it loaded (both empty without a preset: the defaults).
struct Start {
  std::string presetName;
  std::vector<double> presetValues;
};

// The preset, then the sets.
Status applyStart(Plugin& plugin, const std::string& preset, const std::vector<std::string>& sets, Start& start) {
  if (!preset.empty()) {
    if (Status s = plugin.loadPreset(preset, &start.presetName); !s.ok()) return s;
    start.presetValues = plugin.values();
  }
  return applySettings(plugin, "", sets, "");
}

// The setting the plug-in holds, named from where it started: "Growl with Treble +3.0", "Treble
// +3.0, Bass -2.0", "default setting". The parameter skip (a swept one) is left out.
std::string describe(const Plugin& plugin, const Start& start, clap_id skip = CLAP_INVALID_ID) {
  const std::string changed =
      plugin.changes([skip](clap_id id) { return shapesResponse(id) && id != skip; }, start.presetValues);
  if (start.presetName.empty()) return changed.empty() ? std::string("default setting") : changed;
  return changed.empty() ? start.presetName : start.presetName + " with " + changed;
}

// An operating point and the small-signal sweep of the input, 20 points a decade from 20 Hz to
// 20 kHz; the results are named after the deck out so that decks side by side do not clash.
dk::SpiceJob spiceJobFor(const Plugin& plugin, const std::string& out) {
  dk::SpiceJob spice;
  spice.title = "Q500-III at " + describe(plugin, Start{});
  spice.inputs = {dk::SpiceInput{}};
  spice.acInput = 0;
  spice.op = true;
  spice.ac.dec = true;
  spice.ac.points = 20;
  spice.ac.fstart = 20.0;
  spice.ac.fstop = 20000.0;
  std::string base = out.substr(out.find_last_of('/') + 1);
  base = base.substr(0, base.find('.'));
  spice.base = !base.empty() && std::all_of(base.begin(), base.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  }) ? base : "amp";
  return spice;
}

// A frequency as a title names it: "250 Hz", "1 kHz", "12.5 kHz".
std::string hzText(double hz) { return hz >= 1000 ? formatG(hz / 1000) + " kHz" : formatG(hz) + " Hz"; }

// What every response picture shows, said as the editor's heading says it. Without it a curve
// relative to 1 kHz reads as an absolute level, and a boost that also lifts 1 kHz (treble, a
// broad EQ) looks smaller than the knob made it.
std::string whatCurvesAre(double relativeTo) {
  return "(small signal, speaker terminals, dB re " + hzText(relativeTo) + ")";
}

// Moves a curve of the response grid (dB re 1 kHz at 20 x 1000^(k/119) Hz) to read 0 dB at hz,
// its value there taken linearly in log frequency between the two grid points around it.
void relativeTo(std::vector<double>& curve, double hz) {
  const double n = static_cast<double>(curve.size() - 1);
  const double t = std::clamp(n * std::log(hz / 20.0) / std::log(1000.0), 0.0, n);
  const size_t k = std::min(static_cast<size_t>(t), curve.size() - 2);
  const double at = curve[k] + (curve[k + 1] - curve[k]) * (t - static_cast<double>(k));
  for (double& v : curve) v -= at;
}

// ---- sweeps ---------------------------------------------------------------------------------------

// A sweep as typed: the parameter's name and its values, "Bass=-5,0,5".
struct SweepText {
  std::string name;
  std::vector<std::string> values;
};

Status parseSweep(const std::string& sweep, SweepText& out) {
  const size_t eq = sweep.find('=');
  if (eq == std::string::npos || trim(sweep.substr(0, eq)).empty())
    return Status::usage("--sweep takes NAME=VALUE,VALUE,... (\"Bass=-5,0,5\"), not " + quoted(sweep));
  out.name = trim(sweep.substr(0, eq));
  const std::string list = sweep.substr(eq + 1);
  for (size_t from = 0;;) {
    const size_t comma = list.find(',', from);
    out.values.push_back(trim(list.substr(from, comma == std::string::npos ? std::string::npos : comma - from)));
    if (out.values.back().empty())
      return Status::usage("--sweep " + quoted(sweep) + " has an empty value; separate the values with single commas");
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  if (out.values.size() < 2)
    return Status::usage("--sweep " + quoted(sweep) + " has one value; a sweep compares two or more");
  if (out.values.size() > kMaxFamilyCurves)
    return Status::usage("--sweep " + quoted(sweep) + " has " + std::to_string(out.values.size()) +
                         " values; one plot tells at most " + std::to_string(kMaxFamilyCurves) + " curves apart");
  return {};
}

// One curve of a sweep: the value as the plug-in shows it, and the setting it makes.
struct SweepPoint {
  std::string label;
  q3::Setting setting;
};

// Sets the swept parameter to each value in turn, on top of what the session holds. Names and
// values are read by the session's own rules (any case, ids, labels); the parameter they name is
// the one the values move. Each value must move it somewhere else, and it must shape the curves.
Status applySweep(Plugin& plugin, const std::string& typed, const SweepText& sweep, clap_id& id,
                  std::string& name, std::vector<SweepPoint>& points) {
  const std::vector<double> start = plugin.values();
  std::vector<std::vector<double>> at;
  for (const std::string& v : sweep.values) {
    std::string error;
    if (!plugin.set(sweep.name + "=" + v, error)) return Status::usage("--sweep: " + error);
    at.push_back(plugin.values());
  }
  id = CLAP_INVALID_ID;
  for (const std::vector<double>& values : at)
    for (size_t k = 0; k < values.size() && k < start.size(); ++k)
      if (values[k] != start[k]) id = static_cast<clap_id>(k);
  if (id == CLAP_INVALID_ID) return Status::usage("--sweep " + quoted(typed) + " gives one value, over and over");
  clap_param_info_t info{};
  for (int i = 0; i < plugin.count(); ++i)
    if (plugin.info(i, info) && info.id == id) break;
  name = shortName(info.name);
  for (size_t i = 0; i < at.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (at[i][id] == at[j][id])
        return Status::usage("--sweep " + quoted(typed) + " gives " + name + " " + plugin.text(id, at[i][id]) +
                             " twice (" + quoted(sweep.values[j]) + " and " + quoted(sweep.values[i]) + ")");
  if (!shapesResponse(id))
    return Status::usage("--sweep: " + name +
                         " does not change the small-signal response (it sets a level, the clipping or the "
                         "oversampling); sweep a knob, an EQ foot switch or Pot taper");
  for (const std::vector<double>& values : at) points.push_back({plugin.text(id, values[id]), settingOf(values)});
  return {};
}

// The curve of each setting, in order, and the neutral setting's at the given taper, all from one
// circuit settled at rate: the amplifier is built once (its warm-up finds the idle operating
// point), then each setting is applied to a copy of its core.
Status responseCurves(double rate, const std::vector<q3::Setting>& settings, int taper,
                      std::vector<std::vector<double>>& curves, std::vector<double>& ref) {
  DenormalsOff ftz;
  auto amp = std::make_unique<q3::Amp>();
  amp->init(rate, 2, q3::Parts{}, q3::Setting{});
  if (interrupted()) return interruptedStatus();
  q3::Core core(amp->core);
  amp.reset();
  curves.resize(settings.size());
  for (size_t i = 0; i < settings.size(); ++i) {
    q3::responseCurve(core, settings[i], curves[i]);
    if (interrupted()) return interruptedStatus();
  }
  q3::responseCurve(core, q3::neutralSetting(taper), ref);
  return {};
}

}  // namespace

Status applyResponseSetting(Plugin& plugin, const std::string& preset, const std::vector<std::string>& sets,
                            std::string& title) {
  Start start;
  if (Status s = applyStart(plugin, preset, sets, start); !s.ok()) return s;
  title = describe(plugin, start);
  return {};
}

Status writeResponse(const ResponseJob& job) {
  const std::string ext = extensionOf(job.out);
  if (ext != "png" && ext != "csv") return Status::usage(job.out + ": OUT must end in .png or .csv");
  SweepText sweep;
  if (!job.sweep.empty())
    if (Status s = parseSweep(job.sweep, sweep); !s.ok()) return s;
  std::unique_ptr<Plugin> plugin;
  if (Status s = openPlugin(job.plugin, plugin); !s.ok()) return s;
  Start start;
  if (Status s = applyStart(*plugin, job.preset, job.sets, start); !s.ok()) return s;
  const q3::Setting setting = settingOf(*plugin);
  clap_id swept = CLAP_INVALID_ID;
  std::string control;
  std::vector<SweepPoint> points;
  if (!job.sweep.empty())
    if (Status s = applySweep(*plugin, job.sweep, sweep, swept, control, points); !s.ok()) return s;

  std::vector<q3::Setting> settings{setting};
  if (!points.empty()) {
    settings.clear();
    for (const SweepPoint& p : points) settings.push_back(p.setting);
  }
  std::vector<std::vector<double>> curves;
  std::vector<double> ref;
  if (Status s = responseCurves(job.rate, settings, setting.taper, curves, ref); !s.ok()) return s;
  // The model's curves read 0 dB at 1 kHz exactly, which no grid point is: moved only when asked.
  if (job.relativeTo != q3::kResponseRefHz) {
    for (std::vector<double>& c : curves) relativeTo(c, job.relativeTo);
    relativeTo(ref, job.relativeTo);
  }

  PendingFile file;
  if (Status s = file.create(job.out); !s.ok()) return s;
  std::string error;
  bool written = false;
  if (points.empty()) {
    const std::string title = "Q500-III response at " + describe(*plugin, start) + "  " + whatCurvesAre(job.relativeTo);
    written = ext == "png" ? writeResponsePng(file.path(), curves[0], ref, title, error)
                           : writeResponseCsv(file.path(), curves[0], ref, error);
  } else {
    const std::string title = "Q500-III response over " + control + ", the rest at " +
                              describe(*plugin, start, swept) + "  " + whatCurvesAre(job.relativeTo);
    Family family{control, {}, ref, hzText(job.relativeTo)};
    for (size_t i = 0; i < points.size(); ++i) family.curves.push_back({points[i].label, curves[i]});
    written = ext == "png" ? writeFamilyPng(file.path(), family, title, error)
                           : writeFamilyCsv(file.path(), family, error);
  }
  if (!written) return Status::failure(replaced(error, file.path(), job.out));
  return file.commit();
}

Status writeSpice(const SpiceFileJob& job) {
  std::unique_ptr<Plugin> plugin;
  if (Status s = openPlugin(job.plugin, plugin); !s.ok()) return s;
  if (Status s = applySettings(*plugin, "", job.sets, ""); !s.ok()) return s;
  std::string error;
  const std::string deck = q3::amplifierDeck(q3::Parts{}, settingOf(*plugin), spiceJobFor(*plugin, job.out), &error);
  if (deck.empty()) return Status::failure("cannot make the deck: " + error);
  if (interrupted()) return interruptedStatus();
  return writeTextFile(job.out, deck);
}

}  // namespace q3amp
