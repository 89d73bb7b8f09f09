// Audio processing through the loaded module, as a DAW drives it: the sound is the amplifier's,
// sample for sample, and the shell's hand-overs (fades, output gain, input reference, idle, host
// gaps, the second channel) do exactly what they promise.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>

#include "tests/plugin/audio.h"
#include "tests/plugin/fixture.h"
#include "tests/plugin/linked.h"

namespace {

constexpr double RATE = 48000.0;
constexpr double PI = 3.141592653589793;
constexpr uint32_t BLOCK = 256;

class Process : public PluginTest {
 protected:
  // Activates at 48 kHz with the fixed input reference ("0 dBFS") unless told otherwise, and
  // starts processing: the first block starts from the prototype.
  void start(bool fixedReference = true, uint32_t maxFrames = 1024) {
    if (fixedReference) setValue(19, 1);
    ASSERT_TRUE(plugin()->activate(plugin(), RATE, 1, maxFrames));
    ASSERT_TRUE(plugin()->start_processing(plugin()));
  }
  void TearDown() override {
    plugin()->stop_processing(plugin());
    plugin()->deactivate(plugin());
  }
  Channels block(const std::vector<Signal>& in, uint32_t outChannels = 1, Shape shape = {},
                 const testhost::InputEvents* events = nullptr) {
    return processBlock(plugin(), in, outChannels, shape, events ? events->list() : nullptr);
  }
  // The 2x amplifier at 48 kHz, built once per test.
  static const Reference& base() {
    static const Reference r = [] {
      Reference x(RATE, 2);
      x.set(q3::Setting());
      return x;
    }();
    return r;
  }
};

// The setting the parameter table documents: knob p as p / 10 (unipolar) or (p + 5) / 10
// (bipolar), foot switches on above 0.5, taper by its choice.
struct Knobs {
  double volume = 5, treble = 0, bass = 0, eq1Level = 0, eq2Freq = 5;
  bool eq2On = true;
  int taper = 0;
  double instrumentMv = 100;
  q3::Setting setting() const {
    q3::Setting s;
    s.volume = volume / 10;
    s.treble = (treble + 5) / 10;
    s.bass = (bass + 5) / 10;
    s.eq1Level = (eq1Level + 5) / 10;
    s.eq2Freq = eq2Freq / 10;
    s.eq2On = eq2On;
    s.taper = taper;
    return s;
  }
};

TEST_F(Process, SoundsLikeTheAmplifierSampleForSample) {
  struct Case {
    const char* name;
    uint32_t inChannels, outChannels;
    Shape shape;
    Knobs knobs;
    double tol;
  };
  Knobs driven;
  driven.volume = 8;
  driven.treble = -2;
  driven.bass = 3;
  driven.eq1Level = 4;
  driven.eq2Freq = 9.5;
  driven.eq2On = false;
  driven.taper = 1;
  driven.instrumentMv = 1500;
  const Case cases[] = {
      {"mono in, mono out", 1, 1, {}, {}, 0.0},
      {"mono in feeds both stereo outputs", 1, 2, {}, {}, 0.0},
      {"identical stereo", 2, 2, {}, {}, 0.0},
      {"64-bit buffers", 2, 2, {.wide = true}, {}, 0.0},
      {"in-place stereo buffers", 2, 2, {.inPlace = true}, {}, 0.0},
      {"in-place 64-bit mono", 1, 1, {.wide = true, .inPlace = true}, {}, 0.0},
      // With changed switches the plug-in compiles the circuit twice (switches first, then the
      // knobs, through the compiler's incremental path), the reference once; the system matrices
      // then differ in their last double bits, which reaches the float output as a rounding step
      // of at most a couple of float ulps (1.2e-7 at full scale).
      {"driven hard at another setting", 1, 2, {}, driven, 2.4e-7},
  };
  start();
  const Signal x = sine(0.9, 110.0, RATE, 8 * BLOCK);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Knobs& k = c.knobs;
    const std::pair<clap_id, double> values[] = {{0, k.volume},  {1, k.treble}, {3, k.bass},
                                                 {4, k.eq1Level}, {11, k.eq2Freq}, {13, k.eq2On ? 1.0 : 0.0},
                                                 {18, double(k.taper)}, {15, k.instrumentMv}};
    testhost::InputEvents events;
    for (const auto& [id, v] : values) events.paramValue(id, v);
    plugin()->reset(plugin());  // the next block starts from the prototype with these values
    Reference ref = base();
    ref.set(k.setting(), k.instrumentMv / 1000.0);
    const Signal want = ref.run(x);

    Channels got(c.outChannels);
    for (size_t at = 0; at < x.size(); at += BLOCK) {
      const std::vector<Signal> in(c.inChannels, slice(x, at, BLOCK));
      const Channels o = block(in, c.outChannels, c.shape, at == 0 ? &events : nullptr);
      for (uint32_t ch = 0; ch < c.outChannels; ++ch) got[ch].insert(got[ch].end(), o[ch].begin(), o[ch].end());
    }
    for (uint32_t ch = 0; ch < c.outChannels; ++ch)
      EXPECT_EQ(firstDifference(got[ch], want, c.tol), -1) << "channel " << ch;
  }
}

// Raised-cosine fade shape: 0 at t = 0, 1 at t = 1.
double raised(double t) { return 0.5 - 0.5 * std::cos(PI * t); }

// Gain of sample j counted from the block in which a switch changes, at 48 kHz and 0 dB: a 3 ms
// (144-sample) fade-out, the change, 31 zero samples, then a 4 ms (192-sample) raised-cosine
// fade-in.
double switchGain(long j) {
  constexpr long OUT = 144, ZEROS = 31, IN = 192;
  if (j < OUT) return 1.0 - raised(double(j) / OUT);
  j -= OUT + ZEROS;
  if (j < 0) return 0.0;
  return j < IN ? raised(double(j) / IN) : 1.0;
}

TEST_F(Process, ASwitchChangeFadesOutSwitchesAndFadesBackIn) {
  struct Case {
    const char* name;
    uint32_t block;  // the fade-out ends inside the first block, at its end, or two blocks later
    clap_id id;      // the switch that moves, from its default to value
    double value;
    double tol;
  };
  const Case cases[] = {
      {"EQ 1 off, in one block", 256, 8, 0, 0.0},
      {"EQ 1 off, the fade-out ending with its block", 144, 8, 0, 0.0},
      {"EQ 1 off, over three blocks", 64, 8, 0, 0.0},
      {"EQ 2 off", 256, 13, 0, 0.0},
      {"power amp linear", 256, 14, 0, 0.0},
      // The new taper moves every A pot's resistances; the plug-in's core compiles that through
      // the compiler's incremental path, the reference's copied core from scratch: the system
      // matrices differ in their last bits, a float rounding step in the output (1.2e-7 at 1.0).
      {"pot taper linear", 256, 18, 2, 2.4e-7},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plugin()->reset(plugin());
    Reference ref = base();
    const size_t before = 4 * c.block, after = 2304;  // whole blocks of every size
    const Signal x = sine(0.9, 220.0, RATE, before + after);
    const Channels lead = processBlocks(plugin(), {slice(x, 0, before)}, 1, c.block);
    ASSERT_EQ(firstDifference(lead[0], ref.run(slice(x, 0, before))), -1);

    // The switch moves exactly where the fade-out ends.
    testhost::InputEvents change;
    change.paramValue(c.id, c.value);
    std::vector<double> got;
    for (size_t at = before; at < x.size(); at += c.block) {
      const Channels o = block({slice(x, at, c.block)}, 1, {}, at == before ? &change : nullptr);
      got.insert(got.end(), o[0].begin(), o[0].end());
    }
    Signal want = ref.run(slice(x, before, 144));
    q3::Setting moved;  // every knob where it was: only the switch moves
    moved.eq1On = c.id != 8;
    moved.eq2On = c.id != 13;
    moved.taper = c.id == 18 ? int(c.value) : 0;
    ref.amp.core.apply(moved);
    ref.amp.clip = c.id != 14;
    const Signal rest = ref.run(slice(x, before + 144, after - 144));
    want.insert(want.end(), rest.begin(), rest.end());
    for (size_t j = 0; j < want.size(); ++j) want[j] = static_cast<float>(want[j] * switchGain(long(j)));
    EXPECT_EQ(firstDifference(got, want, c.tol), -1);
    // The silence between the two fades: the switch sample and the 30 held ones.
    for (size_t j = 144; j < 175; ++j) EXPECT_EQ(got[j], 0.0) << j;
    EXPECT_NE(got[143], 0.0);

    testhost::InputEvents back;  // the default again for the next case
    back.paramValue(c.id, c.id == 18 ? 0.0 : 1.0);
    params->flush(plugin(), back.list(), nullptr);
  }
}

TEST_F(Process, ASwitchChangeRightAfterAResetAppliesWithoutAFade) {
  start();
  testhost::InputEvents off;
  off.paramValue(8, 0);
  Reference ref = base();
  q3::Setting eqOff;
  eqOff.eq1On = false;
  ref.set(eqOff);
  const Signal x = sine(0.9, 220.0, RATE, BLOCK);
  const Channels got = block({x}, 1, {}, &off);
  EXPECT_EQ(firstDifference(got[0], ref.run(x)), -1);
}

TEST_F(Process, OutputLevelGlidesWithA20msTimeConstantExceptAfterAReset) {
  const double target = std::pow(10.0, 6.0 / 20.0);  // +6 dB
  const double a = std::exp(-1.0 / (0.02 * RATE));   // one-pole smoother per sample
  struct Case {
    const char* name;
    bool afterReset;
  };
  const Case cases[] = {{"while running: a ramp", false}, {"in the first block after a reset: at once", true}};
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setValue(17, 0);
    plugin()->reset(plugin());
    Reference ref = base();
    const Signal x = sine(0.5, 330.0, RATE, 8 * BLOCK);
    size_t at = 0;
    if (!c.afterReset) {
      const Channels lead = processBlocks(plugin(), {slice(x, 0, 2 * BLOCK)}, 1, BLOCK);
      ASSERT_EQ(firstDifference(lead[0], ref.run(slice(x, 0, 2 * BLOCK))), -1);
      at = 2 * BLOCK;
    }
    testhost::InputEvents up;
    up.paramValue(17, 6);
    std::vector<double> got;
    for (size_t k = at; k < x.size(); k += BLOCK) {
      const Channels o = block({slice(x, k, BLOCK)}, 1, {}, k == at ? &up : nullptr);
      got.insert(got.end(), o[0].begin(), o[0].end());
    }
    Signal want = ref.run(slice(x, at, x.size() - at));
    for (size_t j = 0; j < want.size(); ++j) {
      // After j + 1 smoother steps from 1: W = T + (1 - T) a^(j+1).
      const double w = c.afterReset ? target : target + (1.0 - target) * std::pow(a, double(j + 1));
      want[j] = static_cast<float>(want[j] * w);
    }
    // The plug-in runs the smoother step by step, the closed form jumps there: the gains agree to
    // a few double ulps, which can tip the float product by one ulp (2.4e-7 below 2.0).
    EXPECT_EQ(firstDifference(got, want, 2.4e-7), -1);
  }
}

// Held input peak as the saved state reports it (key 999).
double heldPeak(const std::string& state) {
  const size_t at = state.find("999=");
  return at == std::string::npos ? -1.0 : std::strtod(state.c_str() + at + 4, nullptr);
}

TEST_F(Process, AutomaticInputReferenceScalesByTheHeldPeak) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  struct Case {
    const char* name;
    std::vector<double> left, right;  // right empty: mono
    std::vector<double> factor;       // what each sample is multiplied by
    double held;
  };
  const Case cases[] = {
      {"a first 0.5 becomes 1.0, later 0.25 become 0.5", {0.5, 0.25, -0.25, 0.25}, {}, {2, 2, 2, 2}, 0.5},
      {"the peak rises within the block", {0.2, 0.4, 0.2, -0.1}, {}, {5, 2.5, 2.5, 2.5}, 0.4},
      {"a peak below 0.01 is raised by 100, not more", {0.001, -0.0005, 0.0002}, {}, {100, 100, 100}, 0.001},
      {"2000 holds the peak at 1000 and is itself scaled by 0.001", {2000, 500, -1000}, {}, {0.001, 0.001, 0.001}, 1000},
      {"samples that are not finite leave the peak alone", {0.5, nan, inf, -inf, 0.25}, {}, {2, 2, 2, 2, 2}, 0.5},
      {"stereo takes the louder channel", {0.5, 0.1}, {-0.8, 0.2}, {1.25, 1.25}, 0.8},
  };
  ASSERT_TRUE(load("19=0\n"));  // "Peak of your playing (auto)"
  start(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(load("19=0\n"));  // loading a state clears the held peak
    plugin()->reset(plugin());
    const bool stereo = !c.right.empty();
    std::vector<Signal> in(stereo ? 2 : 1, Signal(64, 0.0f));
    std::vector<Signal> scaled = in;
    for (size_t j = 0; j < c.left.size(); ++j) {
      in[0][j] = static_cast<float>(c.left[j]);
      scaled[0][j] = static_cast<float>(in[0][j] * c.factor[j]);
      if (stereo) {
        in[1][j] = static_cast<float>(c.right[j]);
        scaled[1][j] = static_cast<float>(in[1][j] * c.factor[j]);
      }
    }
    for (size_t j = c.left.size(); j < 64; ++j) {  // the rest is silence, scaled all the same
      for (auto& s : scaled) s[j] = 0.0f;
    }
    const Channels got = block(in, stereo ? 2 : 1);
    Reference left = base(), right = base();
    EXPECT_EQ(firstDifference(got[0], left.run(scaled[0])), -1);
    if (stereo) {
      EXPECT_EQ(firstDifference(got[1], right.run(scaled[1])), -1);
    }
    EXPECT_EQ(heldPeak(saved()), double(float(c.held)));  // the peak of float samples
  }
}

TEST_F(Process, GoesIdleAfterTwoSecondsOfSilenceAndWakesWithinTheBlock) {
  start();
  Reference ref = base();
  const Signal quiet(BLOCK, 0.0f);
  const size_t silentBlocks = size_t(2 * RATE) / BLOCK;  // 375 blocks of 256 make 2 s
  for (size_t b = 0; b < silentBlocks; ++b) {
    const Channels o = block({quiet});
    ASSERT_EQ(firstDifference(o[0], ref.run(quiet)), -1) << "block " << b;
  }
  // Idle: zeros out, and the amplifier stands still (the reference does not run either).
  for (int b = 0; b < 10; ++b) {
    const Channels o = block({quiet}, 2);
    for (const auto& ch : o) ASSERT_EQ(firstDifference(ch, Signal(BLOCK, 0.0f)), -1) << "block " << b;
  }
  // A switch change while idle applies at once, with no fade.
  testhost::InputEvents off;
  off.paramValue(8, 0);
  block({quiet}, 1, {}, &off);
  q3::Setting eqOff;
  eqOff.eq1On = false;
  ref.amp.core.apply(eqOff);
  // A host pause while idle is no reason to start over.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Sound in the middle of a block wakes the whole block.
  Signal wake(BLOCK, 0.0f);
  const Signal tone = sine(0.5, 440.0, RATE, BLOCK - 100);
  std::copy(tone.begin(), tone.end(), wake.begin() + 100);
  const Channels got = block({wake});
  EXPECT_EQ(firstDifference(got[0], ref.run(wake)), -1);
  EXPECT_NE(got[0][BLOCK - 1], 0.0);
}

TEST_F(Process, AHostPauseLongerThanThreeBlocksOr200msResetsTheAmplifier) {
  struct Case {
    const char* name;
    uint32_t block;
    int pauseMs;
    bool resets;
  };
  const Case cases[] = {
      {"no pause", 64, 0, false},
      {"300 ms between short blocks", 64, 300, true},
      {"300 ms between blocks of 340 ms", 16384, 300, false},
  };
  start(true, 16384);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plugin()->reset(plugin());
    Reference ref = base();
    const Signal x = sine(0.7, 150.0, RATE, 3 * c.block);
    // The second block comes a block's duration after the first, as a host playing in real time
    // gives them.
    ASSERT_EQ(firstDifference(block({slice(x, 0, c.block)})[0], ref.run(slice(x, 0, c.block))), -1);
    if (c.block < 4096) std::this_thread::sleep_for(std::chrono::microseconds(int64_t(1e6 * c.block / RATE) + 1));
    ASSERT_EQ(firstDifference(block({slice(x, c.block, c.block)})[0], ref.run(slice(x, c.block, c.block))), -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(c.pauseMs));
    const Signal last = slice(x, 2 * c.block, c.block);
    const Channels got = block({last});
    Reference fresh = base();
    EXPECT_EQ(firstDifference(got[0], (c.resets ? fresh : ref).run(last)), -1);
  }
}

// A render must not depend on how fast the host ran it. A pause is judged by the host's
// steady_time where it gives one (a jump forward beyond the last block's end by more than three
// blocks or 200 ms), by the wall clock only where it gives none, and never by the wall clock in
// offline mode, where a stall of the host (a slow disk, a stopped process) says nothing about the
// audio, nor while the host delivers blocks much faster than they last (a render it did not
// announce). Where nothing counts as a pause the output continues bit for bit.
TEST_F(Process, APauseIsJudgedByTheHostsSteadyTimeAndNeverByTheClockOffline) {
  constexpr uint32_t N = 64;
  struct Case {
    const char* name;
    bool offline;
    bool steady;    // the host gives steady_time
    int stallMs;    // wall-clock stall before the last block
    int64_t jump;   // steady_time of the last block beyond the previous block's end
    bool resets;
    bool paced = true;  // the blocks before the stall come at a real-time pace, not back to back
  };
  const Case cases[] = {
      {"realtime, no steady time, stall", false, false, 300, 0, true},
      {"offline, no steady time, stall", true, false, 300, 0, false},
      {"realtime, continuous steady time, stall", false, true, 300, 0, false},
      {"offline, continuous steady time, stall", true, true, 300, 0, false},
      {"realtime, steady time jumps 1 s", false, true, 0, 48000, true},
      {"offline, steady time jumps 1 s", true, true, 0, 48000, true},
      {"steady time jumps 0.1 s", false, true, 0, 4800, false},
      {"steady time stands still, stall", false, true, 300, -int64_t{N}, false},
      {"realtime, no steady time, stall of blocks that came back to back", false, false, 300, 0, false, false},
  };
  const auto* render = inst->ext<clap_plugin_render_t>(CLAP_EXT_RENDER);
  ASSERT_TRUE(render && render->set && render->has_hard_realtime_requirement);
  EXPECT_FALSE(render->has_hard_realtime_requirement(plugin()));
  EXPECT_FALSE(render->set(plugin(), 7)) << "an unknown mode";
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Blocks that come back to back are told from paced ones by a gap of a quarter block: with long
    // blocks here (21 ms), a test process the machine preempts between two calls still counts as
    // calling back to back.
    const uint32_t n = c.paced ? N : 4096;
    ASSERT_TRUE(render->set(plugin(), c.offline ? CLAP_RENDER_OFFLINE : CLAP_RENDER_REALTIME));
    plugin()->reset(plugin());
    Reference ref = base();
    const Signal x = sine(0.7, 150.0, RATE, 3 * n);
    int64_t t = c.steady ? 1000000 : -1;
    // The reference runs before, so that blocks meant to come back to back do.
    const Signal want[2] = {ref.run(slice(x, 0, n)), ref.run(slice(x, n, n))};
    Channels got[2];
    for (uint32_t b = 0; b < 2; ++b) {
      if (b > 0 && c.paced) std::this_thread::sleep_for(std::chrono::microseconds(int64_t(1e6 * n / RATE) + 1));
      got[b] = processBlock(plugin(), {slice(x, b * n, n)}, 1, {}, nullptr, t);
      if (c.steady) t += n;
    }
    for (uint32_t b = 0; b < 2; ++b) ASSERT_EQ(firstDifference(got[b][0], want[b]), -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(c.stallMs));
    if (c.steady) t += c.jump;
    const Signal last = slice(x, 2 * n, n);
    const Channels out = processBlock(plugin(), {last}, 1, {}, nullptr, t);
    Reference fresh = base();
    EXPECT_EQ(firstDifference(out[0], (c.resets ? fresh : ref).run(last)), -1);
  }
  ASSERT_TRUE(render->set(plugin(), CLAP_RENDER_REALTIME));
}

TEST_F(Process, ChannelTwoContinuesFromChannelOnesExactState) {
  start();
  Reference one = base();
  const Signal x = sine(0.8, 110.0, RATE, 8 * BLOCK);
  const Channels lead = processBlocks(plugin(), {slice(x, 0, 4 * BLOCK), slice(x, 0, 4 * BLOCK)}, 2, BLOCK);
  const Signal shared = one.run(slice(x, 0, 4 * BLOCK));
  ASSERT_EQ(firstDifference(lead[0], shared), -1);
  ASSERT_EQ(firstDifference(lead[1], shared), -1);
  // From here the right channel is quieter: its amplifier starts as a copy of the left one.
  Reference two = one;
  Signal right = slice(x, 4 * BLOCK, 4 * BLOCK);
  for (float& v : right) v *= 0.5f;
  const Channels got = processBlocks(plugin(), {slice(x, 4 * BLOCK, 4 * BLOCK), right}, 2, BLOCK);
  EXPECT_EQ(firstDifference(got[0], one.run(slice(x, 4 * BLOCK, 4 * BLOCK))), -1);
  EXPECT_EQ(firstDifference(got[1], two.run(right)), -1);
}

// What only the record shows: which amplifiers run, and the figures the editor's timer reads.
class ProcessRecord : public LinkedTest {
 protected:
  void SetUp() override {
    LinkedTest::SetUp();
    setValue(19, 1);
    ASSERT_TRUE(plugin()->activate(plugin(), RATE, 1, 1024));
    ASSERT_TRUE(plugin()->start_processing(plugin()));
  }
  void TearDown() override {
    plugin()->stop_processing(plugin());
    plugin()->deactivate(plugin());
  }
  Channels stereo(const Signal& l, const Signal& r) { return processBlock(plugin(), {l, r}, 2); }
};

TEST_F(ProcessRecord, IdenticalChannelsShareOneAmplifierUntilTheyDifferAndAgainOnceConverged) {
  Plugin& p = record();
  const Signal x = sine(0.8, 110.0, RATE, 1000);
  // Identical input: channel 2 is a copy, its amplifier does not run.
  const std::vector<double> before = p.amp2->core.runner.x;
  for (int b = 0; b < 3; ++b) stereo(x, x);
  EXPECT_TRUE(p.chanSame);
  EXPECT_TRUE(p.amp2Stale);
  EXPECT_EQ(p.amp2->core.runner.x, before);

  Signal quieter = x;
  for (float& v : quieter) v *= 0.5f;
  stereo(x, quieter);
  EXPECT_FALSE(p.chanSame);
  EXPECT_FALSE(p.amp2Stale);

  // Identical again: both amplifiers run and are compared until the outputs agree within 1e-7;
  // the circuit forgets the difference within a couple of seconds.
  int blocks = 0;
  for (; blocks < 200 && !p.chanSame; ++blocks) {
    stereo(x, x);
    if (!p.chanSame) {
      EXPECT_NE(p.amp2->core.runner.x, p.amp->core.runner.x);
    }
  }
  ASSERT_TRUE(p.chanSame) << "not converged after " << blocks << " blocks";
  EXPECT_TRUE(p.amp2Stale);
  const std::vector<double> shared = p.amp2->core.runner.x;
  const Channels o = stereo(x, x);
  EXPECT_EQ(o[0], o[1]);
  EXPECT_EQ(p.amp2->core.runner.x, shared);
}

// The channels count as the same again once every output sample of a block agrees within 1e-7,
// between one and two float steps at the amplitudes played here. Followed block by block while the
// difference the quieter block left decays: a block whose outputs are a little further apart keeps
// both amplifiers, the first within it goes back to one.
TEST_F(ProcessRecord, ChannelsCountAsTheSameOnceEveryOutputSampleAgreesWithin1e7) {
  Plugin& p = record();
  constexpr size_t SMALL = 32;
  const Signal x = sine(0.8, 110.0, RATE, 480000);
  Signal quieter = slice(x, 0, SMALL);
  for (float& v : quieter) v *= 0.5f;
  stereo(slice(x, 0, SMALL), quieter);
  ASSERT_FALSE(p.chanSame);
  int nearMisses = 0;  // blocks apart by more than 1e-7 but no more than 1e-6
  for (size_t at = SMALL; at + SMALL <= x.size() && !p.chanSame; at += SMALL) {
    const Signal in = slice(x, at, SMALL);
    const Channels o = stereo(in, in);
    double apart = 0.0;
    for (size_t j = 0; j < SMALL; ++j) apart = std::max(apart, std::fabs(o[0][j] - o[1][j]));
    ASSERT_EQ(p.chanSame, apart <= 1e-7) << "block at " << at << ": outputs apart by " << apart;
    if (apart > 1e-7 && apart <= 1e-6) ++nearMisses;
  }
  ASSERT_TRUE(p.chanSame) << "never converged";
  EXPECT_GT(nearMisses, 0);  // the threshold was met from just above it
}

// The comparison itself, where a difference can be put on one sample: every sample counts, in
// either direction, and 1e-7 lies between one and two float steps at 0.75.
TEST(ChannelsConverged, EverySampleWithin1e7InEitherDirection) {
  constexpr int N = 64;
  const float base = 0.75f;
  const float up1 = std::nextafter(base, 2.0f), up2 = std::nextafter(up1, 2.0f);  // 5.96e-8, 1.19e-7 above
  const float down2 = std::nextafter(std::nextafter(base, 0.0f), 0.0f);
  struct Case {
    const char* name;
    int at;       // the one sample of channel 2 that differs
    float value;  // its value there
    bool same;
  };
  const Case cases[] = {
      {"equal", 0, base, true},
      {"one float step, first sample", 0, up1, true},
      {"two float steps (1.19e-7), first sample", 0, up2, false},
      {"two float steps, in the middle", N / 2, up2, false},
      {"two float steps, last sample", N - 1, up2, false},
      {"two float steps below", N - 1, down2, false},
      {"not a number", 5, std::numeric_limits<float>::quiet_NaN(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> l(N, base), r(N, base);
    r[size_t(c.at)] = c.value;
    EXPECT_EQ(channelsConverged(l.data(), r.data(), N), c.same);
    EXPECT_EQ(channelsConverged(r.data(), l.data(), N), c.same);
  }
}

TEST_F(ProcessRecord, IdleZeroesTheLoadAndTheMetersButNeverDuringARebuild) {
  Plugin& p = record();
  const Signal tone = sine(0.9, 110.0, RATE, 1000), quiet(1000, 0.0f);
  for (int b = 0; b < 10; ++b) processBlock(plugin(), {tone}, 1);  // 0.2 s: two meter refreshes
  EXPECT_GT(p.cpuLoad, 0.0);
  for (int k = 0; k < 4; ++k) EXPECT_GT(p.meter[k], 0.0) << k;
  EXPECT_GT(p.meter[4], 0.0);
  EXPECT_LE(p.meter[4], 44.0 * 44.0 / (2 * 8.0));  // watts, below the clipper's asymptote
  // A rebuild in flight keeps the plug-in awake: its swap needs blocks to run.
  p.rebuilding = true;
  for (int b = 0; b < 120; ++b) processBlock(plugin(), {quiet}, 1);  // 2.5 s
  EXPECT_FALSE(p.idle);
  p.rebuilding = false;
  for (int b = 0; b < 95; ++b) processBlock(plugin(), {quiet}, 1);
  EXPECT_FALSE(p.idle);  // 1.98 s of silence
  processBlock(plugin(), {quiet}, 1);
  EXPECT_TRUE(p.idle);
  EXPECT_EQ(p.cpuLoad, 0.0);
  for (const auto& m : p.meter) EXPECT_EQ(m, 0.0);
  Signal wake = quiet;
  wake[999] = 2e-6f;  // just above the 1e-6 threshold, in the block's last sample
  processBlock(plugin(), {wake}, 1);
  EXPECT_FALSE(p.idle);
}

// A state loaded on the main thread while a block runs lands between the block's read of the held
// input peak and its write-back; the loaded peak must stand, lower or higher than the block's own.
// The two halves of the block's update are driven by hand around the load.
class HeldPeak : public LinkedTest {};

TEST_F(HeldPeak, ALoadBetweenTheBlocksReadAndWriteWins) {
  struct Case {
    const char* name;
    const char* loaded;  // state loaded between the halves, null for none
    double held;         // inPeak afterwards
  };
  const Case cases[] = {
      {"no load: the block raises 0.5 to 0.8", nullptr, double(0.8f)},
      {"a lower peak", "19=0\n999=0.25\n", 0.25},
      {"a peak between the one read and the block's", "19=0\n999=0.6\n", 0.6},
      {"a higher peak than the block's", "19=0\n999=0.9\n", 0.9},
      {"a state without a peak", "19=0\n", 0.0},
  };
  Plugin& p = record();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(load("19=0\n999=0.5\n"));
    p.bufL = {0.2f, 0.8f, -0.4f, 0.1f};
    double peak = -1.0;
    const double seen = normaliseInput(&p, false, 4, peak);
    EXPECT_EQ(seen, 0.5);
    EXPECT_EQ(peak, double(0.8f));
    // By hand: 0.2 / 0.5, then the peak rises to 0.8 and divides the rest.
    const float want[4] = {float(0.2f / 0.5), float(0.8f / double(0.8f)), float(-0.4f / double(0.8f)),
                           float(0.1f / double(0.8f))};
    for (int j = 0; j < 4; ++j) EXPECT_EQ(p.bufL[j], want[j]) << "sample " << j;
    if (c.loaded) {
      ASSERT_TRUE(load(c.loaded));
    }
    commitPeak(&p, seen, peak);
    EXPECT_EQ(p.inPeak.load(), c.held);
  }
}

}  // namespace
