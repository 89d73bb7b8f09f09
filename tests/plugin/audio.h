// Audio through a plug-in instance, block by block, and the amplifier it must sound like.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "host/testhost.h"
#include "model/amp.h"
#include "model/ftz.h"

using Signal = std::vector<float>;
using Channels = std::vector<std::vector<double>>;

// a sin(2 pi f k / rate) for k = from .. from + n - 1.
inline Signal sine(double a, double f, double rate, size_t n, size_t from = 0) {
  Signal s(n);
  for (size_t k = 0; k < n; ++k) s[k] = static_cast<float>(a * std::sin(2.0 * 3.141592653589793 * f * double(from + k) / rate));
  return s;
}

inline Signal slice(const Signal& s, size_t from, size_t n) {
  return Signal(s.begin() + long(from), s.begin() + long(from + n));
}

// How the host hands its buffers over.
struct Shape {
  bool wide = false;     // 64-bit buffers
  bool inPlace = false;  // the output port is the input port's memory
};

// One process call over port 0 with the given input channels (all of one length) and outChannels
// output channels, which start out holding garbage so that unwritten samples show. The block's
// steady_time is -1 (none) unless given. Returns every output channel.
inline Channels processBlock(const clap_plugin_t* pl, const std::vector<Signal>& in, uint32_t outChannels,
                             Shape shape = {}, const clap_input_events_t* events = nullptr,
                             int64_t steadyTime = -1) {
  const uint32_t n = in.empty() ? 0 : static_cast<uint32_t>(in[0].size());
  testhost::AudioPort inPort(static_cast<uint32_t>(in.size()), n, shape.wide);
  for (size_t c = 0; c < in.size(); ++c)
    for (uint32_t k = 0; k < n; ++k) {
      if (shape.wide)
        inPort.f64[c][k] = in[c][k];
      else
        inPort.f32[c][k] = in[c][k];
    }
  std::unique_ptr<testhost::AudioPort> outPort;
  if (!shape.inPlace) outPort = std::make_unique<testhost::AudioPort>(outChannels, n, shape.wide, 7.0);
  testhost::AudioPort& o = shape.inPlace ? inPort : *outPort;
  clap_process_t proc{};
  proc.steady_time = steadyTime;
  proc.frames_count = n;
  proc.audio_inputs = &inPort.buffer;
  proc.audio_outputs = &o.buffer;
  proc.audio_inputs_count = proc.audio_outputs_count = 1;
  proc.in_events = events;
  EXPECT_EQ(pl->process(pl, &proc), CLAP_PROCESS_CONTINUE);
  Channels out(o.buffer.channel_count, std::vector<double>(n));
  for (uint32_t c = 0; c < o.buffer.channel_count; ++c)
    for (uint32_t k = 0; k < n; ++k) out[c][k] = o.at(c, k);
  return out;
}

// Long input channels through process in blocks of the given size; the outputs joined.
inline Channels processBlocks(const clap_plugin_t* pl, const std::vector<Signal>& in, uint32_t outChannels,
                              size_t block, Shape shape = {}) {
  Channels out(outChannels);
  const size_t total = in.at(0).size();
  for (size_t at = 0; at < total; at += block) {
    std::vector<Signal> part;
    for (const Signal& s : in) part.push_back(slice(s, at, std::min(block, total - at)));
    const Channels o = processBlock(pl, part, outChannels, shape);
    for (uint32_t c = 0; c < outChannels; ++c) out[c].insert(out[c].end(), o[c].begin(), o[c].end());
  }
  return out;
}

// The amplifier the plug-in must sound like: built like the plug-in's prototypes (default parts,
// default setting, flush-to-zero on), then put at setting s at once.
struct Reference {
  q3::Amp amp;

  Reference(double rate, int factor) {
    DenormalsOff ftz;
    amp.init(rate, factor, q3::Parts(), q3::Setting());
  }
  // Setting, instrument level (V per full-scale sample) and clipping take effect now.
  void set(const q3::Setting& s, double inGain = 0.1, bool clip = true) {
    DenormalsOff ftz;
    amp.inGain = inGain;
    amp.clip = clip;
    amp.target = s;
    amp.core.apply(s);
    amp.tick = 0;
  }
  Signal run(Signal x) {
    DenormalsOff ftz;
    amp.process(x.data(), static_cast<int>(x.size()));
    return x;
  }
};

// Index of the first sample where got differs from want (exactly, or by more than tol), or -1.
inline long firstDifference(const std::vector<double>& got, const Signal& want, double tol = 0.0) {
  if (got.size() != want.size()) return 0;
  for (size_t k = 0; k < got.size(); ++k)
    if (!(std::fabs(got[k] - double(want[k])) <= tol)) return long(k);
  return -1;
}
