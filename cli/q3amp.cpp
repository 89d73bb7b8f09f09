// q3amp: re-amps audio files through the Corvane Q500-III plug-in from the command line, and shows
// its parameters, states, small-signal response and netlist. The command line only: each
// subcommand reads its options (CLI11) and hands them to its job (job_*.h). Errors are one line
// on stderr, "q3amp: <message>", with exit 1 for failures, 2 for usage and 130 after Ctrl-C.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/interrupt.h"
#include "cli/job_demo.h"
#include "cli/job_list.h"
#include "cli/job_model.h"
#include "cli/job_preset.h"
#include "cli/job_render.h"
#include "cli/session.h"
#include "cli/text.h"

namespace {

using q3amp::Status;
// What the chosen subcommand runs once the whole command line is read; its exit code.
using Run = std::function<int()>;

// Turns a job's Status into the process exit code, so a run function can return it directly. An ok
// status prints nothing.
int report(const Status& s) {
  if (!s.ok()) {
    std::string line = s.message;
    // A message may span several lines; joining them with spaces keeps the error to one line on
    // stderr.
    std::replace(line.begin(), line.end(), '\n', ' ');
    std::fprintf(stderr, "q3amp: %s\n", line.c_str());
  }
  // An interrupted job comes through here too: interruptedStatus() carries 130 after Ctrl-C and
  // 128 + 15 = 143 after SIGTERM.
  return s.code;
}

// ---- options several subcommands take -----------------------------------------------------------

void addPlugin(CLI::App* cmd, std::string& plugin) {
  // CLI11 keeps a reference to the string and fills it during the parse, so the caller's string
  // has to outlive both the parse and the job that reads it.
  cmd->add_option("--plugin", plugin, "The plug-in file (default: corvane-q500iii.clap in ../lib/clap beside q3amp, $CLAP_PATH, ~/.clap, /usr/lib/clap or /usr/local/lib/clap)")
      ->type_name("PATH");
}

// Repeatable NAME=VALUE, one per --set.
void addSets(CLI::App* cmd, std::vector<std::string>& sets) {
  // An option bound to a vector would otherwise go on taking the plain arguments after it: in
  // "render --set Bass=2 in.wav out.wav" both file names would end up as settings and IN and OUT
  // would be missing.
  cmd->add_option("--set", sets,
                  "Sets a parameter, NAME=VALUE: NAME as `q3amp params` shows it or its id, VALUE a number or a "
                  "label (\"Power amp=Linear\", \"Oversampling=4x\"); repeatable, applied in order")
      ->allow_extra_args(false)
      ->type_name("NAME=VALUE");
}

// Hands the option back so that a caller which also has --state can make the two exclude each
// other.
CLI::Option* addPreset(CLI::App* cmd, std::string& preset, const char* what) {
  return cmd->add_option("--preset", preset, what)->type_name("NAME");
}

// A number from lo to hi, with the limits in the message as they are typed.
CLI::Validator between(double lo, double hi) {
  // Built once and captured by value, because the validator runs long after this call has
  // returned. between(20.0, 20000.0) yields "20 to 20000".
  const std::string range = q3amp::formatG(lo) + " to " + q3amp::formatG(hi);
  // CLI11 takes an empty result as acceptance and any other text as the error. The empty
  // description at the end keeps the range out of the option's entry in the help.
  return CLI::Validator(
      [=](std::string& text) {
        // Both limits are allowed values. Text that does not convert is refused, and so is a NaN,
        // since it fails the comparisons.
        double v = 0.0;
        return CLI::detail::lexical_cast(text, v) && v >= lo && v <= hi ? std::string()
                                                                        : text + " is not a number from " + range;
      },
      "");
}

// ---- subcommands: each adds its options, and sets run when it is the one chosen -----------------

void addRender(CLI::App& app, q3amp::FileJob& job, Run& run) {
  CLI::App* r = app.add_subcommand("render", "Renders IN through the amplifier into OUT, lined up sample for sample");
  r->add_option("IN", job.in, "Audio file to play through the amplifier (mono or stereo)")->type_name("")->required();
  r->add_option("OUT", job.out, "File to write, in the format its extension names (wav flac ogg opus mp3 aiff caf w64 rf64 au ...; none: IN's format)")->type_name("")
      ->required();
  addSets(r, job.sets);
  // Kept in a variable because --preset below excludes it: each supplies a whole starting setting,
  // and applySettings() would load the preset over the state if both came through.
  CLI::Option* stateOpt =
      r->add_option("--state", job.state, "Loads a saved state before the --set options")->type_name("FILE");
  addPreset(r, job.preset, "Loads a preset (a name q3amp presets lists, or a preset file) before the --set options")
      ->excludes(stateOpt);
  r->add_option("--save-state", job.saveState, "Saves the state once all settings are applied")->type_name("FILE");
  // applySettings() sets this after every --set, so "--set Oversampling=4x --oversampling 2x" ends
  // at 2x whatever the order on the command line.
  r->add_option("--oversampling", job.oversampling, "Oversampling of the distortion, applied last")
      ->type_name("2x|4x")
      ->check(CLI::IsMember({"2x", "4x"}).description(""));
  // The same limits as the clamp in render(), so a value outside them is a usage error here
  // instead of being changed silently there. The default shown in the help is read from the job at
  // this moment.
  r->add_option("--block", job.block, "Frames per process call")->type_name("N")->capture_default_str()->check(CLI::Range(1, 8192).description(""));
  r->add_option("--tail", job.tailSeconds, "Seconds of silence rendered after IN")
      ->type_name("SECONDS")
      ->capture_default_str()
      ->check(between(0.0, 3600.0));
  r->add_option("--ir", job.ir, "Speaker cabinet impulse response convolved after the amplifier")->type_name("FILE");
  r->footer(
      "The impulse response (mono or stereo, any rate libsndfile reads, up to 20 s) is resampled to IN's rate.\n"
      "A stereo response feeds each output channel through its own channel, a mono OUT through its first.\n"
      "It is scaled so that its magnitude at 1 kHz, averaged over the channels applied, is 1: the cabinet\n"
      "keeps the level the amplifier set at 1 kHz and shapes the other frequencies around it. The plug-in's\n"
      "latency (31 samples) is compensated unless --keep-latency is given, so OUT lines up with IN sample\n"
      "for sample.");
  r->add_flag("--keep-latency", job.keepLatency, "Keeps the plug-in's latency at the start of OUT");
  // The range starts at 1 because renderFile() reads 0 as "no channel chosen". The upper limit is
  // only a coarse one; the file's real channel count is checked once it is open.
  r->add_option("--channel", job.channel, "Renders only channel N (1-based) of IN; needed above two channels")
      ->type_name("N")
      ->check(CLI::Range(1, 1 << 16).description(""));
  addPlugin(r, job.plugin);
  r->add_flag("--quiet", job.quiet, "No progress bar");
  // CLI11 calls this callback during the parse, so it only stores the work. The job starts after
  // the complete command line has been accepted, and its exceptions reach main's second try block,
  // not the one for parse errors.
  r->callback([&run, &job] { run = [&job] { return report(q3amp::renderFile(job)); }; });
}

// The demo has its own runner because success also prints a report. That happens only after
// renderDemo() succeeds, since its path is filled in as the last step.
int runDemo(const q3amp::DemoJob& job) {
  q3amp::DemoReport r;
  if (const Status s = q3amp::renderDemo(job, r); !s.ok()) return report(s);
  q3amp::printDemoReport(job, r);
  return q3amp::kExitOk;
}

void addDemo(CLI::App& app, q3amp::DemoJob& job, Run& run) {
  CLI::App* d = app.add_subcommand("demo", "Renders a synthesised bass line through a setting that shows the amplifier off well");
  d->add_option("OUT", job.out, "File to write (mono, 48 kHz): 24-bit WAV, or the format its extension names")->type_name("")->required();
  // These follow the demo's built-in setting in renderDemo(), so "--set Volume=5" overrides its
  // Volume=6.5 and leaves its other values alone.
  addSets(d, job.sets);
  addPreset(d, job.preset, "Plays a preset (a name or a preset file) instead of the demo's setting; --set options then change it");
  d->add_option("--ir", job.ir, "Speaker cabinet impulse response convolved after the amplifier")->type_name("FILE");
  addPlugin(d, job.plugin);
  d->add_flag("--quiet", job.quiet, "No progress bar");
  d->callback([&run, &job] { run = [&job] { return runDemo(job); }; });
}

// `params` and `presets`: a listing of the plug-in, which takes only --plugin.
void addListing(CLI::App& app, const char* name, const char* about, Status (*list)(const std::string&),
                std::string& plugin, Run& run) {
  CLI::App* l = app.add_subcommand(name, about);
  addPlugin(l, plugin);
  // The function pointer is captured by value because it is a parameter of this call and gone by
  // the time the listing runs. The plug-in path is captured by reference because the parse has yet
  // to fill it.
  l->callback([&run, &plugin, list] { run = [&plugin, list] { return report(list(plugin)); }; });
}

// What "state show" reads from the command line, held together so that one reference carries both
// strings to the callback.
struct StateShow {
  std::string file;
  std::string plugin;
};

void addState(CLI::App& app, StateShow& job, Run& run) {
  CLI::App* st = app.add_subcommand("state", "Works with saved states");
  // A bare "q3amp state" is therefore a parse error with the usage exit code, where a bare "q3amp"
  // prints the help.
  st->require_subcommand(1);
  CLI::App* show = st->add_subcommand("show", "Prints each parameter of a saved state: id, name, value and text");
  show->add_option("FILE", job.file, "State file (as --save-state writes it)")->type_name("")->required();
  addPlugin(show, job.plugin);
  // Set on the inner subcommand, which is the one that has the FILE and --plugin values to run
  // with.
  show->callback([&run, &job] { run = [&job] { return report(q3amp::showState(job.file, job.plugin)); }; });
}

void addResponse(CLI::App& app, q3amp::ResponseJob& job, Run& run) {
  CLI::App* re = app.add_subcommand("response", "Plots the small-signal frequency response at a setting (PNG or CSV)");
  re->add_option("OUT", job.out, "OUT.png or OUT.csv")->type_name("")->required();
  addSets(re, job.sets);
  addPreset(re, job.preset, "Loads a preset (a name or a preset file) before the --set options");
  re->add_option("--sweep", job.sweep,
                 "Plots one curve for each value of one parameter, NAME=VALUE,VALUE,... (2 to 9 values, numbers or "
                 "labels, as --set takes them), over the setting --preset and --set make")
      ->type_name("NAME=VALUES");
  // The limits are the ends of the curves' own axis: 20 x 1000^(k/119) Hz gives 20 at k = 0 and
  // 20000 at k = 119.
  re->add_option("--relative-to", job.relativeTo, "The frequency where every curve reads 0 dB, Hz")
      ->type_name("HZ")
      ->capture_default_str()
      ->check(between(20.0, 20000.0));
  re->add_option("--rate", job.rate, "Sample rate of the simulation, Hz")->type_name("HZ")->capture_default_str()->check(between(8000.0, 192000.0));
  addPlugin(re, job.plugin);
  re->footer(
      "Each curve is in dB relative to its own level at 1 kHz (or --relative-to), at the speaker\n"
      "terminals, for a signal too small to clip; the dashed one is the neutral setting (volume 5,\n"
      "tone and EQ flat). A control that also acts at 1 kHz reads truer relative to a frequency where\n"
      "it does not. For example:\n"
      "  q3amp response bass.png --sweep \"Bass=-5,-2.5,0,2.5,5\"\n"
      "  q3amp response treble.png --sweep \"Treble=-5,0,5\" --relative-to 50\n"
      "  q3amp response q.csv --sweep \"EQ 1: Q=0,5,10\" --set \"EQ 1: Level=5\" --relative-to 10000");
  re->callback([&run, &job] { run = [&job] { return report(q3amp::writeResponse(job)); }; });
}

void addSavePreset(CLI::App& app, q3amp::PresetSaveJob& job, Run& run) {
  CLI::App* sp = app.add_subcommand("save-preset", "Saves a setting as a preset of your own, listed beside the factory presets");
  sp->add_option("NAME", job.name, "The preset's name, as hosts and q3amp presets list it")->type_name("")->required();
  sp->add_option("--about", job.about, "One line on what the preset is for")->type_name("TEXT");
  CLI::Option* stateOpt = sp->add_option("--state", job.state, "Starts from a saved state")->type_name("FILE");
  // As in render, a state and a preset are alternative starting points; the --set options then
  // change whichever was loaded.
  addPreset(sp, job.preset, "Starts from a preset (a name q3amp presets lists, or a preset file)")->excludes(stateOpt);
  addSets(sp, job.sets);
  sp->add_flag("--force", job.force, "Replaces your preset of the same name");
  addPlugin(sp, job.plugin);
  sp->footer(
      "The preset is written to corvane-q500iii/presets/ in your data folder ($XDG_DATA_HOME, else\n"
      "~/.local/share), which the plug-in reads beside its factory presets and no installer touches.");
  sp->callback([&run, &job] { run = [&job] { return report(q3amp::savePreset(job)); }; });
}

// Offers neither --state nor --preset: writeSpice() applies the --set values directly to the
// plug-in's initial setting.
void addSpice(CLI::App& app, q3amp::SpiceFileJob& job, Run& run) {
  CLI::App* sp = app.add_subcommand("spice", "Writes the amplifier's netlist at a setting as an ngspice deck");
  sp->add_option("OUT", job.out, "Deck to write, e.g. amp.cir (run: ngspice -b amp.cir)")->type_name("")->required();
  addSets(sp, job.sets);
  addPlugin(sp, job.plugin);
  sp->callback([&run, &job] { run = [&job] { return report(q3amp::writeSpice(job)); }; });
}

}  // namespace

// Registers the subcommands, parses, then runs the one function that the parse stored. The order
// matters: options must be bound before the parse, and the job runs only after it.
int main(int argc, char** argv) {
  // Has to stay ahead of anything that may start a thread. A thread created before the signals are
  // blocked could receive one with its default action, which ends the program without removing the
  // temporary files.
  q3amp::installInterruptHandler();

  CLI::App app{"Re-amps audio files through the Corvane Q500-III bass amplifier plug-in.", "q3amp"};
  // Zero is allowed so that an empty command line reaches the usage text below rather than a parse
  // error.
  app.require_subcommand(0, 1);
  // This function and the job structs below are locals of main because the options and callbacks
  // hold references to them, through the parse and until run() returns.
  Run run;
  q3amp::FileJob render;
  addRender(app, render, run);
  q3amp::DemoJob demo;
  addDemo(app, demo, run);
  std::string paramsPlugin, presetsPlugin;
  addListing(app, "params", "Lists the parameters: id, name, minimum, maximum, default and its text", q3amp::listParams,
             paramsPlugin, run);
  addListing(app, "presets", "Lists the presets, the factory's and your own: name and what each is for", q3amp::listPresets, presetsPlugin,
             run);
  StateShow state;
  addState(app, state, run);
  q3amp::ResponseJob response;
  addResponse(app, response, run);
  q3amp::SpiceFileJob spice;
  addSpice(app, spice, run);
  q3amp::PresetSaveJob savePreset;
  addSavePreset(app, savePreset, run);
  app.set_version_flag("--version", std::string("q3amp ") + Q3AMP_VERSION);
  CLI::App* help = app.add_subcommand("help", "Prints this help");
  // The program's own help: App::help() would show the help of the subcommand parsed, this one.
  help->callback([&run, &app] {
    // Deferred like the other subcommands. The formatter is called on the top-level app directly,
    // and the text goes to stdout with exit 0 because it was asked for.
    run = [&app] {
      std::fputs(app.get_formatter()->make_help(&app, "q3amp", CLI::AppFormatMode::Normal).c_str(), stdout);
      return 0;
    };
  });

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 also reports --help and --version by throwing, with exit code 0; app.exit() prints
    // their text. Real parse errors go through report() instead, to get this program's one-line
    // form and exit code.
    if (e.get_exit_code() == 0) return app.exit(e);  // --help
    return report(Status::usage(e.what()));
  }
  try {
    // Still empty when no subcommand's callback was called.
    if (!run) {
      // No subcommand: the usage, on stderr, as the answer to a command line that asks nothing.
      std::fputs(app.help().c_str(), stderr);
      return q3amp::kExitUsage;
    }
    // Catching here also makes sure the stack unwinds when a job throws, so a PendingFile's
    // destructor removes its temporary file.
    return run();
  } catch (const std::exception& e) {
    return report(Status::failure(e.what()));
  }
}
