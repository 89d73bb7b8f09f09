// The response plot's reference curve under each pot taper: every knob at mid rotation, and the A
// pots (volume and both Q pots) at the fraction of their tracks that the taper in force puts
// there.
#include <algorithm>
#include <cmath>
#include <vector>

#include "model/core.h"
#include "model/response.h"
#include "tests/plugin/audio.h"
#include "tests/plugin/linked.h"

namespace {

constexpr double RATE = 48000;
constexpr double A_POT = 25e3;  // ohms, the volume pot's track and the Q pot's

class PlotTaper : public LinkedTest {
 protected:
  void TearDown() override {
    if (inst) plugin()->deactivate(plugin());
  }
};

// Every knob at mid rotation, both EQs on, and the A pots' mid-rotation fraction m written out:
// under the linear law a rotation is its own fraction of the track.
q3::Setting neutralAt(double m) {
  q3::Setting s;
  for (int k = 0; k < q3::Setting::kPositions; ++k) s.pos(k) = 0.5;
  s.eq1On = s.eq2On = true;
  s.taper = q3::Linear;
  s.volume = s.eq1Q = s.eq2Q = m;
  return s;
}

// The resistor of net between the named nodes, in either direction; NaN if there is none.
double resistorBetween(const dk::Net& net, const char* a, const char* b) {
  const int na = net.names.at(a), nb = b[0] == '0' ? 0 : net.names.at(b);
  for (const auto& r : net.rs)
    if ((r.a == na && r.b == nb) || (r.a == nb && r.b == na)) return r.v;
  return std::nan("");
}

double largestDifference(const std::vector<double>& x, const std::vector<double>& y) {
  double d = 0;
  for (size_t k = 0; k < x.size(); ++k) d = std::max(d, std::fabs(x[k] - y[k]));
  return d;
}

// The taper changes where the reference's A pots sit, and so its curve: the volume pot's
// resistance on either side of its wiper sets how fast the second stage's input capacitance
// rolls off the highest octaves (0.02 dB from log 15 % to log 10 %, 0.09 dB to linear at 20 kHz).
// A reference drawn with any other taper's fractions is told apart. The Q pots move the flat EQs'
// curve by under 0.001 dB, so their resistances are read from the plot's core as well.
TEST_F(PlotTaper, TheReferenceCurveFollowsThePotTaper) {
  // A current setting away from the neutral one, so the reference is not the current curve.
  const std::pair<clap_id, double> knobs[] = {{0, 8}, {1, -3}, {3, 4}, {5, 2}, {10, 9}, {11, 7}};
  for (const auto& [id, v] : knobs) setValue(id, v);
  ASSERT_TRUE(plugin()->activate(plugin(), RATE, 1, 256));

  // Mid-rotation fraction of each taper: log 15 %, log 10 %, linear.
  const double mid[3] = {0.15, 0.10, 0.50};
  // Each taper's reference from a core built as the plot job builds its own (2x, default setting,
  // warmed up in silence).
  std::vector<double> want[3];
  {
    const Reference base(RATE, 2);
    q3::Core core = base.amp.core;
    DenormalsOff ftz;
    for (int t = 0; t < 3; ++t) q3::responseCurve(core, neutralAt(mid[t]), want[t]);
  }

  struct Case {
    const char* name;
    double taper, inputReference;  // parameters 18 and 19
    int law;                        // index into mid
  };
  const Case cases[] = {
      {"log 15 %", 0, 0, 0},
      {"linear", 2, 0, 2},
      {"log 10 %", 1, 0, 1},
      {"log 15 % again", 0, 0, 0},
      // The input reference is not the plot's reference: it leaves the curve alone.
      {"linear, fixed input reference", 2, 1, 2},
      {"log 10 %, fixed input reference", 1, 1, 1},
  };
  std::vector<double> cur, ref;
  curves(&record(), cur, ref);  // starts the plot job
  ASSERT_TRUE(waitFor([&] { return record().plotFresh.load(); }));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setValue(18, c.taper);
    setValue(19, c.inputReference);
    curves(&record(), cur, ref);
    ASSERT_EQ(ref.size(), want[c.law].size());
    // Both come from the same linearised circuit at the same resistances: only rounding differs.
    EXPECT_LT(largestDifference(ref, want[c.law]), 1e-9) << "reference curve";
    for (int other = 0; other < 3; ++other) {
      if (other == c.law) continue;
      // The tapers' references differ by 0.02 dB and more in the top octave.
      EXPECT_GT(largestDifference(ref, want[other]), 0.01) << "taper " << other << " gives the same curve";
    }
    EXPECT_GT(largestDifference(cur, ref), 1.0) << "the current curve is not the reference";

    // The plot's core keeps the reference applied: its A pots at the taper's fraction.
    const dk::Net& net = record().plotCore->net;
    const double m = mid[c.law];
    EXPECT_NEAR(resistorBetween(net, "vw", "0"), m * A_POT, 1e-9 * A_POT) << "volume, wiper to ground";
    EXPECT_NEAR(resistorBetween(net, "vt", "vw"), (1 - m) * A_POT, 1e-9 * A_POT) << "volume, top to wiper";
    EXPECT_NEAR(resistorBetween(net, "BP1", "qn1"), m * A_POT, 1e-9 * A_POT) << "EQ 1 Q";
    EXPECT_NEAR(resistorBetween(net, "BP2", "qn2"), m * A_POT, 1e-9 * A_POT) << "EQ 2 Q";
  }
}

}  // namespace
