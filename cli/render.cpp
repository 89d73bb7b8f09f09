// The render loop of the command-line host.
#include "cli/render.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "cli/interrupt.h"
#include "cli/progress.h"

namespace q3amp {

namespace {

// A mono source runs the plug-in mono when it can be configured so; else it gets L = R and its
// first output channel is kept. The channels of the plug-in's ports.
uint32_t configurePorts(Plugin& plugin, int channels) {
  const uint32_t portChannels = channels == 1 && plugin.configureChannels(1) ? 1 : 2;
  if (portChannels == 2) plugin.configureChannels(2);
  return portChannels;
}

// What the plug-in is fed: the source, then silence for the latency and the tail.
struct Feed {
  Source& source;
  int64_t silenceLeft;  // frames of silence still to come after the source
  bool sourceDone = false;

  // Fills up to block interleaved frames; the count filled, 0 at the end, -1 on a read error.
  int64_t fill(std::vector<float>& frames, int64_t block) {
    const int channels = source.channels;
    int64_t n = 0;
    while (!sourceDone && n < block) {
      const int64_t got = source.read(frames.data() + n * channels, block - n);
      if (got < 0) return -1;
      if (got == 0) sourceDone = true;
      n += got;
    }
    const int64_t silent = std::min<int64_t>(block - n, silenceLeft);
    std::fill(frames.begin() + n * channels, frames.begin() + (n + silent) * channels, 0.0f);
    silenceLeft -= silent;
    return n + silent;
  }
};

using Cabinets = std::vector<std::unique_ptr<Convolver>>;

// One convolver per output channel; a mono response serves every channel.
Cabinets cabinetsFor(const Ir* ir, int channels) {
  Cabinets cabinets;
  if (ir)
    for (int c = 0; c < channels; ++c)
      cabinets.push_back(std::make_unique<Convolver>(ir->taps[std::min<size_t>(c, ir->taps.size() - 1)]));
  return cabinets;
}

// n interleaved frames of `channels` into the plug-in's input port; a port channel beyond the
// source's takes its last one.
void toPort(const std::vector<float>& frames, int channels, testhost::AudioPort& port, int64_t n) {
  for (uint32_t c = 0; c < port.buffer.channel_count; ++c) {
    const int from = std::min<int>(static_cast<int>(c), channels - 1);
    float* dst = port.f32[c].data();
    for (int64_t k = 0; k < n; ++k) dst[k] = frames[k * channels + from];
  }
}

// The first `channels` channels of the plug-in's output port, through the cabinets, as n
// interleaved frames.
void fromPort(testhost::AudioPort& port, Cabinets& cabinets, int channels, int64_t n, std::vector<float>& frames) {
  for (int c = 0; c < channels; ++c) {
    float* y = port.f32[c].data();
    if (!cabinets.empty()) cabinets[c]->process(y, y, static_cast<int>(n));
    for (int64_t k = 0; k < n; ++k) frames[k * channels + c] = y[k];
  }
}

}  // namespace

Status render(Plugin& plugin, Source& source, const Sink& sink, const RenderOptions& options) {
  const int channels = source.channels;
  const uint32_t block = static_cast<uint32_t>(std::clamp(options.block, 1, 8192));
  const uint32_t portChannels = configurePorts(plugin, channels);

  std::string error;
  if (!plugin.activate(source.rate, block, error)) return Status::failure(error);
  struct Stop {
    Plugin& p;
    ~Stop() { p.deactivate(); }
  } stop{plugin};
  if (interrupted()) return interruptedStatus();

  const int64_t latency = options.keepLatency ? 0 : plugin.latency();
  int64_t toDrop = latency;
  Feed feed{source, latency + std::llround(std::max(0.0, options.tailSeconds) * source.rate)};
  Progress progress(options.progress, source.rate, source.frames >= 0 ? source.frames + feed.silenceLeft : -1);
  Cabinets cabinets = cabinetsFor(options.ir, channels);

  testhost::AudioPort in(portChannels, block), out(portChannels, block);
  std::vector<float> inFrames(size_t{block} * channels), outFrames(size_t{block} * channels);
  for (int64_t done = 0;;) {
    if (interrupted()) return interruptedStatus();
    const int64_t n = feed.fill(inFrames, block);
    if (n < 0) return Status::failure("cannot read " + source.name + (source.error.empty() ? "" : ": " + source.error));
    if (n == 0) break;
    toPort(inFrames, channels, in, n);
    if (!plugin.process(in, out, static_cast<uint32_t>(n), done)) return Status::failure("the plug-in failed to process audio");
    fromPort(out, cabinets, channels, n, outFrames);
    const int64_t drop = std::min(toDrop, n);
    toDrop -= drop;
    if (n > drop && !sink(outFrames.data() + drop * channels, n - drop, error)) return Status::failure(error);
    done += n;
    progress.update(done);
  }
  return {};
}

Status loadCabinet(const std::string& path, double rate, int outputs, Ir& ir) {
  if (const int fd = ::open(path.c_str(), O_RDONLY); fd < 0)
    return Status::failure("cannot read IR " + path + ": " + std::strerror(errno));
  else
    ::close(fd);
  std::string error;
  if (!loadIr(path, rate, outputs, ir, error)) return Status::failure(error);
  return {};
}

}  // namespace q3amp
