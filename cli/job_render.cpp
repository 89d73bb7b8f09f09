// `q3amp render`: an audio file through the plug-in session into another.
#include "cli/job_render.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "cli/audio_file.h"
#include "cli/files.h"
#include "cli/interrupt.h"
#include "cli/levels.h"

namespace q3amp {

namespace {

// The files a render writes are neither the ones it reads nor each other.
Status checkFiles(const FileJob& job) {
  if (job.out == job.in || sameFile(job.out, job.in)) return Status::usage(job.out + " is the input file; choose another OUT");
  if (!job.ir.empty() && (job.out == job.ir || sameFile(job.out, job.ir)))
    return Status::usage(job.out + " is the impulse response; choose another OUT");
  if (!job.saveState.empty() && (job.saveState == job.in || sameFile(job.saveState, job.in)))
    return Status::usage(job.saveState + " is the input file; choose another state file");
  if (!job.saveState.empty() && (job.saveState == job.out || sameFile(job.saveState, job.out)))
    return Status::usage(job.saveState + " is OUT as well; choose another state file");
  return {};
}

// The channels OUT gets (IN's, or one when a channel is chosen) and its format. Usage when IN has
// more than two channels and none is chosen, or not the one chosen; failure when no format fits.
Status outputShape(const FileJob& job, const SF_INFO& info, int& channels, int& format) {
  if (info.channels > 2 && job.channel == 0)
    return Status::usage(job.in + " has " + std::to_string(info.channels) + " channels; pick one with --channel N");
  if (job.channel > info.channels)
    return Status::usage(job.in + " has " + std::to_string(info.channels) + " channel" + (info.channels == 1 ? "" : "s") +
                         "; there is no channel " + std::to_string(job.channel));
  channels = job.channel > 0 ? 1 : info.channels;
  return outputFormat(info.format, job.out, channels, info.samplerate, format);
}

// The state as the settings left it, written into file, which the job commits along with OUT.
Status stageState(const Plugin& plugin, const std::string& path, PendingFile& file) {
  std::string text, error;
  if (!plugin.stateText(text, error)) return Status::failure(error);
  if (Status s = file.create(path); !s.ok()) return s;
  return file.write(text);
}

}  // namespace

Status renderFile(const FileJob& job) {
  if (Status s = checkFiles(job); !s.ok()) return s;
  SoundIn in;
  if (Status s = in.open(job.in); !s.ok()) return s;
  const SF_INFO& info = in.info();
  int channels = 0, format = 0;
  if (Status s = outputShape(job, info, channels, format); !s.ok()) return s;
  in.pick(job.channel);

  std::unique_ptr<Plugin> plugin;
  if (Status s = openPlugin(job.plugin, plugin); !s.ok()) return s;
  if (Status s = applySettings(*plugin, job.state, job.sets, job.oversampling, job.preset); !s.ok()) return s;
  // Its file appears along with OUT, so a failed or interrupted render leaves neither.
  PendingFile stateFile;
  if (!job.saveState.empty())
    if (Status s = stageState(*plugin, job.saveState, stateFile); !s.ok()) return s;
  Ir ir;
  if (!job.ir.empty())
    if (Status s = loadCabinet(job.ir, info.samplerate, channels, ir); !s.ok()) return s;

  Source source;
  source.name = job.in;
  source.rate = info.samplerate;
  source.channels = channels;
  source.frames = info.frames >= 0 && info.frames < SF_COUNT_MAX ? info.frames : -1;
  source.read = [&](float* buf, int64_t n) { return in.read(buf, n, source.error); };
  RenderOptions options;
  options.block = job.block;
  options.tailSeconds = job.tailSeconds;
  options.keepLatency = job.keepLatency;
  options.ir = job.ir.empty() ? nullptr : &ir;
  options.progress = !job.quiet && isatty(2);
  Levels levels;
  const auto measure = [&](const float* buf, int64_t n) { levels.add(buf, n); };
  if (Status s = renderToFile(*plugin, source, job.out, format, options, measure); !s.ok()) return s;
  if (!job.saveState.empty())
    if (Status s = stateFile.commit(); !s.ok()) return s;
  // One line on what was written, and one more when the loudest samples did not fit.
  const double seconds = double(levels.samples) / double(std::max(channels, 1)) / double(info.samplerate);
  std::printf("wrote %s: %.1f s, %s, peak %.1f dBFS, RMS %.1f dBFS\n", job.out.c_str(), seconds,
              channels == 1 ? "mono" : "stereo", levels.peakDb(), levels.rmsDb());
  if (const std::string note = clippingNote(levels, holdsFloats(format)); !note.empty())
    std::printf("%s\n", note.c_str());
  return {};
}

Status renderToFile(Plugin& plugin, Source& source, const std::string& target, int format, const RenderOptions& options,
                    const std::function<void(const float* buf, int64_t n)>& watch) {
  PendingFile file;
  if (Status s = file.create(target); !s.ok()) return s;
  SoundOut out;
  if (Status s = out.open(file, format, source.channels, static_cast<int>(source.rate)); !s.ok()) return s;
  const Sink sink = [&](const float* buf, int64_t n, std::string& err) {
    if (watch) watch(buf, n);
    return out.write(buf, n, err);
  };
  if (Status s = render(plugin, source, sink, options); !s.ok()) return s;
  if (Status s = out.close(); !s.ok()) return s;
  if (interrupted()) return interruptedStatus();
  return file.commit();
}

}  // namespace q3amp
