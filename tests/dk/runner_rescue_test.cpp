// The runner's fallbacks when the grouped Newton solve does not settle a sample: the damped
// rescue, its restart from the previous accepted sample, and the residual test that decides
// whether a sample has converged or must go on to the next stage. Each circuit is a source
// with resistance R into one-port devices whose laws give the exact solution in closed form
// (or by bisection), so the accepted voltage is checked against the circuit, not the solver.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dk/compiler.h"
#include "dk/runner.h"

namespace {

using dk::Dev;
using dk::Net;
using dk::Runner;

constexpr double kR = 1e3;  // source resistance, ohms

// Device parameter blocks: kind 20 {A, w}, kind 21 {Is, nVt}, kind 22 {G}.
enum Kind { ATAN = 20, EXPO = 21, COND = 22 };

// What the device function saw at each call, with the runner's stage settings at that moment.
struct Eval {
    int port;
    double v;
    bool rescue;
    int maxIter;
    double stepLim;
};
const Runner* g_runner = nullptr;
std::vector<Eval> g_log;

// Kind 20: i = (A atan(v/w) - v)/R, so that with the source the port equation becomes
// A atan(v/w) = u: root v = w tan(u/A). Newton on an arctangent started beyond about 1.39 w on
// the far side of its root overshoots and cycles.
// Kind 21: a bare exponential diode, i = Is (e^(v/nVt) - 1), with no linear continuation, so a
// wild starting point gives a residual beyond the divergence bound.
// Kind 22: a linear conductance.
void probeFn(const Dev& d, const double* v, double* i, double* J) {
    if (g_runner) g_log.push_back({d.port, v[0], g_runner->rescuing(), g_runner->maxIter, g_runner->stepLim});
    if (d.kind == ATAN) {
        const double a = d.par[0], w = d.par[1], x = v[0] / w;
        i[0] = (a * std::atan(x) - v[0]) / kR;
        J[0] = (a / (w * (1 + x * x)) - 1) / kR;
    } else if (d.kind == EXPO) {
        const double e = std::exp(v[0] / d.par[1]);
        i[0] = d.par[0] * (e - 1);
        J[0] = d.par[0] * e / d.par[1];
    } else {
        i[0] = d.par[0] * v[0];
        J[0] = d.par[0];
    }
}

Dev oneport(int port, Kind kind, const double* par) {
    Dev d{};
    d.kind = kind;
    d.port = port;
    d.np = 1;
    d.par = par;
    return d;
}

// n sources u[k] with R into nodes each carrying port k and output k; nothing couples them.
Net sources(int n) {
    Net net;
    for (int k = 0; k < n; ++k) {
        const int node = net.n(std::string(1, char('a' + k)));
        net.srcs.push_back({node, kR, k});
        net.ports.push_back({node, 0});
        net.outs.push_back({node, 0});
    }
    return net;
}

Runner makeRunner(const Net& net, std::vector<Dev> devs, std::vector<int> groups) {
    Runner r;
    r.devs = std::move(devs);
    r.fn = probeFn;
    r.devGroup = std::move(groups);
    dk::Compiler c;
    r.set(c.compile(net, 48000));
    return r;
}

// One sample with the evaluations recorded.
std::vector<Eval> stepLogged(Runner& r, const double* u, double* y) {
    g_log.clear();
    g_log.reserve(4096);
    g_runner = &r;
    r.step(u, y);
    g_runner = nullptr;
    return g_log;
}

bool anyRescue(const std::vector<Eval>& log) {
    for (const Eval& e : log)
        if (e.rescue) return true;
    return false;
}

// An input jump whose Newton iterates cycle: the sample before sits at 1.5 V, the new root is
// 0.3 V on the arctangent of width 20 mV. Plain Newton from 1.5 V, with steps limited to 30 V,
// jumps between -4.5 V and 25.5 V forever; the damped rescue halves its step until the residual
// falls and so reaches the root. The same with a second, quiet group after the cycling one: the
// block stage must not take the quiet group's verdict for the whole sweep.
TEST(RunnerRescue, DampedStepsReachTheRootThatPlainNewtonCyclesAround) {
    const double par[2] = {1.0, 0.02}, gc[1] = {1e-3};
    const double a = par[0], w = par[1];
    const auto g = [&](double x, double u) { return a * std::atan(x / w) - u; };
    const double u0[2] = {a * std::atan(1.5 / w), 0.0}, u1[2] = {a * std::atan(0.3 / w), 0.0};
    for (int ports : {1, 2}) {
        SCOPED_TRACE(ports == 1 ? "one group" : "followed by a quiet group");
        Runner r = ports == 1 ? makeRunner(sources(1), {oneport(0, ATAN, par)}, {0})
                              : makeRunner(sources(2), {oneport(0, ATAN, par), oneport(1, COND, gc)}, {0, 1});
        double y[2] = {0, 0};
        for (int t = 0; t < 3; ++t) {
            r.step(u0, y);
            ASSERT_NEAR(y[0], 1.5, 5e-3) << t;  // the flank is flat here: 1e-5 of residual is ~1 mV
        }
        // Premise: undamped Newton with the runner's stage-1 and stage-2 budgets (6 x 12 + 4 x 12
        // iterations) and step limit never gets within tol of the root.
        {
            double x = 2 * r.v[0] - r.vprev[0];  // where stage 1 starts
            for (int k = 0; k < 120; ++k) {
                const double gx = g(x, u1[0]);
                ASSERT_GT(std::fabs(gx), 1e-5) << "plain Newton converged at iteration " << k;
                const double dx = -gx * w * (1 + (x / w) * (x / w)) / a;
                x += std::fabs(dx) > 30.0 ? 30.0 * dx / std::fabs(dx) : dx;
            }
        }
        const double x0 = r.v[0];  // the restart point of the rescue: the last accepted sample

        const std::vector<Eval> log = stepLogged(r, u1, y);
        // Accepted at the true root: |A atan(v/w) - u| < tol with slope 0.22 at the root.
        EXPECT_NEAR(r.v[0], w * std::tan(u1[0] / a), 5e-5);
        EXPECT_NEAR(y[0], w * std::tan(u1[0] / a), 5e-5);
        EXPECT_LT(std::fabs(g(r.v[0], u1[0])), 1e-5);
        if (ports == 2) {
            EXPECT_EQ(r.v[1], 0.0);
        }
        // The rescue ran with its own budget and step limit, and the configured ones came back.
        ASSERT_TRUE(anyRescue(log));
        for (const Eval& e : log) {
            if (!e.rescue) continue;
            EXPECT_EQ(e.maxIter, 60);
            EXPECT_EQ(e.stepLim, 10.0);
        }
        EXPECT_FALSE(r.rescuing());
        EXPECT_EQ(r.maxIter, 12);
        EXPECT_EQ(r.stepLim, 30.0);

        // The first damped iteration, by hand: from x0 the Newton step (-6 V) is tried at full,
        // half, quarter and eighth length until the residual drops: -4.5, -1.5 and 0 V make it
        // worse, 0.75 V is accepted.
        const double gx0 = g(x0, u1[0]);
        const double dx = -gx0 * w * (1 + (x0 / w) * (x0 / w)) / a;
        const double s = std::fabs(dx) > 10.0 ? 10.0 / std::fabs(dx) : 1.0;
        std::vector<double> want;
        for (double lam = 1.0; want.size() < 6; lam *= 0.5) {
            want.push_back(x0 + s * lam * dx);
            if (std::fabs(g(want.back(), u1[0])) < std::fabs(gx0)) break;
        }
        ASSERT_EQ(want.size(), 4u);
        std::vector<double> got;  // port 0's voltages in the rescue
        for (const Eval& e : log)
            if (e.rescue && e.port == 0 && got.size() < want.size()) got.push_back(e.v);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(got[k], want[k], 1e-9) << "trial " << k;
    }
}

// Bare diode: the root of u - v = R Is (e^(v/nVt) - 1), by bisection.
double diodeRoot(double u, double is, double nvt) {
    double lo = std::min(u, 0.0) - 1, hi = std::max(u, 0.0) + 1;
    for (int k = 0; k < 200; ++k) {
        const double m = 0.5 * (lo + hi);
        ((u - m) / kR - is * std::expm1(m / nvt) > 0 ? lo : hi) = m;
    }
    return 0.5 * (lo + hi);
}

// A steep rise from -20 V to the diode's knee makes the linear prediction of the next sample
// 2 v1 - v0 = 21 V, where the bare exponential puts the residual near 1e196: every group
// reports divergence at once, and stages 1 and 2 never take a step. Only the restart from the
// last accepted voltage (0.5 V) gives Newton a place to start; from there it converges without
// damping. The sample after that continues from the new root as usual.
TEST(RunnerRescue, DivergentPredictionRestartsFromThePreviousSample) {
    const double par[2] = {2.5e-9, 0.045};
    const auto uFor = [&](double v) { return v + kR * par[0] * std::expm1(v / par[1]); };
    struct Sample {
        double root;     // V, the accepted voltage the input is made for
        bool restarted;  // the rescue stage ran
    };
    const Sample samples[] = {{-20.0, false}, {0.5, false}, {0.55, true}, {0.56, false}};
    Runner r = makeRunner(sources(1), {oneport(0, EXPO, par)}, {0});
    for (const Sample& s : samples) {
        SCOPED_TRACE(s.root);
        const double u = uFor(s.root);
        const double before = r.v[0], prediction = 2 * r.v[0] - r.vprev[0];
        double y = 0;
        const std::vector<Eval> log = stepLogged(r, &u, &y);
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.front().v, prediction);
        EXPECT_NEAR(r.v[0], diodeRoot(u, par[0], par[1]), 1e-6);
        EXPECT_NEAR(y, diodeRoot(u, par[0], par[1]), 1e-6);
        bool restoredBeforeRescue = false;  // a full evaluation at the previous sample's voltage
        for (std::size_t k = 1; k < log.size() && !log[k].rescue; ++k) restoredBeforeRescue |= log[k].v == before;
        EXPECT_EQ(anyRescue(log), s.restarted);
        if (s.restarted) {
            // The premise: at the prediction the residual is past the divergence bound.
            EXPECT_GT(kR * par[0] * std::expm1(prediction / par[1]), 1e30);
            EXPECT_TRUE(restoredBeforeRescue);
        }
    }
}

// The residual found at a group's entry decides: below tol the sample counts as converged and
// nothing moves; at or above tol the group iterates, and when the joint stage is the last one
// left, the sample goes on to the restart. Two uncoupled ports in two groups, both at 0 V; one
// of them gets an input of 0.9 or 1.1 tol (its residual at 0 V), the other none. Linear
// conductances of 1 mS make one Newton step exact: the port lands on u/2.
TEST(RunnerRescue, EntryResidualJustInsideOrOutsideTolDecides) {
    const double gc[1] = {1e-3};
    struct Case {
        const char* name;
        double tol;
        int sweeps, globalTries;
        int port;       // the port with the input
        double factor;  // its residual in units of tol
        bool moves, restarts;
    };
    const Case cases[] = {
        // The block stage alone (no joint stage) must settle these, without the restart.
        {"block stage, group 0, inside", 1e-5, 6, 0, 0, 0.9, false, false},
        {"block stage, group 0, outside", 1e-5, 6, 0, 0, 1.1, true, false},
        {"block stage, group 1, inside", 1e-5, 6, 0, 1, 0.9, false, false},
        {"block stage, group 1, outside", 1e-5, 6, 0, 1, 1.1, true, false},
        {"block stage, tol 1 mV, inside", 1e-3, 6, 0, 1, 0.9, false, false},
        {"block stage, tol 1 mV, outside", 1e-3, 6, 0, 1, 1.1, true, false},
        {"joint stage last, group 0, inside", 1e-5, 0, 1, 0, 0.9, false, false},
        {"joint stage last, group 0, outside", 1e-5, 0, 1, 0, 1.1, true, true},
        {"joint stage last, group 1, inside", 1e-5, 0, 1, 1, 0.9, false, false},
        {"joint stage last, group 1, outside", 1e-5, 0, 1, 1, 1.1, true, true},
        {"joint stage last, tol 1 mV, inside", 1e-3, 0, 1, 1, 0.9, false, false},
        {"joint stage last, tol 1 mV, outside", 1e-3, 0, 1, 1, 1.1, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Runner r = makeRunner(sources(2), {oneport(0, COND, gc), oneport(1, COND, gc)}, {0, 1});
        ASSERT_EQ(r.tables().ngrp, 2);
        r.tol = c.tol;
        r.sweeps = c.sweeps;
        r.globalTries = c.globalTries;
        double u[2] = {0, 0}, y[2] = {0, 0};
        u[c.port] = c.factor * c.tol;
        const std::vector<Eval> log = stepLogged(r, u, y);
        const int other = 1 - c.port;
        if (c.moves)
            EXPECT_NEAR(r.v[std::size_t(c.port)], u[c.port] / 2, 1e-12 * c.tol);
        else
            EXPECT_EQ(r.v[std::size_t(c.port)], 0.0);
        // The output is the network's answer to the accepted current: u - R G v, which leaves
        // the unsolved residual in it when the port did not move.
        EXPECT_NEAR(y[c.port], u[c.port] - kR * gc[0] * r.v[std::size_t(c.port)], 1e-15);
        EXPECT_EQ(r.v[std::size_t(other)], 0.0);
        EXPECT_EQ(anyRescue(log), c.restarts);
        EXPECT_EQ(r.tol, c.tol);
    }
}

// A sweep counts as converged only when every group was within tol at its turn; the sweep that
// made the last correction is followed by one that confirms it. Here group 1 (port b) starts
// 1.1 tol off and its correction moves group 0 (port a), which was exactly solved at its turn
// in the first sweep, by 550 tol: a voltage-controlled current source of 1 S feeds v(b) into
// node a. Input u_a = -R u_b cancels that feed at 0 V, so port a starts exactly solved. With the
// block stage alone, the exact solution must come out: v_b = u_b/2, and from node a,
// (u_a - v_a)/R + v_b - G v_a = 0, so v_a = -R u_b/4. At 0.9 tol nothing moves at all.
TEST(RunnerRescue, AGroupMovedByALaterOneIsSolvedInTheNextSweep) {
    const double gc[1] = {1e-3}, tol = 1e-5;
    for (double factor : {0.9, 1.1}) {
        SCOPED_TRACE(factor);
        Net net = sources(2);
        net.vcs.push_back({0, net.n("a"), net.n("b"), 0, 1.0});
        Runner r = makeRunner(net, {oneport(0, COND, gc), oneport(1, COND, gc)}, {0, 1});
        r.globalTries = 0;
        const double ub = factor * tol;
        double u[2] = {-kR * ub, ub}, y[2] = {0, 0};
        const std::vector<Eval> log = stepLogged(r, u, y);
        EXPECT_FALSE(anyRescue(log));
        if (factor < 1) {
            EXPECT_EQ(r.v[0], 0.0);
            EXPECT_EQ(r.v[1], 0.0);
        } else {
            EXPECT_NEAR(r.v[1], ub / 2, 1e-12 * tol);
            EXPECT_NEAR(r.v[0], -kR * ub / 4, 1e-9 * kR * tol);
            EXPECT_NEAR(y[0], -kR * ub / 4, 1e-9 * kR * tol);
        }
    }
}

}  // namespace
