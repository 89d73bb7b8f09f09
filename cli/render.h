// The render loop of the command-line host: audio from a source through the plug-in session, block
// by block, with the plug-in's latency compensated, silence after the source for the tail, an optional
// cabinet impulse response convolved after the amplifier, and the result handed to a sink. It polls
// the interrupt flag every block and draws the progress bar.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "cli/ir.h"
#include "cli/session.h"
#include "cli/status.h"

namespace q3amp {

// Where the audio comes from: interleaved frames of `channels` (1 or 2) at `rate`.
struct Source {
  std::string name;  // for messages: "cannot read NAME"
  double rate = 48000.0;
  int channels = 1;
  int64_t frames = -1;  // total, -1 when unknown (no progress bar then)
  // Reads up to n frames into buf; the count read, 0 at the end, negative on a read error.
  std::function<int64_t(float* buf, int64_t n)> read;
  std::string error;  // why read failed, when it knows ("cannot read NAME: error")
};

// Where the rendered audio goes: interleaved frames with the source's channel count, lined up
// with the source unless the latency is kept. False with a reason stops the render.
using Sink = std::function<bool(const float* buf, int64_t n, std::string& error)>;

struct RenderOptions {
  int block = 256;            // frames per process call, 1..8192
  double tailSeconds = 0.0;   // silence rendered after the source
  bool keepLatency = false;   // no drop at the start, no extension at the end
  const Ir* ir = nullptr;     // convolved after the amplifier, per output channel
  bool progress = false;      // progress bar on stderr
};

// Activates the plug-in at the source's rate and renders the source through it into sink: the
// first `latency` output frames are dropped and as many frames of silence are fed at the end
// (unless keepLatency), then tailSeconds more of silence. The plug-in is deactivated afterwards.
Status render(Plugin& plugin, Source& source, const Sink& sink, const RenderOptions& options);

// Loads the cabinet impulse response at path for a render at rate with `outputs` channels; failure
// "cannot read IR PATH: why" when the file cannot be opened, else loadIr's reason.
Status loadCabinet(const std::string& path, double rate, int outputs, Ir& ir);

}  // namespace q3amp
