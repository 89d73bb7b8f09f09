// The small-signal response of the amplifier and the parameter-to-setting mapping.
#include "model/response.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "dk/ac.h"

namespace q3 {

namespace {

constexpr double F_LOW = 20.0;         // Hz, first grid point
constexpr double F_SPAN = 1000.0;      // the grid ends at F_LOW * F_SPAN = 20 kHz
constexpr double FLOOR_RATIO = 1e-12;  // -240 dB: the lowest value a curve shows
constexpr double PI = 3.141592653589793;

}  // namespace

double responseHz(int k) { return F_LOW * std::pow(F_SPAN, k / double(kResponsePoints - 1)); }

Setting settingFromParams(const double v[20]) {
  Setting t;
  t.volume = v[0] / 10.0;
  t.treble = (v[1] + 5.0) / 10.0;
  t.middle = (v[2] + 5.0) / 10.0;
  t.bass = (v[3] + 5.0) / 10.0;
  t.eq1Level = (v[4] + 5.0) / 10.0;
  t.eq1Q = v[5] / 10.0;
  t.eq1Freq = v[6] / 10.0;
  t.eq1Preset = (v[7] + 5.0) / 10.0;
  t.eq2Level = (v[9] + 5.0) / 10.0;
  t.eq2Q = v[10] / 10.0;
  t.eq2Freq = v[11] / 10.0;
  t.eq2Preset = (v[12] + 5.0) / 10.0;
  t.eq1On = v[8] > 0.5;
  t.eq2On = v[13] > 0.5;
  const long taper = std::lround(v[18]);
  t.taper = taper >= 2 ? Linear : taper == 1 ? Log10 : Log15;
  return t;
}

Setting neutralSetting(int taper) {
  Setting s;
  for (int k = 0; k < Setting::kPositions; ++k) s.pos(k) = 0.5;
  s.eq1On = s.eq2On = true;
  s.taper = taper;
  return s;
}

std::complex<double> powerAmpResponse(const Parts& pa, double f) {
  const std::complex<double> s(0.0, 2.0 * PI * f);
  const double l = 1.0 + pa.paR1 / pa.paR3;
  const double m = pa.paGain / (pa.paR1 / pa.paR2 + l);
  const double e = pa.paR1 / (pa.paR3 * pa.paR4 * pa.paC2);
  const double c1 = pa.paC1, r2 = pa.paR2;
  return m * s * (c1 * (l * r2 + pa.paR1) * s + l) / (r2 * c1 * s * s + (r2 * c1 * e + 1.0) * s + e);
}

// The core at setting s, linearised around the operating point its devices were last evaluated
// at (silence, from the build's warm-up), times the power amplifier, in dB re 1 kHz.
void responseCurve(Core& core, const Setting& s, std::vector<double>& out) {
  core.apply(s);
  const dk::Runner& run = core.runner;
  std::vector<std::vector<double>> jac;
  std::vector<std::pair<int, int>> blocks;
  for (const dk::Dev& d : run.devs) {
    std::vector<double> block(size_t(d.np) * d.np, 0.0);
    for (int r = 0; r < d.np; ++r)
      for (int c = 0; c < d.np; ++c) {
        const size_t at = 16 * size_t(d.port + r) + c;  // row of port k starts at 16 k
        block[size_t(r) * d.np + c] = at < run.jr.size() ? run.jr[at] : 0.0;
      }
    jac.push_back(std::move(block));
    blocks.emplace_back(d.port, d.np);
  }
  const int a = core.net.outs.empty() ? 0 : core.net.outs[0].a;
  const int b = core.net.outs.empty() ? 0 : core.net.outs[0].b;
  auto magnitude = [&](double f) {
    return std::abs(dk::acResponse(core.net, jac, blocks, f, 0, a, b)) * std::abs(powerAmpResponse(core.parts, f));
  };
  const double m0 = std::max(1e-30, magnitude(kResponseRefHz));
  out.resize(kResponsePoints);
  for (int k = 0; k < kResponsePoints; ++k)
    out[k] = 20.0 * std::log10(std::max(magnitude(responseHz(k)) / m0, FLOOR_RATIO));
}

}  // namespace q3
