// `q3amp demo`: the synthesised bass line through the plug-in session into a WAV file.
#include "cli/job_demo.h"

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <memory>

#include "cli/audio_file.h"
#include "cli/files.h"
#include "cli/job_render.h"
#include "cli/synth.h"

namespace q3amp {

namespace {

// The bass line as a mono source at rate, read from line, which outlives it.
Source bassLineSource(const std::vector<float>& line, double rate) {
  Source source;
  source.name = "the demo's bass line";
  source.rate = rate;
  source.channels = 1;
  source.frames = static_cast<int64_t>(line.size());
  source.read = [&line, pos = size_t{0}](float* buf, int64_t n) mutable -> int64_t {
    const size_t take = std::min(line.size() - pos, static_cast<size_t>(n));
    std::copy_n(line.begin() + static_cast<std::ptrdiff_t>(pos), take, buf);
    pos += take;
    return static_cast<int64_t>(take);
  };
  return source;
}

}  // namespace

Status renderDemo(const DemoJob& job, DemoReport& report) {
  constexpr double kRate = 48000.0;
  // A setting that shows the amplifier off: a little drive, a scooped middle over a lifted bass,
  // EQ 1 pushing the low fundamentals around 80 Hz, and the power amplifier clipping.
  static const char* const kDemoSetting[] = {"Volume=6.5",  "Bass=2",          "Middle=-1.5",
                                             "Treble=1",    "EQ 1: Level=2",   "EQ 1: Frequency=1.97",
                                             "Power amp=On"};
  if (!job.ir.empty() && (job.out == job.ir || sameFile(job.out, job.ir)))
    return Status::usage(job.out + " is the impulse response; choose another OUT");
  // 24-bit WAV, or the format OUT's extension names.
  int format = 0;
  if (Status s = outputFormat(SF_FORMAT_WAV | SF_FORMAT_PCM_24, job.out, 1, int(kRate), format); !s.ok()) return s;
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
  report.plugin = plugin->modulePath();
  report.in.add(line.data(), static_cast<int64_t>(line.size()));

  Source source = bassLineSource(line, kRate);
  RenderOptions options;
  options.ir = job.ir.empty() ? nullptr : &ir;
  options.progress = !job.quiet && isatty(2);
  const auto measure = [&](const float* buf, int64_t n) { report.out.add(buf, n); };
  if (Status s = renderToFile(*plugin, source, job.out, format, options, measure); !s.ok()) return s;
  report.path = absolutePath(job.out);
  report.floatFile = holdsFloats(format);
  return {};
}

void printDemoReport(const DemoJob& job, const DemoReport& r) {
  // Levels only: the plug-in's stage drive meters stay inside it, CLAP gives a host no way to read them.
  std::printf("rendered   %.1f s of the synthesised bass line at %.0f Hz, mono%s\n", r.seconds, r.rate,
              job.ir.empty() ? "" : (", then the cabinet " + job.ir).c_str());
  std::printf("plug-in    %s\n", r.plugin.c_str());
  if (!job.preset.empty()) std::printf("preset     %s\n", job.preset.c_str());
  std::printf("setting    %s\n", r.setting.empty() ? "all parameters at their defaults" : r.setting.c_str());
  std::printf("input      peak %6.1f dBFS   RMS %6.1f dBFS\n", r.in.peakDb(), r.in.rmsDb());
  std::printf("output     peak %6.1f dBFS   RMS %6.1f dBFS\n", r.out.peakDb(), r.out.rmsDb());
  const std::string clipping = clippingNote(r.out, r.floatFile);
  std::printf("clipping   %s\n", clipping.empty() ? "none: no sample reached full scale" : clipping.c_str());
  std::printf("wrote      %s\n", r.path.c_str());
}

}  // namespace q3amp
