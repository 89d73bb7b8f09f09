// Loads a .clap module through the test host and prints what a host sees: each descriptor with all
// its fields and features, each plug-in's parameter table, its remote-control pages, its reported
// latency, and the levels it produces from a test tone, as a DAW would run it; then the presets its
// preset discovery lists, location by location. Given no module, it scans the folders of CLAP_PATH
// (and the folders below them) for .clap files, as a host does, and describes each it finds.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <cstdio>
#include <string>
#include <vector>

#include "host/testhost.h"

namespace {

// Passing a null pointer to printf's %s is undefined, so descriptor strings a plug-in leaves null
// go through here first.
const char* orEmpty(const char* s) { return s ? s : "(null)"; }

void printFlags(uint32_t flags) {
  static const struct {
    uint32_t bit;
    const char* name;
  } names[] = {
      {CLAP_PARAM_IS_STEPPED, "stepped"},   {CLAP_PARAM_IS_PERIODIC, "periodic"},
      {CLAP_PARAM_IS_HIDDEN, "hidden"},     {CLAP_PARAM_IS_READONLY, "readonly"},
      {CLAP_PARAM_IS_BYPASS, "bypass"},     {CLAP_PARAM_IS_AUTOMATABLE, "automatable"},
      {CLAP_PARAM_IS_MODULATABLE, "modulatable"}, {CLAP_PARAM_REQUIRES_PROCESS, "requires-process"},
      {CLAP_PARAM_IS_ENUM, "enum"},
  };
  // Serves as separator switch and as the sign that nothing was printed: stepped plus automatable
  // gives "stepped,automatable", while 0 gives "-". Bits outside the table are not shown, so a
  // value made up of such bits alone also gives "-".
  bool first = true;
  for (const auto& n : names) {
    if (!(flags & n.bit)) continue;
    std::printf("%s%s", first ? "" : ",", n.name);
    first = false;
  }
  if (first) std::printf("-");
}

void printDescriptor(const clap_plugin_descriptor_t& d) {
  std::printf("plug-in\n");
  std::printf("  clap_version  %u.%u.%u\n", d.clap_version.major, d.clap_version.minor, d.clap_version.revision);
  std::printf("  id            %s\n", orEmpty(d.id));
  std::printf("  name          %s\n", orEmpty(d.name));
  std::printf("  vendor        %s\n", orEmpty(d.vendor));
  std::printf("  url           %s\n", orEmpty(d.url));
  std::printf("  manual_url    %s\n", orEmpty(d.manual_url));
  std::printf("  support_url   %s\n", orEmpty(d.support_url));
  std::printf("  version       %s\n", orEmpty(d.version));
  std::printf("  description   %s\n", orEmpty(d.description));
  std::printf("  features     ");
  // The feature array ends with a null pointer and has no count; testing f first also copes with a
  // descriptor that has no array.
  for (const char* const* f = d.features; f && *f; ++f) std::printf(" %s", *f);
  std::printf("\n");
}

void printParams(const testhost::Instance& inst) {
  const auto* params = inst.ext<clap_plugin_params_t>(CLAP_EXT_PARAMS);
  if (!params) {
    std::printf("  no parameters extension\n");
    return;
  }
  const uint32_t n = params->count(inst.plugin());
  std::printf("  parameters    %u\n", n);
  std::printf("  %4s  %-28s %9s %9s %9s  %-36s %s\n", "id", "name", "min", "max", "default", "default as text",
              "flags");
  for (uint32_t i = 0; i < n; ++i) {
    // Zeroed for each parameter, so a field the plug-in leaves unset cannot show the previous
    // parameter's value.
    clap_param_info_t info{};
    if (!params->get_info(inst.plugin(), i, &info)) {
      std::printf("  %4u  (no info)\n", i);
      continue;
    }
    char text[256] = "";
    // When the plug-in declines to format the value, "(none)" replaces whatever it may already
    // have put in the buffer.
    if (!params->value_to_text(inst.plugin(), info.id, info.default_value, text, sizeof text))
      std::snprintf(text, sizeof text, "(none)");
    std::printf("  %4u  %-28s %9g %9g %9g  %-36s ", info.id, info.name, info.min_value, info.max_value,
                info.default_value, text);
    printFlags(info.flags);
    std::printf("\n");
  }
}

// The parameter's name as the plug-in reports it, or its id when no parameter has it.
std::string paramName(const testhost::Instance& inst, clap_id id) {
  // Searches the whole table again for each knob, which is cheap enough for a printout. Without
  // the extension n is 0 and the loop is skipped, so the id text is returned.
  const auto* params = inst.ext<clap_plugin_params_t>(CLAP_EXT_PARAMS);
  const uint32_t n = params ? params->count(inst.plugin()) : 0;
  for (uint32_t i = 0; i < n; ++i) {
    clap_param_info_t info{};
    if (params->get_info(inst.plugin(), i, &info) && info.id == id) return info.name;
  }
  return "id " + std::to_string(id) + " (no such parameter)";
}

// The pages a hardware controller's knobs are bound to: section, page and the eight knobs' parameters.
void printRemotePages(const testhost::Instance& inst) {
  if (!inst.remoteControls()) {
    std::printf("  no remote controls\n");
    return;
  }
  bool failed = false;
  const std::vector<clap_remote_controls_page_t> pages = inst.remotePages(&failed);
  std::printf("  remote pages  %zu\n", pages.size());
  for (const clap_remote_controls_page_t& page : pages) {
    std::printf("  %4u  %s / %s%s\n", page.page_id, page.section_name, page.page_name,
                page.is_for_preset ? " (for the preset)" : "");
    for (int k = 0; k < CLAP_REMOTE_CONTROLS_COUNT; ++k) {
      const clap_id id = page.param_ids[k];
      // The string from paramName is a temporary that lives until the whole printf call ends, so
      // its c_str() stays valid while it is printed.
      std::printf("        knob %d  %s\n", k + 1, id == CLAP_INVALID_ID ? "-" : paramName(inst, id).c_str());
    }
  }
  // remotePages stops at the first refusal, so the number of pages read is also the zero-based
  // index of the refused one: after pages 0, 1 and 2 this prints "page 3 refused".
  if (failed) std::printf("  page %zu refused\n", pages.size());
}

// Runs one second of a 55 Hz tone at -6 dBFS through the plug-in at 48 kHz in 256-sample stereo
// blocks, with the fixed 0 dBFS input reference, and prints the output level of each quarter second.
bool playTone(const testhost::Instance& inst) {
  const clap_plugin_t* p = inst.plugin();
  constexpr double rate = 48000;
  constexpr uint32_t block = 256;
  if (!p->activate(p, rate, 1, block) || !p->start_processing(p)) {
    std::printf("  activation failed\n");
    return false;
  }
  // Asked while the plug-in is active, because latency may depend on the sample rate given to
  // activate.
  if (const auto* lat = inst.ext<clap_plugin_latency_t>(CLAP_EXT_LATENCY))
    std::printf("  latency       %u samples\n", lat->get(p));
  testhost::InputEvents events, none;
  events.paramValue(19, 1.0);  // input reference "0 dBFS (fixed)": the tone's level is its own
  testhost::OutputEvents out;
  testhost::AudioPort in(2, block), outPort(2, block);
  const double twoPi = 6.283185307179586;
  std::printf("  tone          55 Hz sine, peak 0.5 (-6.0 dBFS), 48 kHz, stereo blocks of %u\n", block);
  int64_t k = 0;
  bool ok = true;
  for (int quarter = 0; quarter < 4; ++quarter) {
    double peak = 0, sum = 0;
    // Whole blocks only: 12000 / 256 truncates to 46, so each quarter covers 11776 samples, a
    // little less than the printed 0.25 s. The rms below divides by this real count, so the level
    // is not skewed.
    const int blocks = int(rate / 4) / int(block);
    for (int b = 0; b < blocks; ++b) {
      for (uint32_t j = 0; j < block; ++j, ++k) {
        // k runs on across blocks and quarters, which keeps the sine's phase continuous;
        // restarting it per block would add clicks and falsify the levels.
        const float x = float(0.5 * std::sin(twoPi * 55.0 * double(k) / rate));
        in.f32[0][j] = in.f32[1][j] = x;
      }
      clap_process_t proc{};
      proc.steady_time = k;
      proc.frames_count = block;
      proc.audio_inputs = &in.buffer;
      proc.audio_outputs = &outPort.buffer;
      proc.audio_inputs_count = 1;
      proc.audio_outputs_count = 1;
      // The parameter is set once, in the very first block, and holds from then on. Later blocks
      // get an empty list rather than a null pointer, since a plug-in may call its functions
      // without checking.
      proc.in_events = (quarter == 0 && b == 0) ? events.list() : none.list();
      proc.out_events = out.list();
      // Any other status, sleep and tail included, marks the run as failed, but the loop goes on
      // so that all four level lines are still printed.
      if (p->process(p, &proc) != CLAP_PROCESS_CONTINUE) ok = false;
      for (uint32_t j = 0; j < block; ++j) {
        // Only the left output is measured; both inputs carry the same signal.
        const double y = outPort.at(0, j);
        peak = std::fmax(peak, std::fabs(y));
        sum += y * y;
      }
    }
    const double rms = std::sqrt(sum / double(blocks * int(block)));
    // The floor of 1e-12 keeps log10 away from zero: silence prints as -240.0 dBFS instead of
    // minus infinity, and a peak of 0.5 as -6.0.
    std::printf("  %.2f-%.2f s   output peak %6.1f dBFS, rms %6.1f dBFS\n", quarter * 0.25, (quarter + 1) * 0.25,
                20 * std::log10(std::fmax(peak, 1e-12)), 20 * std::log10(std::fmax(rms, 1e-12)));
  }
  // Undone in the reverse order of the start, and before the caller destroys the instance, which
  // does not deactivate by itself.
  p->stop_processing(p);
  p->deactivate(p);
  return ok;
}

void printPresets(const testhost::Module& module) {
  // Declared before the provider so that it is destroyed after it: the provider holds a pointer to
  // the indexer. Creating the provider runs its init, during which it declares the locations
  // looped over below.
  testhost::PresetIndexer indexer;
  std::string error;
  auto provider = testhost::PresetProvider::create(module, indexer, error);
  if (!provider) {
    std::printf("presets: none (%s)\n", error.c_str());
    return;
  }
  for (const auto& where : indexer.locations) {
    // A fresh receiver per location keeps the count, names and errors of one location apart from
    // those of the next.
    testhost::PresetReceiver receiver;
    provider->metadata(where.kind, where.location.c_str(), receiver);
    std::printf("presets in %s (%s%s): %zu\n", where.location.c_str(), where.name.c_str(),
                (where.flags & CLAP_PRESET_DISCOVERY_IS_FACTORY_CONTENT) ? ", factory" : "", receiver.presets.size());
    for (const auto& p : receiver.presets) std::printf("  %s\n", p.name.c_str());
    for (const auto& e : receiver.errors) std::printf("  error: %s\n", e.message.c_str());
  }
}

// Returns 0 when all went well and 1 otherwise. The order of the locals matters: each instance
// dies at the end of its loop pass, then the host, and last the module, whose destructor unloads
// the code the others call into.
int describe(const std::string& path) {
  std::string error;
  auto module = testhost::Module::load(path, error);
  if (!module) {
    std::fprintf(stderr, "clap_info: %s\n", error.c_str());
    return 1;
  }
  const clap_version_t& v = module->entry()->clap_version;
  std::printf("module %s (CLAP %u.%u.%u)\n", path.c_str(), v.major, v.minor, v.revision);
  const clap_plugin_factory_t* factory = module->factory();
  if (!factory) {
    std::fprintf(stderr, "clap_info: %s offers no plug-in factory\n", path.c_str());
    return 1;
  }
  testhost::Host host;
  const uint32_t count = factory->get_plugin_count(factory);
  // Once set to 1 it stays so, but a plug-in that fails does not keep the remaining ones or the
  // presets from being printed. Missing presets do not count as a failure.
  int status = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const clap_plugin_descriptor_t* d = factory->get_plugin_descriptor(factory, i);
    if (!d) {
      std::fprintf(stderr, "clap_info: descriptor %u missing\n", i);
      status = 1;
      continue;
    }
    printDescriptor(*d);
    auto inst = testhost::Instance::create(*module, host, d->id);
    if (!inst) {
      std::fprintf(stderr, "clap_info: cannot create %s\n", orEmpty(d->id));
      status = 1;
      continue;
    }
    printParams(*inst);
    printRemotePages(*inst);
    if (!playTone(*inst)) status = 1;
  }
  printPresets(*module);
  return status;
}

// The .clap files in the folders of CLAP_PATH and below, as hosts scan them, in a stable order.
std::vector<std::string> scanClapPath() {
  namespace fs = std::filesystem;
  std::vector<std::string> found;
  const char* env = std::getenv("CLAP_PATH");
  // An unset variable becomes an empty list, which gives no folders and so an empty result.
  std::istringstream dirs(env ? env : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::error_code ec;
    // Empty entries, as in "a::b", are skipped, and the error_code overload makes an unreadable or
    // missing folder a skip too instead of an exception.
    if (dir.empty() || !fs::is_directory(dir, ec)) continue;
    // An error while advancing ends the walk of this folder but keeps what was found. A failed
    // is_regular_file does not, because a successful increment clears ec before it is tested
    // again. A folder named .clap is not listed itself, though files inside it can be.
    for (fs::recursive_directory_iterator it(dir, fs::directory_options::follow_directory_symlink, ec), end;
         !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".clap" && it->is_regular_file(ec)) found.push_back(it->path().string());
  }
  // Directory order is unspecified, hence the sort. Duplicates stay: with "/a:/a/b" a file under
  // /a/b is listed, and described, twice.
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

// Exit status: 2 for wrong usage, 1 when something could not be loaded or run or the scan found
// nothing, 0 otherwise.
int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: %s [module.clap]   (no module: every .clap file of CLAP_PATH)\n", argv[0]);
    return 2;
  }
  if (argc == 2) return describe(argv[1]);
  const std::vector<std::string> modules = scanClapPath();
  if (modules.empty()) {
    std::fprintf(stderr, "clap_info: no .clap file in CLAP_PATH (%s)\n", std::getenv("CLAP_PATH") ? std::getenv("CLAP_PATH") : "unset");
    return 1;
  }
  int status = 0;
  // Combining with |= lets one bad module set the status while the rest are still described.
  for (const std::string& m : modules) status |= describe(m);
  return status;
}
