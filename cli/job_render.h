// `q3amp render`, the command-line host's main job: an audio file through the plug-in session into
// another, in the input's format or the one the output's extension names, lined up sample for sample
// with the input, optionally through a cabinet and with the setting saved beside it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cli/render.h"
#include "cli/session.h"
#include "cli/status.h"

namespace q3amp {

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
// OUT and the saved state appear together once the whole render succeeded; otherwise neither does.
Status renderFile(const FileJob& job);

// The end of every job that writes audio: renders source through plugin into the audio file target
// (format, the source's channels and rate) and makes it appear, unless the render failed or was
// interrupted. Each block is shown to watch, when given, before it is written.
Status renderToFile(Plugin& plugin, Source& source, const std::string& target, int format, const RenderOptions& options,
                    const std::function<void(const float* buf, int64_t n)>& watch = {});

}  // namespace q3amp
