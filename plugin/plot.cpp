// The editor's frequency-response curves: a private circuit core, built by a background job for
// the current rate, analysed at small signal for the current and for the neutral setting.
#include <algorithm>
#include <cmath>
#include <complex>
#include <mutex>
#include <utility>
#include <vector>

#include "dk/ac.h"
#include "model/amp.h"
#include "model/core.h"
#include "plugin/ftz.h"
#include "plugin/q3plugin.h"

namespace {

constexpr int POINTS = 120;
constexpr double F_LOW = 20.0;         // Hz, first grid point
constexpr double F_SPAN = 1000.0;      // the grid ends at F_LOW * F_SPAN = 20 kHz
constexpr double F_REF = 1000.0;       // Hz, where both curves read 0 dB
constexpr double FLOOR_RATIO = 1e-12;  // -240 dB: the lowest value a curve shows
constexpr double PI = 3.141592653589793;

std::atomic<long> g_plotJobs{0};

// Grid point k: 20 Hz to 20 kHz, logarithmically spaced.
double gridHz(int k) { return F_LOW * std::pow(F_SPAN, k / double(POINTS - 1)); }

// The power-amplifier network, which is not part of the netlist, in closed form (s = j 2 pi f):
//   P(s) = m s (C1 (l R2 + R1) s + l) / (R2 C1 s^2 + (R2 C1 e + 1) s + e),
//   l = 1 + R1/R3, m = K / (R1/R2 + l), e = R1 / (R3 R4 C2).
std::complex<double> powerAmpResponse(const q3::Parts& pa, double f) {
  const std::complex<double> s(0.0, 2.0 * PI * f);
  const double l = 1.0 + pa.paR1 / pa.paR3;
  const double m = pa.paGain / (pa.paR1 / pa.paR2 + l);
  const double e = pa.paR1 / (pa.paR3 * pa.paR4 * pa.paC2);
  const double c1 = pa.paC1, r2 = pa.paR2;
  return m * s * (c1 * (l * r2 + pa.paR1) * s + l) / (r2 * c1 * s * s + (r2 * c1 * e + 1.0) * s + e);
}

// One curve: the core at setting s, linearised around the operating point its devices were last
// evaluated at (silence, from the build's warm-up), times the power amplifier, in dB re 1 kHz.
void curve(q3::Core& core, const q3::Setting& s, std::vector<double>& out) {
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
  const double m0 = std::max(1e-30, magnitude(F_REF));
  out.resize(POINTS);
  for (int k = 0; k < POINTS; ++k) out[k] = 20.0 * std::log10(std::max(magnitude(gridHz(k)) / m0, FLOOR_RATIO));
}

// The comparison curve: every knob at mid position, both EQs on, the current taper.
q3::Setting neutralSetting(const Plugin& p) {
  q3::Setting s;
  for (int k = 0; k < q3::Setting::kPositions; ++k) s.pos(k) = 0.5;
  s.eq1On = s.eq2On = true;
  s.taper = settingOf(p).taper;
  return s;
}

// The plot job: a core for rate (at 2x, whatever the audio runs at) delivered into plotReady.
void plotJob(Plugin* p, double rate) {
  DenormalsOff ftz;
  try {
    AmpPtr amp = newAmp(rate, 2, &p->plotAbort);
    if (amp) {
      CorePtr core(new q3::Core(amp->core));
      amp.reset();
      CorePtr older;
      {
        std::lock_guard<std::mutex> lock(p->plotM);
        older = std::move(p->plotReady);
        p->plotReady = std::move(core);
        p->plotReadyRate = rate;
      }
    }
  } catch (...) {
    // Out of memory: nothing is delivered, and the next request starts another job.
  }
  p->plotBusy.store(false);
  p->plotFresh.store(true);
}

}  // namespace

void startPlotJob(Plugin* p, double rate) {
  if (p->plotBusy.exchange(true)) return;  // one job at a time
  if (p->plotThread.joinable()) p->plotThread.join();  // a finished earlier run
  try {
    p->plotThread = std::thread(plotJob, p, rate);
    g_plotJobs.fetch_add(1);
  } catch (...) {
    p->plotBusy.store(false);  // no thread: the next request tries again
  }
}

long plotJobCount() { return g_plotJobs.load(); }

void curves(Plugin* p, std::vector<double>& cur, std::vector<double>& ref) {
  if (!p->plotCore || p->plotRate != p->sampleRate) {
    CorePtr older;
    std::lock_guard<std::mutex> lock(p->plotM);
    // A core delivered for another rate stays where it is.
    if (p->plotReady && p->plotReadyRate == p->sampleRate) {
      older = std::move(p->plotCore);
      p->plotCore = std::move(p->plotReady);
      p->plotRate = p->plotReadyRate;
    }
  }
  if (!p->plotCore || p->plotRate != p->sampleRate) {
    startPlotJob(p, p->sampleRate);
    cur.clear();
    ref.clear();
    return;
  }
  DenormalsOff ftz;  // applying a setting compiles the circuit
  curve(*p->plotCore, settingOf(*p), cur);
  curve(*p->plotCore, neutralSetting(*p), ref);
}
