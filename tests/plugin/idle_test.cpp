// Going idle on silence: after two seconds of input below 1e-6 and output below 3e-4 the shell
// stops running the amplifiers and writes zeros, until an input sample reaches 1e-6 again. Each
// condition is driven from both sides; the process status stays "continue" throughout.
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "tests/plugin/audio.h"
#include "tests/plugin/linked.h"

namespace {

constexpr double RATE = 48000.0;
constexpr uint32_t BLOCK = 1000;
constexpr int64_t TWO_SECONDS = 96000;  // at 48 kHz

class Idle : public LinkedTest {
 protected:
  void start(double rate = RATE, uint32_t maxFrames = 4096) {
    setValue(19, 1);  // fixed input reference unless a test asks otherwise
    ASSERT_TRUE(plugin()->activate(plugin(), rate, 1, maxFrames));
    ASSERT_TRUE(plugin()->start_processing(plugin()));
  }
  void TearDown() override {
    plugin()->stop_processing(plugin());
    plugin()->deactivate(plugin());
  }
  // One block; the status must be "continue" whatever the plug-in does with it.
  Channels block(const std::vector<Signal>& in, uint32_t outs = 1, Shape shape = {},
                 const testhost::InputEvents* events = nullptr) {
    return processBlock(plugin(), in, outs, shape, events ? events->list() : nullptr);
  }
  // One silent block, then the count of silent samples one block short of two seconds, as if the
  // silence had gone on that long (the count is what the blocks before would have left).
  void nearlyTwoSecondsOfSilence() {
    block({Signal(BLOCK, 0.0f)});
    ASSERT_FALSE(record().idle);
    record().silentSamples = TWO_SECONDS - BLOCK;
  }
};

double peakOf(const Channels& out) {
  double m = 0;
  for (const auto& ch : out)
    for (double v : ch) m = std::max(m, std::fabs(v));
  return m;
}

// The whole duration, at two rates, with blocks that fit it exactly and blocks that do not.
TEST_F(Idle, ComesAfterTwoSecondsOfSilenceAtTheRunningRate) {
  struct Case {
    double rate;
    uint32_t block;
    int blocks;  // the block at whose end the plug-in is idle
  };
  const Case cases[] = {
      {48000, 64, 1500},   // 96000 samples exactly
      {44100, 1000, 89},   // 88200 samples are reached inside the 89th block
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    start(c.rate, c.block);
    const Signal quiet(c.block, 0.0f);
    for (int b = 1; b < c.blocks; ++b) {
      block({quiet});
      ASSERT_FALSE(record().idle) << "block " << b;
    }
    block({quiet});
    EXPECT_TRUE(record().idle);
    plugin()->stop_processing(plugin());
    plugin()->deactivate(plugin());
  }
}

// The input threshold: both channels of a stereo input count, and so does channel 1 of a stereo
// input that feeds a mono output; the level is taken as an absolute value.
TEST_F(Idle, InputBelowOneMillionthCountsAsSilence) {
  struct Case {
    const char* name;
    double left, right;  // constant input; right NaN: a mono input
    uint32_t outs;
    bool idle;
  };
  const double mono = std::nan("");
  const Case cases[] = {
      {"zero", 0, mono, 1, true},
      {"just below", 0.97e-6, mono, 1, true},
      {"just below, negative", -0.97e-6, mono, 1, true},
      {"just above", 1.03e-6, mono, 1, false},
      {"just above, negative", -1.03e-6, mono, 1, false},
      {"stereo, just below on both", 0.97e-6, -0.97e-6, 2, true},
      {"stereo, just above on the left only", 1.03e-6, 0, 2, false},
      {"stereo, just above on the right only", 0, 1.03e-6, 2, false},
      {"stereo into a mono output, just above on channel 1 only", 0, 1.03e-6, 1, false},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plugin()->reset(plugin());
    nearlyTwoSecondsOfSilence();
    std::vector<Signal> in{Signal(BLOCK, float(c.left))};
    if (!std::isnan(c.right)) in.push_back(Signal(BLOCK, float(c.right)));
    block(in, c.outs);
    EXPECT_EQ(record().idle.load(), c.idle);
  }
}

// The output threshold: the circuit's output keeps the plug-in awake while it reaches 3e-4, however
// quiet the input. A tiny tone, raised 100 times by the automatic reference (its held peak stays
// below 0.01) and driven hard, makes an output of a chosen level at an input far below 1e-6.
TEST_F(Idle, OutputAtThreeTenThousandthsKeepsItAwake) {
  setValue(0, 10);     // volume up
  setValue(15, 5000);  // 5 V at the circuit per full-scale sample
  setValue(19, 0);     // automatic reference
  ASSERT_TRUE(plugin()->activate(plugin(), RATE, 1, 4096));
  ASSERT_TRUE(plugin()->start_processing(plugin()));
  constexpr double THRESHOLD = 3e-4;
  constexpr size_t LEAD = 12 * BLOCK;  // 0.25 s for the circuit to settle on the tone
  // Output per unit of input amplitude, once the circuit has settled on the tone.
  const double probe = 1e-8;
  const Channels settled = processBlocks(plugin(), {sine(probe, 440.0, RATE, LEAD)}, 1, BLOCK);
  const double gain = peakOf({std::vector<double>(settled[0].end() - BLOCK, settled[0].end())}) / probe;
  ASSERT_GT(gain * 0.5e-6, 2 * THRESHOLD) << "the drive cannot reach the threshold below 1e-6 in";

  struct Case {
    const char* name;
    double level;  // output peak in thresholds
    uint32_t ins;
    bool left, right;  // the channels that carry the tone
    bool idle;
  };
  const Case cases[] = {
      {"mono, twice the threshold", 2.0, 1, true, false, false},
      {"mono, half the threshold", 0.5, 1, true, false, true},
      {"stereo, twice the threshold on the right only", 2.0, 2, false, true, false},
      {"stereo, twice the threshold on the left only", 2.0, 2, true, false, false},
      {"stereo, half the threshold on both", 0.5, 2, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double a = c.level * THRESHOLD / gain;
    ASSERT_LT(a, 1e-6);
    const Signal tone = sine(a, 440.0, RATE, LEAD + BLOCK), quiet(LEAD + BLOCK, 0.0f);
    std::vector<Signal> lead, last;
    for (uint32_t ch = 0; ch < c.ins; ++ch) {
      const Signal& s = (ch == 0 ? c.left : c.right) ? tone : quiet;
      lead.push_back(slice(s, 0, LEAD));
      last.push_back(slice(s, LEAD, BLOCK));
    }
    plugin()->reset(plugin());
    processBlocks(plugin(), lead, c.ins, BLOCK);
    record().silentSamples = TWO_SECONDS - BLOCK;  // the silence has gone on for nearly 2 s
    const Channels out = block(last, c.ins);
    // The output the block made (at 0 dB it is the level the shell measured): within 15 % of
    // the intended level, so that it lies on its side of the threshold and well off zero.
    EXPECT_NEAR(peakOf(out), c.level * THRESHOLD, 0.15 * c.level * THRESHOLD);
    EXPECT_EQ(record().idle.load(), c.idle);
  }
}

// What starts the count again: a sound on any input channel, a parameter change, a reset. Each
// case comes one block before the two seconds are up; without it that block would end in idle.
TEST_F(Idle, TheCountStartsAgainOnSoundAParameterChangeOrAReset) {
  struct Case {
    const char* name;
    int channel;      // input channel that carries one sample of 2e-6; -1 none
    uint32_t ins, outs;
    bool knob;        // a volume change arrives with the block
    bool reset;       // the host resets before the block
    bool idle;        // at the end of the block
    int64_t counted;  // silent samples counted at its end
  };
  const Case cases[] = {
      {"nothing: the block completes the two seconds", -1, 1, 1, false, false, true, TWO_SECONDS},
      {"a sample on the only channel", 0, 1, 1, false, false, false, 0},
      {"a sample on the left of a stereo input", 0, 2, 2, false, false, false, 0},
      {"a sample on the right of a stereo input", 1, 2, 2, false, false, false, 0},
      {"a sample on channel 1 of a stereo input feeding a mono output", 1, 2, 1, false, false, false, 0},
      {"a knob change", -1, 1, 1, true, false, false, BLOCK},
      {"a reset", -1, 1, 1, false, true, false, BLOCK},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plugin()->reset(plugin());
    nearlyTwoSecondsOfSilence();
    std::vector<Signal> in(c.ins, Signal(BLOCK, 0.0f));
    if (c.channel >= 0) in[size_t(c.channel)][BLOCK / 2] = 2e-6f;
    testhost::InputEvents knob;
    knob.paramValue(0, 7);
    if (c.reset) plugin()->reset(plugin());
    block(in, c.outs, {}, c.knob ? &knob : nullptr);
    EXPECT_EQ(record().idle.load(), c.idle);
    EXPECT_EQ(record().silentSamples, c.counted);
  }
}

// While idle: every output channel is zero (32- or 64-bit, in place too), the amplifiers stand
// still, the load and the meters stay as they are, and the status is still "continue". Input below
// the threshold leaves it idle; a sample that reaches it on any channel wakes the whole block.
TEST_F(Idle, WhileIdleZerosOutAndWakesOnAnyChannel) {
  struct Case {
    const char* name;
    uint32_t ins, outs;
    Shape shape;
    int channel;  // input channel with a sample of 1.03e-6 in the last block; -1 none
  };
  const Case cases[] = {
      {"mono, input below the threshold", 1, 1, {}, -1},
      {"stereo, 64-bit", 2, 2, {.wide = true}, -1},
      {"stereo in place", 2, 2, {.inPlace = true}, -1},
      {"mono into three outputs, 64-bit", 1, 3, {.wide = true}, -1},
      {"mono, a sample just above the threshold", 1, 1, {}, 0},
      {"stereo, a sample on the right", 2, 2, {}, 1},
      {"stereo, 64-bit, a sample on the left", 2, 2, {.wide = true}, 0},
      {"stereo into mono, a sample on channel 1", 2, 1, {}, 1},
  };
  start();
  Plugin& p = record();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plugin()->reset(plugin());
    nearlyTwoSecondsOfSilence();
    block({Signal(BLOCK, 0.0f)});
    ASSERT_TRUE(p.idle);
    EXPECT_EQ(p.cpuLoad.load(), 0.0);
    for (const auto& m : p.meter) EXPECT_EQ(m.load(), 0.0);

    // Figures from before stay while idle: plant some and see them untouched. The input is a
    // tone just below the threshold, which a running amplifier would pass on (faintly).
    p.cpuLoad.store(0.25);
    for (auto& m : p.meter) m.store(0.5);
    const std::vector<double> state = p.amp->core.runner.x;
    const int meterCount = p.meterCount;
    const Signal faint = sine(0.97e-6, 440.0, RATE, BLOCK);
    std::vector<Signal> in(c.ins, faint);
    for (int b = 0; b < 3; ++b) {
      const Channels out = block(in, c.outs, c.shape);
      ASSERT_EQ(out.size(), c.outs);
      for (uint32_t ch = 0; ch < c.outs; ++ch)
        EXPECT_EQ(firstDifference(out[ch], Signal(BLOCK, 0.0f)), -1) << "channel " << ch;
    }
    EXPECT_TRUE(p.idle);
    EXPECT_EQ(p.amp->core.runner.x, state) << "the amplifier ran";
    EXPECT_EQ(p.meterCount, meterCount);
    EXPECT_EQ(p.cpuLoad.load(), 0.25);
    for (const auto& m : p.meter) EXPECT_EQ(m.load(), 0.5);
    if (c.channel < 0) continue;

    // A sample just above the threshold wakes the block it is in: the amplifier runs over all of
    // it and the faint tone comes through.
    in[size_t(c.channel)][BLOCK - 1] = 1.03e-6f;
    const Channels out = block(in, c.outs, c.shape);
    EXPECT_FALSE(p.idle);
    EXPECT_EQ(p.silentSamples, 0);
    EXPECT_GT(peakOf(out), 0.0) << "the amplifier did not run";
    EXPECT_NE(p.amp->core.runner.x, state) << "the amplifier did not run";
  }
}

// A reset (and so the start of every processing run) leaves idle: the next block runs the amplifier.
TEST_F(Idle, AResetWakesIt) {
  start();
  Plugin& p = record();
  nearlyTwoSecondsOfSilence();
  const std::vector<Signal> faint{sine(0.97e-6, 440.0, RATE, BLOCK)};  // silent by the threshold
  block(faint);  // completes the two seconds
  ASSERT_TRUE(p.idle);
  EXPECT_EQ(peakOf(block(faint)), 0.0);
  plugin()->reset(plugin());
  const Channels out = block(faint);
  EXPECT_FALSE(p.idle);
  EXPECT_EQ(p.silentSamples, BLOCK);
  EXPECT_GT(peakOf(out), 0.0) << "the amplifier did not run";
}

}  // namespace
