// Lifecycle: activation at several rates, processing of every port shape, processing before an
// amplifier exists, bad host input.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "tests/plugin/fixture.h"

namespace {

// One process call over the given ports; output ports start at 1.0 so silence shows.
struct Block {
  std::vector<std::unique_ptr<testhost::AudioPort>> ins, outs;
  std::vector<clap_audio_buffer_t> inBufs, outBufs;
  clap_process_t proc{};

  Block(uint32_t frames, std::vector<uint32_t> inChannels, std::vector<uint32_t> outChannels, bool wide = false) {
    for (uint32_t c : inChannels) ins.push_back(std::make_unique<testhost::AudioPort>(c, frames, wide, 0.5));
    for (uint32_t c : outChannels) outs.push_back(std::make_unique<testhost::AudioPort>(c, frames, wide, 1.0));
    for (auto& p : ins) inBufs.push_back(p->buffer);
    for (auto& p : outs) outBufs.push_back(p->buffer);
    proc.frames_count = frames;
    proc.audio_inputs = inBufs.empty() ? nullptr : inBufs.data();
    proc.audio_outputs = outBufs.empty() ? nullptr : outBufs.data();
    proc.audio_inputs_count = static_cast<uint32_t>(inBufs.size());
    proc.audio_outputs_count = static_cast<uint32_t>(outBufs.size());
  }
  bool outputsAre(double v) const {
    for (const auto& p : outs)
      for (uint32_t c = 0; c < p->buffer.channel_count; ++c)
        for (size_t k = 0; k < (p->f32.empty() ? p->f64[c].size() : p->f32[c].size()); ++k)
          if (p->at(c, static_cast<uint32_t>(k)) != v) return false;
    return true;
  }
};

class Lifecycle : public PluginTest {};

// Output port 0 carries sound: every channel written (none keeps the 1.0 the host left), finite,
// within the power amplifier's reach (44 V of 50 V full scale, plus the decimator's ripple), and
// not silent.
void expectSound(const testhost::AudioPort& port) {
  double peak = 0;
  for (uint32_t c = 0; c < port.buffer.channel_count; ++c)
    for (size_t k = 0; k < (port.f32.empty() ? port.f64[c].size() : port.f32[c].size()); ++k) {
      const double v = port.at(c, static_cast<uint32_t>(k));
      ASSERT_TRUE(std::isfinite(v) && v != 1.0 && std::fabs(v) < 0.95) << "channel " << c << " sample " << k;
      peak = std::max(peak, std::fabs(v));
    }
  EXPECT_GT(peak, 1e-3);
}

TEST_F(Lifecycle, ActivatesAtSeveralRatesAndMakesSound) {
  struct Case {
    double rate;
    uint32_t maxFrames;
  };
  const Case cases[] = {{44100, 512}, {48000, 64}, {96000, 4096}, {192000, 1}, {22050, 256}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    ASSERT_TRUE(plugin()->activate(plugin(), c.rate, 1, c.maxFrames));
    ASSERT_TRUE(plugin()->start_processing(plugin()));
    for (int run = 0; run < 2; ++run) {  // the second after a reset
      Block b(c.maxFrames, {2}, {2});
      EXPECT_EQ(plugin()->process(plugin(), &b.proc), CLAP_PROCESS_CONTINUE);
      if (c.maxFrames > 31) expectSound(*b.outs[0]);  // the chain's delay is 31 samples
      plugin()->reset(plugin());
    }
    plugin()->stop_processing(plugin());
    plugin()->deactivate(plugin());
  }
  // Re-activation without a deactivation in between is survived too.
  ASSERT_TRUE(plugin()->activate(plugin(), 48000, 1, 32));
  ASSERT_TRUE(plugin()->activate(plugin(), 44100, 1, 64));
  plugin()->deactivate(plugin());
}

TEST_F(Lifecycle, ProcessHandlesEveryPortShape) {
  struct Case {
    const char* name;
    uint32_t frames;
    std::vector<uint32_t> in, out;
    bool wide;
    bool silent;  // no sound can be made: every output is zero
  };
  const Case cases[] = {
      {"stereo", 128, {2}, {2}, false, false},
      {"mono in, stereo out", 128, {1}, {2}, false, false},
      {"64-bit buffers", 128, {2}, {2}, true, false},
      {"no input port", 64, {}, {2}, false, true},
      {"no output port", 64, {2}, {}, false, true},
      {"a second output port is silenced", 128, {2}, {3, 3}, false, false},
      {"a block longer than activation promised", 1000, {2}, {2}, false, false},
  };
  ASSERT_TRUE(plugin()->activate(plugin(), 48000, 1, 256));
  ASSERT_TRUE(plugin()->start_processing(plugin()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plugin()->reset(plugin());
    Block b(c.frames, c.in, c.out, c.wide);
    EXPECT_EQ(plugin()->process(plugin(), &b.proc), CLAP_PROCESS_CONTINUE);
    if (c.silent) {
      EXPECT_TRUE(b.outputsAre(0.0));
      continue;
    }
    expectSound(*b.outs[0]);
    for (size_t port = 1; port < b.outs.size(); ++port)
      for (const auto& ch : b.outs[port]->f32) EXPECT_TRUE(std::all_of(ch.begin(), ch.end(), [](float v) { return v == 0; }));
  }
  plugin()->stop_processing(plugin());
  plugin()->deactivate(plugin());
}

TEST_F(Lifecycle, ProcessBeforeActivationWritesZeros) {
  Block b(64, {2}, {2});
  EXPECT_EQ(plugin()->process(plugin(), &b.proc), CLAP_PROCESS_CONTINUE);
  EXPECT_TRUE(b.outputsAre(0.0));
}

TEST_F(Lifecycle, ProcessSurvivesMissingBuffers) {
  ASSERT_TRUE(plugin()->activate(plugin(), 48000, 1, 64));
  // A port without either buffer array, and one whose channel pointer is missing.
  Block b(64, {2}, {2, 2});
  b.outBufs[0].data32 = nullptr;
  std::vector<float*> holes = {nullptr, b.outs[1]->f32[1].data()};
  b.outBufs[1].data32 = holes.data();
  EXPECT_EQ(plugin()->process(plugin(), &b.proc), CLAP_PROCESS_CONTINUE);
  EXPECT_TRUE(std::all_of(b.outs[1]->f32[1].begin(), b.outs[1]->f32[1].end(), [](float v) { return v == 0; }));
  // A block of zero frames.
  Block empty(0, {2}, {2});
  EXPECT_EQ(plugin()->process(plugin(), &empty.proc), CLAP_PROCESS_CONTINUE);
  // No process record at all: refused.
  EXPECT_EQ(plugin()->process(plugin(), nullptr), CLAP_PROCESS_ERROR);
  plugin()->deactivate(plugin());
}

TEST_F(Lifecycle, RefusesARateThatIsNotAPositiveNumber) {
  for (double rate : {0.0, -48000.0, std::numeric_limits<double>::quiet_NaN(),
                      std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(rate);
    EXPECT_FALSE(plugin()->activate(plugin(), rate, 1, 64));
  }
  EXPECT_TRUE(plugin()->activate(plugin(), 48000, 1, 64));
  plugin()->deactivate(plugin());
}

TEST_F(Lifecycle, DeactivateWithoutActivateAndRepeatedCallsAreHarmless) {
  plugin()->deactivate(plugin());
  plugin()->on_main_thread(plugin());
  plugin()->reset(plugin());
  ASSERT_TRUE(plugin()->activate(plugin(), 48000, 1, 64));
  plugin()->deactivate(plugin());
  plugin()->deactivate(plugin());
  EXPECT_EQ(saved().substr(0, 4), "0=5\n");
}

TEST_F(Lifecycle, ManyInstancesLiveSideBySide) {
  std::vector<std::unique_ptr<testhost::Instance>> all;
  for (int i = 0; i < 8; ++i) {
    all.push_back(testhost::Instance::create(builtModule(), host));
    ASSERT_TRUE(all.back());
    // Two rates: every instance after the first at a rate activates from the shared prototype.
    ASSERT_TRUE(all.back()->plugin()->activate(all.back()->plugin(), i % 2 ? 44100.0 : 48000.0, 1, 128));
  }
  // Values are per instance.
  testhost::InputEvents in;
  in.paramValue(0, 9);
  params->flush(all[3]->plugin(), in.list(), nullptr);
  double v3 = 0, v4 = 0;
  ASSERT_TRUE(params->get_value(all[3]->plugin(), 0, &v3));
  ASSERT_TRUE(params->get_value(all[4]->plugin(), 0, &v4));
  EXPECT_EQ(v3, 9);
  EXPECT_EQ(v4, 5);
  for (auto& i : all) i->plugin()->deactivate(i->plugin());
}

}  // namespace
