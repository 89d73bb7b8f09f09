// `q3amp response` and `q3amp spice`: the amplifier model at the plug-in session's setting.
#include "cli/job_model.h"

#include <algorithm>
#include <cctype>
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

std::string settingTitle(const Plugin& plugin) {
  const std::string changed = plugin.changes(shapesResponse);
  return changed.empty() ? std::string("default setting") : changed;
}

q3::Setting settingOf(const Plugin& plugin) {
  std::vector<double> v = plugin.values();
  v.resize(20, 0.0);
  return q3::settingFromParams(v.data());
}

// An operating point and the small-signal sweep of the input, 20 points a decade from 20 Hz to
// 20 kHz; the results are named after the deck out so that decks side by side do not clash.
dk::SpiceJob spiceJobFor(const Plugin& plugin, const std::string& out) {
  dk::SpiceJob spice;
  spice.title = "Q500-III at " + settingTitle(plugin);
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

// What every response picture shows, said as the editor's heading says it. Without it a curve
// relative to 1 kHz reads as an absolute level, and a boost that also lifts 1 kHz (treble, a
// broad EQ) looks smaller than the knob made it.
const char* const kWhatCurvesAre = "(small signal, speaker terminals, dB re 1 kHz)";

}  // namespace

Status applyResponseSetting(Plugin& plugin, const std::string& preset, const std::vector<std::string>& sets,
                            std::string& title) {
  if (preset.empty()) {
    if (Status s = applySettings(plugin, "", sets, ""); !s.ok()) return s;
    title = settingTitle(plugin);
    return {};
  }
  std::string name;
  if (Status s = plugin.loadPreset(preset, &name); !s.ok()) return s;
  const std::vector<double> presetValues = plugin.values();
  if (Status s = applySettings(plugin, "", sets, ""); !s.ok()) return s;
  const std::string changed = plugin.changes(shapesResponse, presetValues);
  title = changed.empty() ? name : name + " with " + changed;
  return {};
}

Status writeResponse(const ResponseJob& job) {
  const std::string ext = extensionOf(job.out);
  if (ext != "png" && ext != "csv") return Status::usage(job.out + ": OUT must end in .png or .csv");
  std::unique_ptr<Plugin> plugin;
  if (Status s = openPlugin(job.plugin, plugin); !s.ok()) return s;
  std::string title;
  if (Status s = applyResponseSetting(*plugin, job.preset, job.sets, title); !s.ok()) return s;
  const q3::Setting setting = settingOf(*plugin);

  std::vector<double> now, ref;
  {
    DenormalsOff ftz;
    auto amp = std::make_unique<q3::Amp>();
    amp->init(job.rate, 2, q3::Parts{}, q3::Setting{});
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
  const bool written = ext == "png" ? writeResponsePng(file.path(), now, ref,
                                                      "Q500-III response at " + title + "  " + kWhatCurvesAre, error)
                                    : writeResponseCsv(file.path(), now, ref, error);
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
