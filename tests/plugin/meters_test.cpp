// The read-outs the editor shows: which amplifier peak feeds which meter and how it is scaled, the
// output power in watts, both channels of a stereo block, the 100 ms refresh, the load figure, and
// what the host timer hands on to the editor.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "gui/panel.h"
#include "tests/plugin/audio.h"
#include "tests/plugin/linked.h"

namespace {

constexpr double RATE = 48000.0;
constexpr uint32_t BLOCK = 1200;  // four blocks make the 100 ms meter period at 48 kHz
constexpr double RAIL = 13.5;     // op-amp output swing: a drive read-out of 1.0
constexpr double LOAD = 8.0;      // the power amplifier's load, ohms

// The five read-outs a set of held peak voltages must give: stage peaks over the rail, and the
// power of a sine of that peak voltage into the load, V^2 / (2 R).
std::vector<double> readouts(const double peak[5]) {
  return {peak[0] / RAIL, peak[1] / RAIL, peak[2] / RAIL, peak[3] / RAIL, peak[4] * peak[4] / (2 * LOAD)};
}

class Meters : public LinkedTest {
 protected:
  void SetUp() override {
    LinkedTest::SetUp();
    setValue(19, 1);  // fixed input reference: the amplifier sees the samples as they are
    ASSERT_TRUE(plugin()->activate(plugin(), RATE, 1, 4096));
    ASSERT_TRUE(plugin()->start_processing(plugin()));
  }
  void TearDown() override {
    {
      std::lock_guard<std::recursive_mutex> lock(record().guiM);
      record().gui.reset();
    }
    plugin()->stop_processing(plugin());
    plugin()->deactivate(plugin());
  }
  std::vector<double> meters() {
    std::vector<double> m;
    for (const auto& v : record().meter) m.push_back(v.load());
    return m;
  }
  // The 2x amplifier at 48 kHz at the default setting, built once.
  static const Reference& base() {
    static const Reference r = [] {
      Reference x(RATE, 2);
      x.set(q3::Setting());
      return x;
    }();
    return r;
  }
};

// Peaks written straight into the running amplifiers, read back through the meters: every
// read-out comes from its own stage, scaled by hand, the power in watts.
TEST_F(Meters, EachReadOutIsItsStagesPeakOverTheRailAndThePowerInWatts) {
  Plugin& p = record();
  struct Case {
    const char* name;
    double left[5], right[5];  // held peaks (V) put into amp and, for a stereo case, amp2
    bool stereo;
    double want[5];
  };
  const Case cases[] = {
      // 40 V peak into 8 ohm is the rated 100 W.
      {"one amplifier", {2.7, 6.75, 13.5, 20.25, 40.0}, {}, false, {0.2, 0.5, 1.0, 1.5, 100.0}},
      {"the clipper's knee", {1.35, 0.675, 4.05, 27.0, 37.0}, {}, false, {0.1, 0.05, 0.3, 2.0, 85.5625}},
      // Channel 2 ran: each read-out is the larger of the two amplifiers'.
      {"two amplifiers, the larger of each", {2.7, 13.5, 1.35, 1.35, 40.0}, {6.75, 1.35, 20.25, 4.05, 20.0},
       true, {0.5, 1.0, 1.5, 0.3, 100.0}},
      {"two amplifiers, channel 2 louder", {1.35, 1.35, 1.35, 1.35, 4.0}, {2.7, 6.75, 13.5, 20.25, 40.0}, true,
       {0.2, 0.5, 1.0, 1.5, 100.0}},
  };
  // Left and right differ by a step far below anything the meters show: both amplifiers run.
  const Signal quiet(BLOCK, 0.0f), faint(BLOCK, 1e-9f);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Signal> in = c.stereo ? std::vector<Signal>{quiet, faint} : std::vector<Signal>{quiet};
    const uint32_t outs = c.stereo ? 2 : 1;
    p.meterCount = 0;
    processBlock(plugin(), in, outs);  // a stereo block that differs gives channel 2 its amplifier
    if (c.stereo) {
      ASSERT_FALSE(p.chanSame);
    }
    for (int k = 0; k < 5; ++k) {
      ASSERT_LT(p.amp->peak[k], 0.5) << "the amplifiers' own peaks stay below the planted ones";
      p.amp->peak[k] = c.left[k];
      if (c.stereo) {
        ASSERT_LT(p.amp2->peak[k], 0.5);
        p.amp2->peak[k] = c.right[k];
      }
    }
    const std::vector<double> before = meters();
    processBlock(plugin(), in, outs);
    processBlock(plugin(), in, outs);  // 3600 samples: not yet 100 ms
    EXPECT_EQ(meters(), before) << "refreshed before 100 ms";
    processBlock(plugin(), in, outs);  // 4800 samples
    const std::vector<double> got = meters();
    for (int k = 0; k < 5; ++k) EXPECT_NEAR(got[k], c.want[k], 1e-12 * c.want[k]) << "read-out " << k;
    // The amplifiers' peaks were taken: the next period starts from nothing.
    for (int k = 0; k < 5; ++k) {
      EXPECT_EQ(p.amp->peak[k], 0.0) << k;
      if (c.stereo) {
        EXPECT_EQ(p.amp2->peak[k], 0.0) << k;
      }
    }
  }
}

// A tone through the plug-in: the meters show what the amplifier running each channel reached, a
// signal on only the left or only the right shows all the same, and the next period starts anew.
TEST_F(Meters, FollowTheAmplifierOfEachChannel) {
  Plugin& p = record();
  const Signal tone = sine(0.5, 110.0, RATE, 4 * BLOCK), quiet(4 * BLOCK, 0.0f);
  struct Case {
    const char* name;
    const Signal* left;
    const Signal* right;  // null: mono
  };
  const Case cases[] = {
      {"mono", &tone, nullptr},
      {"identical stereo", &tone, &tone},
      {"only the left", &tone, &quiet},
      {"only the right", &quiet, &tone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plugin()->reset(plugin());
    p.meterCount = 0;
    std::vector<Signal> in{*c.left};
    if (c.right) in.push_back(*c.right);
    const uint32_t outs = c.right ? 2 : 1;
    const Channels out = processBlocks(plugin(), in, outs, BLOCK);

    // Channel 2 has its own amplifier only when the channels differ; it starts from channel 1's state.
    const bool two = c.right && c.right != c.left;
    Reference one = base(), other = base();
    EXPECT_EQ(firstDifference(out[0], one.run(*c.left)), -1);
    if (two) {
      EXPECT_EQ(firstDifference(out[1], other.run(*c.right)), -1);
    }
    std::vector<double> want = readouts(one.amp.peak);
    if (two) {
      const std::vector<double> second = readouts(other.amp.peak);
      for (int k = 0; k < 5; ++k) want[k] = std::max(want[k], second[k]);
    }
    const std::vector<double> got = meters();
    for (int k = 0; k < 5; ++k) EXPECT_NEAR(got[k], want[k], 1e-12 * want[k]) << "read-out " << k;
    // Every stage of the tone's channel moved well off zero.
    for (int k = 0; k < 5; ++k) EXPECT_GT(got[k], 0.005) << "read-out " << k;

    // The power read-out is the sine power of the output level: 50 V at the power amplifier is
    // 1.0 at the output (the oversampled peak lies a little above the decimated one).
    double outPeak = 0;
    for (const auto& ch : out)
      for (double v : ch) outPeak = std::max(outPeak, std::fabs(v));
    const double watts = (50 * outPeak) * (50 * outPeak) / (2 * LOAD);
    EXPECT_NEAR(got[4], watts, 0.03 * watts);

    // Silence: once the tail has died away (the first 100 ms), the next 100 ms show only what the
    // silent circuit reaches.
    std::vector<Signal> hush(in.size(), quiet);
    processBlocks(plugin(), hush, outs, BLOCK);
    processBlocks(plugin(), hush, outs, BLOCK);
    const std::vector<double> after = meters();
    for (int k = 0; k < 5; ++k) EXPECT_LT(after[k], 0.2 * got[k]) << "read-out " << k << " held over";
  }
}

// The load is the smoothed share of each block's real-time length spent processing it: 1.0 is one
// core fully busy. It lies between what the fastest block and the slowest block took (measured
// around the whole call, which the plug-in's own measurement lies within).
TEST_F(Meters, LoadIsTheShareOfTheBlocksRealTime) {
  Plugin& p = record();
  constexpr uint32_t N = 256;
  constexpr int BLOCKS = 60;
  const double length = N / RATE;  // s
  const Signal tone = sine(0.5, 110.0, RATE, N);
  double fastest = 1e9, slowest = 0;
  ASSERT_EQ(p.cpuLoad.load(), 0.0);
  for (int b = 0; b < BLOCKS; ++b) {
    const auto t0 = std::chrono::steady_clock::now();
    processBlock(plugin(), {tone}, 1);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    fastest = std::min(fastest, took / length);
    slowest = std::max(slowest, took / length);
  }
  const double load = p.cpuLoad.load();
  // Smoothed 0.9 old + 0.1 new from 0: after 60 blocks the weights sum to 1 - 0.9^60.
  EXPECT_LE(load, slowest);
  // The amplifiers are nearly all of a block's work; a tenth of the fastest block is a floor that
  // no scheduling noise reaches, while a load taken as a percent or a thousandth is far off.
  EXPECT_GE(load, 0.1 * (1 - std::pow(0.9, BLOCKS)) * fastest);
  EXPECT_GT(load, 0.0);
}

// What each timer tick hands to the editor (an editor record without a window: the tick pumps no
// events): each meter to its own read-out with a peak hold falling 15 % a tick, the held input
// peak in dBFS, the load in percent of one core, the running and oversampling state.
TEST_F(Meters, TheTimerHandsEachFigureToItsReadOut) {
  Plugin& p = record();
  const auto* timer = inst->ext<clap_plugin_timer_support_t>(CLAP_EXT_TIMER_SUPPORT);
  ASSERT_TRUE(timer && timer->on_timer);
  {
    std::lock_guard<std::recursive_mutex> lock(p.guiM);
    p.gui = GuiPtr(new q3gui::Gui);
  }
  q3gui::Gui& g = *p.gui;
  auto tick = [&] { timer->on_timer(plugin(), 0); };

  const double first[5] = {0.1, 0.25, 0.5, 1.25, 60.0};
  for (int k = 0; k < 5; ++k) p.meter[k].store(first[k]);
  p.inPeak.store(0.5);
  p.cpuLoad.store(1.0);
  p.curFactor.store(2);
  tick();
  for (int k = 0; k < 5; ++k) EXPECT_EQ(g.stageLevel[k], first[k]) << "read-out " << k;
  EXPECT_NEAR(g.inputPeakDbfs, -6.0206, 1e-4);
  EXPECT_EQ(p.status, "CPU 100 % of one core \u00b7 2x oversampling \u00b7 48000 Hz");
  EXPECT_TRUE(g.metersLive);
  EXPECT_EQ(g.running4x, 0);

  // Lower meters: each read-out holds 85 % of its last value unless its meter is higher.
  const double second[5] = {0.2, 0.0, 0.5, 1.0, 10.0};
  for (int k = 0; k < 5; ++k) p.meter[k].store(second[k]);
  p.inPeak.store(0.0);
  p.curFactor.store(4);  // a change of factor shows at once, with the load figure of now
  p.cpuLoad.store(0.376);
  tick();
  for (int k = 0; k < 5; ++k) EXPECT_DOUBLE_EQ(g.stageLevel[k], std::max(0.85 * first[k], second[k])) << "read-out " << k;
  EXPECT_EQ(g.inputPeakDbfs, -999.0);
  EXPECT_EQ(g.running4x, 1);
  EXPECT_EQ(p.status, "CPU 38 % of one core \u00b7 4x oversampling \u00b7 48000 Hz");

  p.idle.store(true);
  tick();
  EXPECT_FALSE(g.metersLive);
}

}  // namespace
