// The runner's fused per-sample form: the panel kernels' summation order, the outputs it reads from
// the solve, a system taken over from a twin, quiet devices, and the sweeps that skip what is known.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "dk/compiler.h"
#include "dk/kernels.h"
#include "dk/runner.h"
#include "tests/dk/synth.h"

namespace {

using dk::Runner;

// The documented order: partial j % 2 up to the last even column count, then
// (p0 + p1) + the last column's product when the count is odd; every product
// rounded on its own, or (fused) added with one rounding.
double orderedRow(const std::vector<double>& m, int ld, int cols, int r, const double* in, bool fused) {
    const auto madd = [fused](double a, double b, double c) { return fused ? std::fma(a, b, c) : c + a * b; };
    double p[2] = {0, 0}, t = 0;
    const int n2 = cols & ~1;
    for (int j = 0; j < n2; ++j) p[j % 2] = madd(m[std::size_t(j) * std::size_t(ld) + std::size_t(r)], in[j], p[j % 2]);
    if (n2 < cols) t = m[std::size_t(n2) * std::size_t(ld) + std::size_t(r)] * in[n2];
    return (p[0] + p[1]) + t;
}

// The dot product's order: element j into partial j % 8, combined ((s0 + s4) + (s2 + s6)) +
// ((s1 + s5) + (s3 + s7)).
double orderedDot(const std::vector<double>& a, const std::vector<double>& b, int n, bool fused) {
    const auto madd = [fused](double x, double y, double c) { return fused ? std::fma(x, y, c) : c + x * y; };
    double p[8] = {};
    for (int j = 0; j < n; ++j) p[j % 8] = madd(a[std::size_t(j)], b[std::size_t(j)], p[j % 8]);
    return ((p[0] + p[4]) + (p[2] + p[6])) + ((p[1] + p[5]) + (p[3] + p[7]));
}

TEST(PanelKernels, EveryKernelSumsInItsDocumentedOrder) {
    std::mt19937 g(3);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    const int shapes[][2] = {{8, 1}, {8, 3}, {8, 4}, {16, 5}, {24, 43}, {64, 43}, {72, 17}};
    int tried = 0;
    for (const char* name : {"portable", "avx2", "avx512"}) {
        const dk::PanelKernels* k = dk::panelKernels(name);
        if (!k) continue;  // not on this processor
        ++tried;
        const bool fused = std::strcmp(name, "portable") != 0;
        for (const auto& s : shapes) {
            const int ld = s[0], cols = s[1];
            SCOPED_TRACE(std::string(name) + " " + std::to_string(ld) + "x" + std::to_string(cols));
            // Magnitudes spread over many octaves, so that any other order rounds differently.
            const std::size_t n = std::size_t(cols);
            std::vector<double> m(std::size_t(ld) * n), x0(n);
            for (double& v : m) v = d(g) * std::exp2(40.0 * d(g));
            for (double& v : x0) v = d(g);
            const std::size_t rows = std::size_t(ld);
            std::vector<double> y0(rows);
            k->apply(m.data(), ld, cols, x0.data(), y0.data());
            for (int r = 0; r < ld; ++r)
                ASSERT_EQ(y0[std::size_t(r)], orderedRow(m, ld, cols, r, x0.data(), fused)) << "row " << r;
            std::vector<double> acc(rows);
            for (int r = 0; r < ld; ++r) acc[std::size_t(r)] = d(g);
            std::vector<double> want = acc;
            for (int r = 0; r < ld; ++r)
                want[std::size_t(r)] = fused ? std::fma(m[std::size_t(r)], 0.75, want[std::size_t(r)])
                                             : want[std::size_t(r)] + m[std::size_t(r)] * 0.75;
            k->axpy(m.data(), ld, 0.75, acc.data());
            EXPECT_EQ(acc, want);
        }
        // The filters' lengths: 32 taps a phase, 63 and 127 for the decimators, and short ones.
        for (int len : {1, 7, 8, 9, 32, 63, 127}) {
            SCOPED_TRACE(std::string(name) + " dot of " + std::to_string(len));
            std::vector<double> a(static_cast<std::size_t>(len)), b(a.size());
            for (std::size_t j = 0; j < a.size(); ++j) {
                a[j] = d(g) * std::exp2(40.0 * d(g));
                b[j] = d(g);
            }
            EXPECT_EQ(k->dot(a.data(), b.data(), len), orderedDot(a, b, len, fused));
        }
    }
    EXPECT_GE(tried, 1);
    EXPECT_NE(dk::panelKernels(dk::panelKernel()), nullptr) << "the kernel in use is one of the three";
}

// The synthetic amplifier-sized circuit, compiled and set on a runner.
struct Rig {
    explicit Rig(double gain = 3.0) : c(dk::synth::build(gain)) {}
    dk::synth::Circuit c;
    dk::Compiler comp;
    dk::Sys sys = comp.compile(c.net, 96000.0);

    void prepare(Runner& r) const {
        r.devs = c.devs;
        r.devGroup = c.group;
        r.fn = dk::synth::devFn;
    }
};

// A bass tone loud enough that some clamps conduct now and then.
double tone(int k) { return 0.45 * std::sin(2 * 3.141592653589793 * 110.0 * k / 96000.0) + 0.1 * std::sin(0.05 * k); }

TEST(RunnerFused, OutputsAreTheStateSpaceOutputsAndUnreadOnesStayZero) {
    Rig rig;
    Runner r;
    rig.prepare(r);
    r.outputsRead = 18;  // the last output is never read
    r.set(rig.sys);
    ASSERT_TRUE(r.tables().form == Runner::Form::Fused);
    const dk::Sys& s = rig.sys;
    // Outputs 0..16 are the op-amp outputs, which are ports: read from the solve, not recomputed.
    int fromPorts = 0;
    for (int o = 0; o < s.no; ++o) fromPorts += r.tables().outSrc[std::size_t(o)] < 0 && r.tables().outSrc[std::size_t(o)] != Runner::Tables::kUnread;
    EXPECT_EQ(fromPorts, 17);
    EXPECT_EQ(r.tables().outSrc[18], Runner::Tables::kUnread);

    std::vector<double> out(std::size_t(s.no)), x0;
    double worst = 0.0;
    int conducting = 0;
    for (int k = 0; k < 4000; ++k) {
        x0 = r.x;
        const double u = tone(k);
        r.step(&u, out.data());
        for (int o = 0; o < 18; ++o) {
            // y = G x + H u + K i, summed here in long double from the compiled matrices.
            long double y = (long double)s.H(o, 0) * u, mag = std::fabs((long double)s.H(o, 0) * u);
            for (int c = 0; c < s.nx; ++c) {
                y += (long double)s.G(o, c) * x0[std::size_t(c)];
                mag += std::fabs((long double)s.G(o, c) * x0[std::size_t(c)]);
            }
            for (int c = 0; c < s.ni; ++c) {
                y += (long double)s.K(o, c) * r.i[std::size_t(c)];
                mag += std::fabs((long double)s.K(o, c) * r.i[std::size_t(c)]);
            }
            worst = std::max(worst, double(std::fabs(out[std::size_t(o)] - y) / (mag + 1e-30)));
        }
        EXPECT_EQ(out[18], 0.0);
        for (int c = 1; c < s.ni; ++c) conducting += r.i[std::size_t(c)] != 0.0;
    }
    EXPECT_GT(conducting, 0) << "no clamp conducted: the live port columns were never used";
    EXPECT_LT(worst, 1e-12);
}

TEST(RunnerFused, AnAdoptedSystemRunsLikeOneThatWasSet) {
    Rig rig;
    dk::synth::Circuit other = dk::synth::build(5.0);  // same topology, other resistor values
    const dk::Sys sys2 = rig.comp.compile(other.net, 96000.0);
    Runner a, twin;
    rig.prepare(a);
    a.set(rig.sys);
    std::vector<double> out(19), out2(19);
    for (int k = 0; k < 500; ++k) {
        const double u = tone(k);
        a.step(&u, out.data());
    }
    Runner b = a;  // same state
    twin = a;
    twin.set(sys2);  // the twin holds the other system
    a.set(sys2);
    b.adoptSystem(twin);
    EXPECT_EQ(b.tables().serial, twin.tables().serial);
    EXPECT_EQ(b.vprev, b.v) << "the predictor restarts as after set";
    for (int k = 500; k < 2500; ++k) {
        const double u = tone(k);
        a.step(&u, out.data());
        b.step(&u, out2.data());
        ASSERT_EQ(out, out2) << "sample " << k;
    }
}

// A device law that counts its calls.
long lawCalls = 0;
void countingLaw(const dk::Dev& d, const double* v, double* i, double* J) {
    ++lawCalls;
    dk::synth::devFn(d, v, i, J);
}

// A quiet band changes how a sample is solved (the settling check solves
// only what conducts and sets each quiet port to its exact solution), not
// what it is solved to. Inside the rails only the diode pair conducts, and
// both runners take it to the root by Newton's quadratic convergence: they
// agree to rounding. At the rails, each accepts a clamp's port within the
// solver's tolerance of its root, so two solutions differ by at most 2 tol.
TEST(RunnerFused, QuietDevicesAreNotEvaluatedAndChangeNothing) {
    Rig rig(1.0);
    Runner loud, quiet;
    rig.prepare(loud);
    rig.prepare(quiet);
    loud.fn = quiet.fn = countingLaw;
    // The synthetic clamp is exactly off below L - 40 delta (soft-plus argument under -40).
    for (dk::Dev& d : quiet.devs)
        if (d.kind == 0) d.quiet = 13.5 - 0.1;
    loud.set(rig.sys);
    quiet.set(rig.sys);
    std::vector<double> a(19), b(19);
    long loudCalls = 0, quietCalls = 0;
    for (int k = 0; k < 3000; ++k) {
        // Inside the rails for 1500 samples, then into them now and then.
        const bool inside = k < 1500;
        const double u = (inside ? 1e-3 : 3.0) * tone(k);
        lawCalls = 0;
        loud.step(&u, a.data());
        loudCalls += lawCalls;
        lawCalls = 0;
        quiet.step(&u, b.data());
        quietCalls += lawCalls;
        const double within = inside ? 1e-10 : 2 * quiet.tol;
        for (int o = 0; o < 19; ++o)
            ASSERT_NEAR(a[std::size_t(o)], b[std::size_t(o)], within) << "sample " << k << ", output " << o;
        if (k == 1499) {
            EXPECT_GE(loudCalls, 18 * 1500) << "every device is evaluated at least once a sample";
            EXPECT_LT(quietCalls, 6 * 1500) << "inside the rails only the diode pair needs its law";
            EXPECT_EQ(quiet.counts.settled, 1500) << "every sample inside the rails is settled by the check";
        }
    }
    EXPECT_GT(quietCalls, 6 * 1500) << "clamps at their rails are evaluated";
    EXPECT_EQ(loud.counts.settled, 0) << "without a quiet band there is no check";
}

// A later sweep skips a group whose residual is known to be below the tolerance. Whatever it
// skips, every accepted sample must solve each group's equations within the tolerance: checked
// afresh on a copy after every sample, with clamps conducting in several groups.
TEST(RunnerSweep, EveryAcceptedSampleSolvesEachGroupWithinTheTolerance) {
    Rig rig(10.0);  // stages hot enough that a clamp in one group moves another's residual
    Runner r;
    rig.prepare(r);
    r.set(rig.sys);
    std::vector<double> out(19);
    int conducting = 0;
    for (int k = 0; k < 3000; ++k) {
        const double u = 4.0 * tone(k);
        r.step(&u, out.data());
        Runner check = r;
        for (int g = 0; g <= r.tables().ngrp; ++g) ASSERT_LT(check.solveGroup(g), r.tol) << "sample " << k << ", group " << g;
        for (int c = 0; c < rig.sys.ni; ++c) conducting += r.i[std::size_t(c)] != 0.0;
    }
    EXPECT_EQ(r.counts.rescues, 0);
    EXPECT_GT(conducting, 3000);
}

// A caller that moves the voltages between samples and asks for a solve gets the residual of
// what it set.
TEST(RunnerSweep, ASolveAskedForAfterTheVoltagesMovedSeesTheMove) {
    Rig rig;
    Runner r;
    rig.prepare(r);
    r.set(rig.sys);
    std::vector<double> out(19);
    for (int k = 0; k < 200; ++k) {
        const double u = tone(k);
        r.step(&u, out.data());
    }
    const int port = r.tables().gPort[std::size_t(r.tables().gOff[1])];  // a port of group 1
    r.v[std::size_t(port)] += 0.25;
    EXPECT_NEAR(r.solveGroup(1), 0.25, 1e-4) << "the residual at entry is the move";
    EXPECT_LT(r.solveGroup(1), r.tol) << "and the solve took it back";
}

}  // namespace
