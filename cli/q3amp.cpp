// q3amp: re-amps audio files through the Corvane Q500-III plug-in from the command line, and shows
// its parameters, states, small-signal response and netlist. The command line only: each
// subcommand reads its options and hands them to the engine (q3amp_render.h). Errors are one line
// on stderr, "q3amp: <message>", with exit 1 for failures, 2 for usage and 130 after Ctrl-C.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/q3amp_render.h"

#ifndef Q3AMP_BUILT_MODULE
#define Q3AMP_BUILT_MODULE ""
#endif

namespace {

using q3amp::Status;

int report(const Status& s) {
  if (!s.ok()) {
    std::string line = s.message;
    std::replace(line.begin(), line.end(), '\n', ' ');
    std::fprintf(stderr, "q3amp: %s\n", line.c_str());
  }
  return s.code;
}

void addPlugin(CLI::App* cmd, std::string& plugin) {
  cmd->add_option("--plugin", plugin, "The plug-in file (default: the one built with q3amp, else ~/.clap/corvane-q500iii.clap)")
      ->type_name("PATH");
}

// Repeatable NAME=VALUE, one per --set.
void addSets(CLI::App* cmd, std::vector<std::string>& sets) {
  cmd->add_option("--set", sets,
                  "Sets a parameter, NAME=VALUE: NAME as `q3amp params` shows it or its id, VALUE a number or a "
                  "label (\"Power amp=Linear\", \"Oversampling=4x\"); repeatable, applied in order")
      ->allow_extra_args(false)
      ->type_name("NAME=VALUE");
}

CLI::Option* addPreset(CLI::App* cmd, std::string& preset, const char* what) {
  return cmd->add_option("--preset", preset, what)->type_name("NAME");
}

// A number from lo to hi, with the limits in the message as they are typed.
CLI::Validator between(double lo, double hi) {
  auto g = [](double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%g", v);
    return std::string(b);
  };
  const std::string range = g(lo) + " to " + g(hi);
  return CLI::Validator(
      [=](std::string& text) {
        double v = 0.0;
        return CLI::detail::lexical_cast(text, v) && v >= lo && v <= hi ? std::string()
                                                                        : text + " is not a number from " + range;
      },
      "");
}

// ---- subcommands --------------------------------------------------------------------------------

int runRender(const q3amp::FileJob& job) { return report(q3amp::renderFile(job)); }

int runDemo(const q3amp::DemoJob& job) {
  q3amp::DemoReport r;
  if (const Status s = q3amp::renderDemo(job, r); !s.ok()) return report(s);
  // Levels only: the plug-in's stage drive meters stay inside it, CLAP gives a host no way to read them.
  std::printf("rendered   %.1f s of the synthesised bass line at %.0f Hz, mono%s\n", r.seconds, r.rate,
              job.ir.empty() ? "" : (", then the cabinet " + job.ir).c_str());
  if (!job.preset.empty()) std::printf("preset     %s\n", job.preset.c_str());
  std::printf("setting    %s\n", r.setting.empty() ? "all parameters at their defaults" : r.setting.c_str());
  std::printf("input      peak %6.1f dBFS   RMS %6.1f dBFS\n", r.in.peakDb(), r.in.rmsDb());
  std::printf("output     peak %6.1f dBFS   RMS %6.1f dBFS\n", r.out.peakDb(), r.out.rmsDb());
  std::printf("full scale %lld sample%s\n", static_cast<long long>(r.out.fullScale), r.out.fullScale == 1 ? "" : "s");
  std::printf("wrote      %s\n", r.path.c_str());
  return q3amp::kExitOk;
}

int runParams(const std::string& pluginPath) {
  std::unique_ptr<q3amp::Plugin> plugin;
  if (const Status s = q3amp::openPlugin(pluginPath, plugin); !s.ok()) return report(s);
  struct Row {
    std::string id, name, min, max, def, text;
  };
  std::vector<Row> rows;
  for (int i = 0; i < plugin->count(); ++i) {
    clap_param_info_t pi{};
    if (!plugin->info(i, pi)) continue;
    auto g = [](double v) {
      char b[32];
      std::snprintf(b, sizeof b, "%g", v);
      return std::string(b);
    };
    rows.push_back({std::to_string(pi.id), pi.name, g(pi.min_value), g(pi.max_value), g(pi.default_value),
                    plugin->text(pi.id, pi.default_value)});
  }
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
  return q3amp::kExitOk;
}

int runPresets(const std::string& pluginPath) {
  std::unique_ptr<q3amp::Plugin> plugin;
  if (const Status s = q3amp::openPlugin(pluginPath, plugin); !s.ok()) return report(s);
  std::vector<q3amp::Preset> presets;
  std::vector<std::string> warnings;
  std::string error;
  if (!plugin->presets(presets, warnings, error)) return report(Status::failure(error));
  // A damaged file does not hide the others: it is named on stderr and the list goes on.
  for (const std::string& w : warnings) std::fprintf(stderr, "q3amp: %s\n", w.c_str());
  size_t w = 0;
  for (const auto& p : presets) w = std::max(w, p.name.size());
  for (const auto& p : presets) std::printf("%-*s  %s\n", int(w), p.name.c_str(), p.about.c_str());
  if (presets.empty()) return report(Status::failure("the plug-in lists no presets"));
  return q3amp::kExitOk;
}

int runStateShow(const std::string& file, const std::string& pluginPath) {
  std::unique_ptr<q3amp::Plugin> plugin;
  if (const Status s = q3amp::openPlugin(pluginPath, plugin); !s.ok()) return report(s);
  if (const Status s = q3amp::applySettings(*plugin, file, {}, ""); !s.ok()) return report(s);
  struct Row {
    std::string id, name, value, text;
  };
  std::vector<Row> rows;
  size_t w[3] = {0, 0, 0};
  for (int i = 0; i < plugin->count(); ++i) {
    clap_param_info_t pi{};
    if (!plugin->info(i, pi)) continue;
    const double v = plugin->value(pi.id);
    char b[32];
    std::snprintf(b, sizeof b, "%g", v);
    rows.push_back({std::to_string(pi.id), pi.name, b, plugin->text(pi.id, v)});
    w[0] = std::max(w[0], rows.back().id.size());
    w[1] = std::max(w[1], rows.back().name.size());
    w[2] = std::max(w[2], rows.back().value.size());
  }
  for (const Row& r : rows)
    std::printf("%*s  %-*s  %*s  %s\n", int(w[0]), r.id.c_str(), int(w[1]), r.name.c_str(), int(w[2]), r.value.c_str(),
                r.text.c_str());
  return q3amp::kExitOk;
}

int runResponse(const q3amp::ResponseJob& job) { return report(q3amp::writeResponse(job)); }

int runSpice(const q3amp::SpiceFileJob& job) { return report(q3amp::writeSpice(job)); }

}  // namespace

int main(int argc, char** argv) {
  q3amp::installInterruptHandler();
  q3amp::setBuiltModule(Q3AMP_BUILT_MODULE);

  CLI::App app{"Re-amps audio files through the Corvane Q500-III bass amplifier plug-in.", "q3amp"};
  app.require_subcommand(1);
  std::function<int()> run;

  q3amp::FileJob render;
  CLI::App* r = app.add_subcommand("render", "Renders IN through the amplifier into OUT, lined up sample for sample");
  r->add_option("IN", render.in, "Audio file to play through the amplifier (mono or stereo)")->type_name("")->required();
  r->add_option("OUT", render.out, "File to write: IN's format, or the one its extension names (wav flac ogg aiff caf w64 au)")->type_name("")
      ->required();
  addSets(r, render.sets);
  CLI::Option* stateOpt =
      r->add_option("--state", render.state, "Loads a saved state before the --set options")->type_name("FILE");
  addPreset(r, render.preset, "Loads a factory preset (q3amp presets lists them) before the --set options")
      ->excludes(stateOpt);
  r->add_option("--save-state", render.saveState, "Saves the state once all settings are applied")->type_name("FILE");
  r->add_option("--oversampling", render.oversampling, "Oversampling of the distortion, applied last")
      ->type_name("2x|4x")
      ->check(CLI::IsMember({"2x", "4x"}).description(""));
  r->add_option("--block", render.block, "Frames per process call")->type_name("N")->capture_default_str()->check(CLI::Range(1, 8192).description(""));
  r->add_option("--tail", render.tailSeconds, "Seconds of silence rendered after IN")
      ->type_name("SECONDS")
      ->capture_default_str()
      ->check(between(0.0, 3600.0));
  r->add_option("--ir", render.ir, "Speaker cabinet impulse response convolved after the amplifier")->type_name("FILE");
  r->footer(
      "The impulse response (mono or stereo, any rate libsndfile reads, up to 20 s) is resampled to IN's rate.\n"
      "A stereo response feeds each output channel through its own channel, a mono OUT through its first.\n"
      "It is scaled so that its magnitude at 1 kHz, averaged over the channels applied, is 1: the cabinet\n"
      "keeps the level the amplifier set at 1 kHz and shapes the other frequencies around it. The plug-in's\n"
      "latency (31 samples) is compensated unless --keep-latency is given, so OUT lines up with IN sample\n"
      "for sample.");
  r->add_flag("--keep-latency", render.keepLatency, "Keeps the plug-in's latency at the start of OUT");
  r->add_option("--channel", render.channel, "Renders only channel N (1-based) of IN; needed above two channels")
      ->type_name("N")
      ->check(CLI::Range(1, 1 << 16).description(""));
  addPlugin(r, render.plugin);
  r->add_flag("--quiet", render.quiet, "No progress bar");
  r->callback([&] { run = [&] { return runRender(render); }; });

  q3amp::DemoJob demo;
  CLI::App* d = app.add_subcommand("demo", "Renders a synthesised bass line at a setting that shows the amplifier off");
  d->add_option("OUT", demo.out, "WAV file to write (24-bit, mono, 48 kHz)")->type_name("")->required();
  addSets(d, demo.sets);
  addPreset(d, demo.preset, "Plays a factory preset instead of the demo's setting; --set options then change it");
  d->add_option("--ir", demo.ir, "Speaker cabinet impulse response convolved after the amplifier")->type_name("FILE");
  addPlugin(d, demo.plugin);
  d->add_flag("--quiet", demo.quiet, "No progress bar");
  d->callback([&] { run = [&] { return runDemo(demo); }; });

  std::string paramsPlugin;
  CLI::App* p = app.add_subcommand("params", "Lists the parameters: id, name, minimum, maximum, default and its text");
  addPlugin(p, paramsPlugin);
  p->callback([&] { run = [&] { return runParams(paramsPlugin); }; });

  std::string presetsPlugin;
  CLI::App* pr = app.add_subcommand("presets", "Lists the factory presets: name and what each is for");
  addPlugin(pr, presetsPlugin);
  pr->callback([&] { run = [&] { return runPresets(presetsPlugin); }; });

  std::string stateFile, statePlugin;
  CLI::App* st = app.add_subcommand("state", "Works with saved states");
  st->require_subcommand(1);
  CLI::App* show = st->add_subcommand("show", "Prints each parameter of a saved state: id, name, value and text");
  show->add_option("FILE", stateFile, "State file (as --save-state writes it)")->type_name("")->required();
  addPlugin(show, statePlugin);
  show->callback([&] { run = [&] { return runStateShow(stateFile, statePlugin); }; });

  q3amp::ResponseJob response;
  CLI::App* re = app.add_subcommand("response", "Plots the small-signal frequency response at a setting (PNG or CSV)");
  re->add_option("OUT", response.out, "OUT.png or OUT.csv")->type_name("")->required();
  addSets(re, response.sets);
  addPreset(re, response.preset, "Loads a factory preset before the --set options");
  re->add_option("--rate", response.rate, "Sample rate of the simulation, Hz")->type_name("HZ")->capture_default_str()->check(between(8000.0, 192000.0));
  addPlugin(re, response.plugin);
  re->callback([&] { run = [&] { return runResponse(response); }; });

  q3amp::SpiceFileJob spice;
  CLI::App* sp = app.add_subcommand("spice", "Writes the amplifier's netlist at a setting as an ngspice deck");
  sp->add_option("OUT", spice.out, "Deck to write, e.g. amp.cir (run: ngspice -b amp.cir)")->type_name("")->required();
  addSets(sp, spice.sets);
  addPlugin(sp, spice.plugin);
  sp->callback([&] { run = [&] { return runSpice(spice); }; });

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help
    return report(Status::usage(e.what()));
  }
  try {
    return run ? run() : report(Status::usage("a subcommand is required"));
  } catch (const std::exception& e) {
    return report(Status::failure(e.what()));
  }
}
