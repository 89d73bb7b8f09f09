// Transient runs of the engine (compiler + runner at 8 x 48 kHz) against
// ngspice's .tran with a small maximum step, on clipping circuits fed a sine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "dk/compiler.h"
#include "dk/runner.h"
#include "dk/spice.h"
#include "tests/support/laws.h"
#include "tests/support/ngspice.h"

namespace {

const double kRail[1] = {13.5};            // V
const double kDiode[2] = {2.5e-9, 0.045};  // Is in A, nVt in V
constexpr double kRate = 8.0 * 48000.0;    // Hz
constexpr double kFreq = 1000.0;           // drive, Hz
constexpr int kPeriods = 3;

struct Dut {
    dk::Net net;
    std::vector<std::string> laws;
    std::vector<dk::Dev> devs;
};

// Series 2.2 kohm into the antiparallel diode pair with 10 nF across it;
// norton: the same driven by the current u/2.2 kohm into 2.2 kohm to ground
// (an input-driven current source), which must give the same waveform.
Dut diodeClipper(bool norton) {
    Dut d;
    dk::Net& n = d.net;
    if (norton) {
        n.iss.push_back({0, n.n("in"), 0, 1.0 / 2200.0});
        n.r("in", "0", 2200.0);
    } else {
        n.srcs.push_back({n.n("in"), 2200.0, 0});
    }
    n.ports.push_back({n.n("in"), 0});
    n.c("in", "0", 10e-9);
    n.r("in", "0", 100e3);
    n.outs.push_back({n.n("in"), 0});
    d.laws = {q3test::diodeLaw(kDiode[0], kDiode[1])};
    d.devs = {q3test::device(q3test::kDiodes, 0, kDiode)};
    return d;
}

// The product-style op-amp stage with its 13.5 V rail clamp, driven from near DC.
Dut opAmpStage() {
    Dut d;
    q3test::opAmpStage(d.net, 1e-6, 22e-12, 47e-6);
    d.laws = {q3test::clampLaw(kRail[0])};
    d.devs = {q3test::device(q3test::kClamp, 0, kRail)};
    return d;
}

TEST(NgspiceTran, ClippedWaveformsMatchNgspice) {
    if (!q3test::ngspiceAvailable()) GTEST_SKIP() << q3test::kNoNgspice;
    struct Case {
        const char* name;
        std::function<Dut()> make;
        double amp;  // sine amplitude, V
    };
    const Case cases[] = {
        {"diode clipper, light", [] { return diodeClipper(false); }, 1.0},
        {"diode clipper, hard", [] { return diodeClipper(false); }, 8.0},
        {"diode clipper, hard, fed by a current source", [] { return diodeClipper(true); }, 8.0},
        {"op-amp stage below the rail", opAmpStage, 1.0},
        {"op-amp stage into the rail", opAmpStage, 4.0},
    };
    const double T = 1.0 / kRate;
    const int n = int(std::lround(kPeriods * kRate / kFreq));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Dut d = c.make();

        dk::Compiler comp;
        dk::Runner run;
        run.devs = d.devs;
        run.fn = q3test::lawFn;
        run.devGroup.assign(d.devs.size(), 0);
        run.set(comp.compile(d.net, kRate));
        std::vector<double> y(std::size_t(n) + 1);
        y[0] = 0.0;  // the circuit rests at t = 0
        for (int k = 1; k <= n; ++k) {
            const double u = c.amp * std::sin(2.0 * std::numbers::pi * kFreq * k * T);
            run.step(&u, &y[std::size_t(k)]);
        }

        dk::SpiceJob job;
        job.title = c.name;
        job.laws = d.laws;
        dk::SpiceInput in;
        in.amp = c.amp;
        in.freq = kFreq;
        job.inputs = {in};
        job.tran = {T, n * T, 0.0, T / 10.0};
        job.options = {"reltol=1e-7", "abstol=1e-15", "vntol=1e-10"};
        const q3test::SpiceResult res = q3test::runSpice(d.net, job);
        ASSERT_TRUE(res.ok) << res.error << "\n" << res.deck;
        const int col = res.tran.find("y0");
        ASSERT_GE(col, 0);

        std::vector<double> ng(y.size());
        for (int k = 0; k <= n; ++k) ng[std::size_t(k)] = q3test::interp(res.tran, col, k * T);
        double err = 0.0, d2 = 0.0, peakDk = 0.0, peakNg = 0.0;
        const int lastPeriod = n - int(std::lround(kRate / kFreq));
        for (int k = 0; k <= n; ++k) {
            err = std::max(err, std::fabs(y[std::size_t(k)] - ng[std::size_t(k)]));
            if (k > 0 && k < n) {
                const std::size_t j = std::size_t(k);
                d2 = std::max(d2, std::fabs(ng[j + 1] - 2.0 * ng[j] + ng[j - 1]));
            }
            if (k >= lastPeriod) peakDk = std::max(peakDk, std::fabs(y[std::size_t(k)]));
        }
        for (std::size_t k = 0; k < res.tran.scale.size(); ++k)
            if (res.tran.scale[k] >= lastPeriod * T)
                peakNg = std::max(peakNg, std::fabs(res.tran.col[std::size_t(col)][k].real()));

        // The trapezoidal rule reproduces a component at w with its frequency
        // warped by (wT)^2/12 (it follows w_a = (2/T) tan(wT/2)); a component of
        // amplitude a is then off by about a (wT)^2/12 = (T^2/12)|y''| times the
        // circuit's sensitivity w|H'|/|H|, at most 1 for the first-order
        // sections here. At 1 kHz and 8 x 48 kHz (wT)^2/12 is 2.2e-5; the
        // clipped waves' harmonics raise it by n^2 each, which max|y''|, read
        // from ngspice's waveform as T^-2 times its largest second difference,
        // carries. Twice that allows for harmonics adding up; 10 uV is the
        // Newton tolerance. ngspice's own step (T/10) and the linear
        // interpolation between its points (h^2/8 |y''|) add below 2 % of it.
        const double tol = 2.0 * d2 / 12.0 + 1e-5;
        EXPECT_LT(err, tol);
        // The clipped level itself hardly depends on the rate.
        EXPECT_NEAR(peakDk, peakNg, 0.01 * peakNg);
        std::printf("[ measure  ] %s: waveform error %.3g V (allowed %.3g V), peak %.6g V against %.6g V (%.2g %%)\n",
                    c.name, err, tol, peakDk, peakNg, 100.0 * std::fabs(peakDk / peakNg - 1.0));
    }
}

}  // namespace
