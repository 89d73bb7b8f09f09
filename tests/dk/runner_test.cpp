#include "dk/runner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "dk/ac.h"
#include "dk/compiler.h"
#include "tests/dk/synth.h"

namespace {

using dk::Dev;
using dk::Net;
using dk::Runner;
using dk::Sys;

constexpr double kPi = 3.14159265358979323846;

Runner makeRunner(const Net& n, double fs, std::vector<Dev> devs = {}, dk::DevFn fn = nullptr,
                  std::vector<int> groups = {}) {
    Runner r;
    r.devs = std::move(devs);
    r.fn = fn;
    r.devGroup = std::move(groups);
    dk::Compiler c;
    r.set(c.compile(n, fs));
    return r;
}

// The product-sized synthetic circuit at 96 kHz, compiled by comp (kept by
// the caller for later recompilations).
Runner synthRunner(const dk::synth::Circuit& c, dk::Compiler& comp) {
    Runner r;
    r.devs = c.devs;
    r.fn = dk::synth::devFn;
    r.devGroup = c.group;
    r.set(comp.compile(c.net, 96000));
    return r;
}

Dev oneport(int port, int kind = 0, const double* par = nullptr) {
    Dev d{};
    d.kind = kind;
    d.port = port;
    d.np = 1;
    d.par = par;
    return d;
}

// Trapezoidal companions make the runner the bilinear transform of the analog
// circuit: compare first-order circuits with their difference equations.
// Both sides round differently (a few ulps per sample, decaying): 1e-12 V on
// unit-size signals.
TEST(Runner, FirstOrderCircuitsAreBilinearTransforms) {
    const double fs = 48000, T = 1 / fs, R = 1e3;
    struct Case {
        const char* name;
        bool inductor;
        double value;
    };
    const Case cases[] = {{"RC low-pass, 1 uF", false, 1e-6}, {"RL high-pass, 10 mH", true, 10e-3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Net n;
        n.srcs.push_back({n.n("a"), R, 0});
        if (c.inductor) {
            Net::Ind g;
            g.w = {{n.n("a"), 0}};
            g.L = dk::Mat(1, 1);
            g.L(0, 0) = c.value;
            n.ls.push_back(g);
        } else {
            n.c("a", "0", c.value);
        }
        n.outs.push_back({n.n("a"), 0});
        Runner r = makeRunner(n, fs);
        // RC: H(s) = 1/(1 + sRC); RL: H(s) = sL/(R + sL); s = (2/T)(1 - 1/z)/(1 + 1/z).
        const double k = 2 * c.value / T;
        double y1 = 0, u1 = 0;
        for (int t = 0; t < 2000; ++t) {
            const double u = std::sin(0.01 * t) + (t % 97 == 0 ? 1.0 : 0.0);
            double y;
            r.step(&u, &y);
            double ref;
            if (c.inductor)
                ref = (k * (u - u1) - (R - k) * y1) / (R + k);
            else
                ref = (u + u1 - (1 - k * R) * y1) / (1 + k * R);
            ASSERT_NEAR(y, ref, 1e-12) << t;
            y1 = ref;
            u1 = u;
        }
    }
}

// Steady-state sine response of the runner against the analog response at
// the prewarped frequency (2/T) tan(wT/2): exact for a trapezoidal system.
// The fit over whole periods after 40 ms (all time constants below 2 ms have
// decayed by e^-20) leaves ~1e-8 relative.
TEST(Runner, SineResponseMatchesPrewarpedAnalog) {
    const double fs = 48000;
    struct Case {
        const char* name;
        Net net;
    };
    std::vector<Case> cases;
    {
        Net n;  // RC ladder, three sections
        n.srcs.push_back({n.n("in"), 1e3, 0});
        n.c("in", "0", 10e-9);
        n.r("in", "b", 2.2e3);
        n.c("b", "0", 22e-9);
        n.r("b", "c", 4.7e3);
        n.c("c", "0", 4.7e-9);
        n.outs.push_back({n.n("c"), 0});
        cases.push_back({"RC ladder", n});
    }
    {
        Net n;  // two coupled windings, k = 0.8, loaded secondary
        n.srcs.push_back({n.n("p"), 50.0, 0});
        Net::Ind g;
        g.w = {{n.n("p"), 0}, {n.n("s"), 0}};
        g.L = dk::Mat(2, 2);
        g.L.data = {10e-3, 0.8 * std::sqrt(10e-3 * 40e-3), 0.8 * std::sqrt(10e-3 * 40e-3), 40e-3};
        n.ls.push_back(g);
        n.r("s", "0", 600.0);
        n.c("s", "0", 100e-9);
        n.outs.push_back({n.n("s"), 0});
        cases.push_back({"coupled windings", n});
    }
    {
        Net n;  // inverting op-amp stage: transconductance into 100 Ohm
        n.srcs.push_back({n.n("in"), 1.0, 0});
        n.r("in", "m", 10e3);
        n.r("m", "o", 47e3);
        n.c("m", "o", 1e-9);
        n.vcs.push_back({0, n.n("o"), 0, n.n("m"), 100.0});
        n.r("o", "0", 100.0);
        n.outs.push_back({n.n("o"), 0});
        cases.push_back({"op-amp stage", n});
    }
    for (const auto& c : cases) {
        for (double f : {50.0, 1000.0, 15000.0}) {
            SCOPED_TRACE(testing::Message() << c.name << " at " << f << " Hz");
            Runner r = makeRunner(c.net, fs);
            const double w = 2 * kPi * f / fs;
            const int settle = 1920;
            const int periods = int(std::ceil(960.0 * f / fs)) + 1;
            const int len = int(std::lround(periods * fs / f));
            double cs = 0, sn = 0;
            for (int t = 0; t < settle + len; ++t) {
                const double u = std::sin(w * t);
                double y;
                r.step(&u, &y);
                if (t >= settle) {
                    cs += y * std::cos(w * t);
                    sn += y * std::sin(w * t);
                }
            }
            // Whole periods only approximately (len rounded): the fit error is
            // of order 1/len relative, so compare with a least-squares fit.
            double ss = 0, cc = 0, sc = 0;
            for (int t = settle; t < settle + len; ++t) {
                ss += std::sin(w * t) * std::sin(w * t);
                cc += std::cos(w * t) * std::cos(w * t);
                sc += std::sin(w * t) * std::cos(w * t);
            }
            const double det = ss * cc - sc * sc;
            const double re = (sn * cc - cs * sc) / det;  // coefficient of sin
            const double im = (cs * ss - sn * sc) / det;  // coefficient of cos
            const double fa = fs / kPi * std::tan(kPi * f / fs);
            const auto h = dk::acResponse(c.net, {}, {}, fa, 0, c.net.outs[0].a, 0);
            EXPECT_NEAR(re, h.real(), 1e-7 * std::abs(h) + 1e-12);
            EXPECT_NEAR(im, h.imag(), 1e-7 * std::abs(h) + 1e-12);
        }
    }
}

// Without devices the runner is the plain recursion of its compiled system:
// w = A x + B u, y = G x + H u, x <- -(2 gc w + x). Dense and sparse row
// sums differ by rounding only (~1e-15 relative per sample, not growing in a
// stable system).
TEST(Runner, LinearCircuitIsTheStateSpaceRecursion) {
    Net n = dk::synth::build(0.5).net;
    n.ports.clear();
    dk::Compiler comp;
    const Sys s = comp.compile(n, 96000);
    for (bool dense : {false, true}) {
        SCOPED_TRACE(dense ? "dense operators" : "sparse operators");
        Runner r;
        r.allowDense = dense;
        r.set(s);
        ASSERT_EQ(r.sys().abc.dense, dense);
        std::vector<double> x(std::size_t(s.nx), 0.0), w(static_cast<std::size_t>(s.nx)), y(static_cast<std::size_t>(s.no)),
            out(static_cast<std::size_t>(s.no));
        for (int t = 0; t < 3000; ++t) {
            const double u = 0.01 * std::sin(0.003 * t * t * 0.01) + 0.002 * ((t * 7919) % 13 - 6);
            r.step(&u, out.data());
            for (int i = 0; i < s.nx; ++i) {
                double a = s.B(i, 0) * u;
                for (int j = 0; j < s.nx; ++j) a += s.A(i, j) * x[std::size_t(j)];
                w[std::size_t(i)] = a;
            }
            for (int o = 0; o < s.no; ++o) {
                double a = s.H(o, 0) * u;
                for (int j = 0; j < s.nx; ++j) a += s.G(o, j) * x[std::size_t(j)];
                y[std::size_t(o)] = a;
            }
            for (int i = 0; i < s.nx; ++i) x[std::size_t(i)] = -(2 * s.gc[std::size_t(i)] * w[std::size_t(i)] + x[std::size_t(i)]);
            for (int o = 0; o < s.no; ++o) ASSERT_NEAR(out[std::size_t(o)], y[std::size_t(o)], 1e-12) << "t=" << t << " o=" << o;
        }
        for (int i = 0; i < s.nx; ++i) EXPECT_NEAR(r.x[std::size_t(i)], x[std::size_t(i)], 1e-9 * (1 + std::fabs(x[std::size_t(i)])));
    }
}

// Devices for the tests below: kind 0 the diode pair of the synthetic
// circuit, kind 9 a linear conductance par[0], kind 7 no current at all.
void testFn(const Dev& d, const double* v, double* i, double* J) {
    if (d.kind == 9) {
        i[0] = d.par[0] * v[0];
        J[0] = d.par[0];
    } else if (d.kind == 7) {
        for (int k = 0; k < d.np; ++k) i[k] = 0;
        for (int k = 0; k < d.np * d.np; ++k) J[k] = 0;
    } else {
        dk::synth::devFn(d, v, i, J);
    }
}

// Resistive clipper: source with 1 kOhm into a diode pair. The node voltage
// solves (u - v)/R = Is (e^(v/nVt) - e^(-v/nVt)) (below the linearised part);
// bisection gives it independently.
double clipperRef(double u) {
    const double is = dk::synth::kDiode[0], nvt = dk::synth::kDiode[1];
    double lo = -std::fabs(u) - 1, hi = std::fabs(u) + 1;
    for (int k = 0; k < 200; ++k) {
        const double m = 0.5 * (lo + hi);
        const double f = (u - m) / 1e3 - is * (std::exp(m / nvt) - std::exp(-m / nvt));
        (f > 0 ? lo : hi) = m;
    }
    return 0.5 * (lo + hi);
}

Net clipper() {
    Net n;
    n.srcs.push_back({n.n("a"), 1e3, 0});
    n.ports.push_back({n.n("a"), 0});
    n.outs.push_back({n.n("a"), 0});
    return n;
}

// The clipped level through each stage of the solver: the normal Newton
// stage, and the rescue stage alone (stages 1 and 2 given no room), which must
// restore maxIter and stepLim. Newton stops within tol = 1e-5 V of the
// residual; the voltage error is below that.
TEST(Runner, DiodeClipperMatchesBisection) {
    struct Case {
        const char* name;
        int maxIter, sweeps, globalTries;
    };
    const Case cases[] = {{"Newton", 12, 6, 4}, {"joint stage only", 12, 0, 4}, {"rescue only", 1, 1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Runner r = makeRunner(clipper(), 48000, {oneport(0, 1, dk::synth::kDiode)}, testFn, {0});
        r.maxIter = c.maxIter;
        r.sweeps = c.sweeps;
        r.globalTries = c.globalTries;
        r.stepLim = 3.0;
        for (int t = 0; t < 400; ++t) {
            const double u = 6.0 * std::sin(2 * kPi * t / 100.0);
            double y;
            r.step(&u, &y);
            ASSERT_NEAR(y, clipperRef(u), 1e-5) << t;
            ASSERT_EQ(r.maxIter, c.maxIter);
            ASSERT_EQ(r.stepLim, 3.0);
            ASSERT_FALSE(r.rescuing());
        }
    }
}

// The Newton step is scaled so that no port moves by more than stepLim; the
// other ports of the group move proportionally. Devices without current make
// the Newton matrix the identity, so the step is q - v = (50, 25).
TEST(Runner, StepLimitScalesTheWholeStep) {
    Net n;
    n.r("a", "0", 1e3);
    n.r("b", "0", 1e3);
    n.ports.push_back({n.n("a"), 0});
    n.ports.push_back({n.n("b"), 0});
    struct Case {
        double stepLim;
        double va, vb;
    };
    const Case cases[] = {{8.0, 8.0, 4.0}, {30.0, 30.0, 15.0}, {50.0, 50.0, 25.0}, {100.0, 50.0, 25.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stepLim);
        Runner r = makeRunner(n, 48000, {oneport(0, 7), oneport(1, 7)}, testFn, {0, 0});
        r.stepLim = c.stepLim;
        r.maxIter = 1;
        r.q[0] = 50.0;
        r.q[1] = 25.0;
        EXPECT_EQ(r.solveGroup(0), 50.0);
        EXPECT_DOUBLE_EQ(r.v[0], c.va);
        EXPECT_DOUBLE_EQ(r.v[1], c.vb);
    }
}

TEST(Runner, Groups) {
    struct Case {
        const char* name;
        int ndev;
        std::vector<int> devGroup;
        std::vector<std::vector<int>> grpDevs;  // the last one is the global group
    };
    const Case cases[] = {
        {"no devices: one empty global group", 0, {}, {{}}},
        {"beyond devGroup: group 0", 3, {1}, {{1, 2}, {0}, {0, 1, 2}}},
        {"devGroup empty", 2, {}, {{0, 1}, {0, 1}}},
        {"negative entry: group 0", 2, {-1, 1}, {{0}, {1}, {0, 1}}},
        {"gap", 2, {0, 2}, {{0}, {}, {1}, {0, 1}}},
    };
    Net n;
    for (int k = 0; k < 3; ++k) {
        std::string name = "n";
        name += char('a' + k);
        n.r(name, "0", 1e3);
        n.ports.push_back({k + 1, 0});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Dev> devs;
        for (int d = 0; d < c.ndev; ++d) devs.push_back(oneport(d, 7));
        Runner r = makeRunner(n, 48000, devs, testFn, c.devGroup);
        EXPECT_EQ(r.tables().grpDevs, c.grpDevs);
        ASSERT_EQ(r.tables().grpPorts.size(), c.grpDevs.size());
        EXPECT_EQ(r.tables().grpPorts.back().size(), std::size_t(c.ndev));
        EXPECT_EQ(r.tables().grpBlks.size(), c.grpDevs.size());
        double u[1] = {0}, y[1];
        r.step(u, y);  // runs with every group layout
    }
    // Devices whose ports are not all among the system's ports are left out.
    Dev wide = oneport(2, 7);
    wide.np = 2;
    Dev many = oneport(0, 7);
    many.np = 5;
    Runner r = makeRunner(n, 48000, {oneport(0, 7), oneport(3, 7), oneport(-1, 7), wide, many}, testFn, {});
    EXPECT_EQ(r.tables().grpDevs, (std::vector<std::vector<int>>{{0}, {0}}));
    double u[1] = {0}, y[1];
    r.step(u, y);
    EXPECT_EQ(r.solveGroup(2), 0.0);
    EXPECT_EQ(r.solveGroup(-1), 0.0);
    // Without a device function no device can be evaluated.
    Runner none = makeRunner(n, 48000, {oneport(0, 7)}, nullptr, {0});
    EXPECT_EQ(none.tables().grpDevs, (std::vector<std::vector<int>>{{}, {}}));
    none.step(u, y);
}

// A device placed beyond devGroup is solved in group 0 by stage 1: with the
// joint and rescue stages disabled, the clipper still reaches its level.
TEST(Runner, DeviceBeyondDevGroupIsSolved) {
    Net n = clipper();
    n.r("b", "0", 1e3);
    n.ports.push_back({n.n("b"), 0});
    Runner r = makeRunner(n, 48000, {oneport(1, 7), oneport(0, 1, dk::synth::kDiode)}, testFn, {1});
    ASSERT_EQ(r.tables().grpDevs[0], std::vector<int>{1});
    r.globalTries = 0;
    for (int t = 0; t < 50; ++t) {
        const double u = 3.0 * std::sin(0.1 * t);
        double y;
        r.step(&u, &y);
        ASSERT_NEAR(y, clipperRef(u), 1e-5) << t;
    }
}

// Recompiling the same-sized circuit keeps the signal state, and the first
// prediction after set is the kept voltage (vprev = v).
TEST(Runner, SetKeepsSignalState) {
    auto c = dk::synth::build();
    dk::Compiler comp;
    Runner r = synthRunner(c, comp);
    for (int t = 0; t < 500; ++t) {
        const double u = 0.3 * std::sin(0.02 * t);
        std::vector<double> y(19);
        r.step(&u, y.data());
    }
    const auto x = r.x, v = r.v, i = r.i;
    c.net.rs[2].v *= 1.5;
    r.set(comp.compile(c.net, 96000));
    EXPECT_EQ(r.x, x);
    EXPECT_EQ(r.v, v);
    EXPECT_EQ(r.i, i);
    EXPECT_EQ(r.vprev, v);
    // A different size resets.
    c.net.c("p1", "0", 1e-9);
    r.set(comp.compile(c.net, 96000));
    EXPECT_EQ(r.x, std::vector<double>(x.size() + 1, 0.0));
    EXPECT_EQ(r.v, v);
}

void recordFn(const Dev& d, const double* v, double* i, double* J);
double g_firstV = 0;
int g_calls = 0;
void recordFn(const Dev& d, const double* v, double* i, double* J) {
    if (g_calls++ == 0) g_firstV = v[0];
    testFn(d, v, i, J);
}

TEST(Runner, FirstPredictionAfterSetIsKeptVoltage) {
    const double g[1] = {1e-3};
    Runner r = makeRunner(clipper(), 48000, {oneport(0, 9, g)}, recordFn, {0});
    double u = 1.0, y;
    for (int t = 0; t < 3; ++t) r.step(&u, &y);
    const double kept = r.v[0];
    ASSERT_NEAR(kept, 0.5, 1e-12);  // 1 kOhm source into 1 mS
    dk::Compiler comp;
    r.set(comp.compile(clipper(), 48000));
    g_calls = 0;
    r.step(&u, &y);
    EXPECT_EQ(g_firstV, kept);
}

// The integrators advance after every accepted sample by the trapezoidal
// rule, w = (vlast + v) T/2, with each play state clamped to its limit.
TEST(Runner, Integrators) {
    const double g[1] = {1e-3};
    Dev d = oneport(0, 9, g);
    d.integ = true;
    d.nplay = 2;
    d.lim[0] = 1e-4;
    d.lim[1] = 1.0;
    d.play[2] = 5.0;  // beyond nplay: untouched
    const double fs = 1000, T = 1 / fs;
    Runner r = makeRunner(clipper(), fs, {d}, testFn, {0});
    EXPECT_EQ(r.tables().integs, std::vector<int>{0});
    EXPECT_EQ(r.devs[0].halfT, T / 2);
    const double u = 2.0, vss = 1.0;  // port at 1 V
    double y;
    for (int t = 1; t <= 10; ++t) {
        r.step(&u, &y);
        const double flux = vss * T / 2 + (t - 1) * vss * T;
        EXPECT_NEAR(r.devs[0].flux, flux, 1e-15);
        EXPECT_NEAR(r.devs[0].play[0], std::fmin(flux, 1e-4), 1e-15);
        EXPECT_NEAR(r.devs[0].play[1], flux, 1e-15);
        EXPECT_EQ(r.devs[0].vlast, r.v[0]);
    }
    EXPECT_EQ(r.devs[0].play[2], 5.0);
}

// A system whose compilation failed runs silent and keeps the signal state;
// the next good system continues from it.
TEST(Runner, FailedCompilationRunsSilent) {
    auto c = dk::synth::build();
    dk::Compiler comp;
    Runner r = synthRunner(c, comp);
    std::vector<double> y(19);
    double u = 0.2;
    for (int t = 0; t < 100; ++t) r.step(&u, y.data());
    const auto x = r.x;
    Net bad = c.net;
    bad.rs[0].v = std::nan("");
    r.set(comp.compile(bad, 96000));
    for (int t = 0; t < 10; ++t) {
        y.assign(19, 7.0);
        r.step(&u, y.data());
        EXPECT_EQ(y, std::vector<double>(19, 0.0));
    }
    EXPECT_EQ(r.x, x);
    r.set(comp.compile(c.net, 96000));
    r.step(&u, y.data());
    EXPECT_TRUE(std::isfinite(y[0]));
    Runner fresh;
    double none = 0;
    fresh.set(Sys{});  // a default system: nothing to run
    EXPECT_TRUE(fresh.tables().blank());
    fresh.step(&none, &none);
}

// A system without ports: every sample is the linear output.
TEST(Runner, NoPortsNoDevices) {
    Net n;
    n.srcs.push_back({n.n("a"), 1e3, 0});
    n.r("a", "0", 1e3);
    n.outs.push_back({n.n("a"), 0});
    Runner r = makeRunner(n, 48000);
    for (double u : {1.0, -3.0, 0.25}) {
        double y;
        r.step(&u, &y);
        EXPECT_DOUBLE_EQ(y, u / 2);
    }
}

// A NaN input cannot make the solver hang; it poisons the output, which is
// what the caller's blow-up recovery looks for.
TEST(Runner, NaNInputTerminates) {
    auto c = dk::synth::build();
    dk::Compiler comp;
    Runner r = synthRunner(c, comp);
    std::vector<double> y(19);
    double u = std::nan("");
    r.step(&u, y.data());
    EXPECT_TRUE(std::isnan(y[0]));
}

}  // namespace
