// The response curves: a background job builds the plot's circuit core for the current rate, and
// the curves then match what the amplifier does to a small sine.
#include <cmath>
#include <numbers>

#include "tests/plugin/audio.h"
#include "tests/plugin/linked.h"

namespace {

constexpr int POINTS = 120;
double gridHz(int k) { return 20.0 * std::pow(1000.0, k / 119.0); }

class Plot : public LinkedTest {
 protected:
  void TearDown() override {
    if (inst) plugin()->deactivate(plugin());
  }
  // Asks until the curves come back (the job delivered and the timer would have told the editor).
  void awaitCurves(std::vector<double>& cur, std::vector<double>& ref) {
    ASSERT_TRUE(waitFor([&] { return record().plotFresh.exchange(false); }));
    curves(&record(), cur, ref);
    ASSERT_EQ(cur.size(), size_t{POINTS});
    ASSERT_EQ(ref.size(), size_t{POINTS});
  }
};

TEST_F(Plot, TheFirstRequestStartsOneJobAndLaterOnesGetTheCurves) {
  // At 4x the audio's prototype is not the plot's (always 2x): the job has a real build to do.
  setValue(16, 1);
  ASSERT_TRUE(plugin()->activate(plugin(), 48000, 1, 256));
  const long jobs = plotJobCount();
  std::vector<double> cur{1.0}, ref{1.0};
  for (int ask = 0; ask < 3; ++ask) {
    curves(&record(), cur, ref);
    if (!cur.empty()) break;  // delivered already: no job is left to start
    EXPECT_TRUE(ref.empty());
  }
  EXPECT_EQ(plotJobCount() - jobs, 1);
  awaitCurves(cur, ref);
  EXPECT_EQ(plotJobCount() - jobs, 1);
  // Every parameter at its default is the neutral setting itself.
  EXPECT_EQ(cur, ref);
  // 977 Hz and 1036 Hz lie within 0.05 octave of the 1 kHz reference, where the response is
  // smooth: no more than a few tenths of a dB away from 0.
  for (int k : {67, 68}) {
    SCOPED_TRACE(k);
    EXPECT_NEAR(cur[k], 0.0, 0.3);
  }
}

TEST_F(Plot, ANewSampleRateGivesEmptyCurvesAndANewJob) {
  ASSERT_TRUE(plugin()->activate(plugin(), 48000, 1, 256));
  std::vector<double> cur, ref;
  curves(&record(), cur, ref);
  awaitCurves(cur, ref);
  // A core for 48 kHz is delivered but not taken when the rate changes to 44.1 kHz.
  plugin()->deactivate(plugin());
  ASSERT_TRUE(plugin()->activate(plugin(), 44100, 1, 256));
  const long jobs = plotJobCount();
  curves(&record(), cur, ref);
  EXPECT_TRUE(cur.empty() && ref.empty());
  EXPECT_EQ(plotJobCount() - jobs, 1);
  awaitCurves(cur, ref);
  EXPECT_EQ(record().plotRate, 44100);
}

// The current curve against the amplifier itself: a small sine at grid frequencies through a
// 2x amplifier at the same setting, its gain measured by correlation over whole periods, in dB
// relative to the gain at 1 kHz.
TEST_F(Plot, TheCurrentCurveIsTheAmplifiersSmallSignalResponse) {
  constexpr double RATE = 48000;
  const std::pair<clap_id, double> knobs[] = {{1, -3}, {2, 2}, {3, 4}, {4, -2}, {6, 3}, {13, 0}};
  for (const auto& [id, v] : knobs) setValue(id, v);
  ASSERT_TRUE(plugin()->activate(plugin(), RATE, 1, 256));
  std::vector<double> cur, ref;
  curves(&record(), cur, ref);
  awaitCurves(cur, ref);
  for (double v : cur) EXPECT_GE(v, -240.0);
  EXPECT_NE(cur, ref);

  Reference amp(RATE, 2);
  amp.set(settingOf(record()));
  // Gain at f: 0.2 s to settle, then the amplitude of a least-squares fit of sin, cos and a
  // constant over the next 0.2 s. 1 mV at the input keeps every stage far from its rails.
  auto gain = [&](double f) {
    Reference a = amp;
    const size_t settle = size_t(0.2 * RATE), n = size_t(0.2 * RATE), delay = 31;  // the chain's delay
    const Signal y = a.run(sine(0.01, f, RATE, settle + n + delay));
    double m[3][4] = {};  // normal equations [G | G^T y] for the basis (sin, cos, 1)
    for (size_t k = 0; k < n; ++k) {
      const double ph = 2 * std::numbers::pi * f * double(settle + k) / RATE;
      const double b[3] = {std::sin(ph), std::cos(ph), 1.0};
      for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) m[r][c] += b[r] * b[c];
        m[r][3] += b[r] * y[settle + delay + k];
      }
    }
    for (int piv = 0; piv < 3; ++piv)  // Gauss-Jordan; the Gram matrix is well conditioned
      for (int r = 0; r < 3; ++r)
        if (r != piv) {
          const double q = m[r][piv] / m[piv][piv];
          for (int c = 0; c < 4; ++c) m[r][c] -= q * m[piv][c];
        }
    return std::hypot(m[0][3] / m[0][0], m[1][3] / m[1][1]);
  };
  const double at1k = gain(1000.0);
  for (int k : {17, 50, 90}) {
    const double f = gridHz(k);
    SCOPED_TRACE(f);
    // Trapezoidal integration at the 96 kHz circuit rate shifts 3.7 kHz by 0.6 % (0.009 octave),
    // under 0.02 dB on a slope of about 2 dB per octave; the decimator's passband ripple is far
    // smaller.
    EXPECT_NEAR(20 * std::log10(gain(f) / at1k), cur[k], 0.02);
  }
}

}  // namespace
