// Runner::step must not allocate, and neither may a knob glide, which
// recompiles into a kept system on the audio thread. The global allocation
// functions of this test executable are replaced by counting ones; the count
// is compared around a few thousand steps of the amplifier-sized circuit,
// driven from silence into hard clipping so that every solver stage runs, and
// around a glide of a circuit with coupled windings, and around a second
// runner that follows a glide by taking over the first one's systems.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "dk/compiler.h"
#include "dk/runner.h"
#include "tests/dk/synth.h"

namespace {
std::atomic<long> g_allocs{0};

void* countedAlloc(std::size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return countedAlloc(n); }
void* operator new[](std::size_t n) { return countedAlloc(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(RunnerAlloc, StepAllocatesNothing) {
    auto c = dk::synth::build(2.0);
    dk::Runner r;
    r.devs = c.devs;
    r.fn = dk::synth::devFn;
    r.devGroup = c.group;
    dk::Compiler comp;
    r.set(comp.compile(c.net, 96000));
    r.stepLim = 8.0;
    std::vector<double> out(std::size_t(r.sys().no));
    const long before = g_allocs.load();
    // The counter itself works.
    delete new int(3);
    ASSERT_EQ(g_allocs.load(), before + 1);
    const long start = g_allocs.load();
    double peak = 0;
    for (int t = 0; t < 4000; ++t) {
        // Rising amplitude: linear region, then every stage at its rail; the
        // last quarter with one Newton iteration and no joint stage, so that
        // the rescue stage runs on every sample.
        if (t == 3000) {
            r.maxIter = 1;
            r.sweeps = 1;
            r.globalTries = 0;
        }
        const double u = 1e-3 * t * std::sin(0.05 * t);
        r.step(&u, out.data());
        peak = std::fmax(peak, std::fabs(out[5]));
    }
    EXPECT_EQ(g_allocs.load(), start);
    EXPECT_GT(peak, 13.0);  // the clamps were reached
}

// An output transformer (two coupled windings, k = 0.9) into a load with a
// diode clipper, then a choke into a resistor. The knobs (0..1) set the
// primary's inductance (secondary 4 L1, M = 0.9 sqrt(L1 L2)) and the load.
void setTransformer(dk::synth::Circuit& c, double inductanceKnob, double loadKnob) {
    const double l1 = 50e-3 * (1.0 + inductanceKnob), l2 = 4.0 * l1, m = 0.9 * std::sqrt(l1 * l2);
    c.net.ls[0].L.data = {l1, m, m, l2};
    c.net.rs[0].v = 4.7e3 * (1.0 + 9.0 * loadKnob);
}

dk::synth::Circuit transformer() {
    dk::synth::Circuit c;
    dk::Net& n = c.net;
    n.srcs.push_back({n.n("p"), 600.0, 0});
    n.r("s", "0", 4.7e3);  // the load, rs[0]
    dk::Net::Ind t;
    t.w = {{n.n("p"), 0}, {n.n("s"), 0}};
    t.L = dk::Mat(2, 2);
    n.ls.push_back(t);
    n.c("s", "0", 10e-9);
    n.ports.push_back({n.n("s"), 0});
    c.devs.push_back(dk::synth::makeDev(1, 0));
    c.group.push_back(0);
    dk::Net::Ind choke;
    choke.w = {{n.n("s"), n.n("o")}};
    choke.L = dk::Mat(1, 1);
    choke.L.data = {0.1};
    n.ls.push_back(choke);
    n.r("o", "0", 1e3);
    n.outs.push_back({n.n("s"), 0});
    n.outs.push_back({n.n("o"), 0});
    setTransformer(c, 0.0, 0.0);
    return c;
}

TEST(CompilerAlloc, GlideOfACircuitWithWindingsAllocatesNothing) {
    // A glide recompiles every 16 samples, as the plug-in does while a knob
    // moves: the system is compiled into the spare, which the runner swaps
    // for its own. The load's glide takes the rank-one path (the windings'
    // companions are still formed anew each time), the inductance's the full
    // one.
    struct Case {
        const char* what;
        double inductance;  // knob travel over the glide
        double load;
    };
    const Case cases[] = {
        {"inductance glides", 1.0, 0.0},
        {"load glides beside the windings", 0.0, 1.0},
        {"both glide", 1.0, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dk::synth::Circuit t = transformer();
        dk::Runner r;
        r.devs = t.devs;
        r.fn = dk::synth::devFn;
        r.devGroup = t.group;
        dk::Compiler comp;
        dk::Sys spare;
        // Twice before counting: the runner's system and the spare both come
        // from a compilation then (the plug-in prepares its core the same way).
        for (int k = 0; k < 2; ++k) {
            comp.compileInto(t.net, 96000, spare, false);
            r.set(std::move(spare));
        }
        std::vector<double> out(std::size_t(r.sys().no));
        const double gl0 = r.sys().gl.at(0)(0, 0);
        const long start = g_allocs.load();
        double peak = 0.0;
        int rankOne = 0;
        constexpr int kSteps = 200;
        for (int g = 1; g <= kSteps; ++g) {
            const double x = double(g) / kSteps;
            setTransformer(t, c.inductance * x, c.load * x);
            comp.compileInto(t.net, 96000, spare, false);
            r.set(std::move(spare));
            rankOne += comp.nupd > 0;
            for (int k = 0; k < 16; ++k) {
                // 1 kHz at 5 V: enough to drive the diodes into conduction.
                const double u = 5.0 * std::sin(2.0 * 3.141592653589793 * 1000.0 * (16 * g + k) / 96000.0);
                r.step(&u, out.data());
                peak = std::fmax(peak, std::fabs(out[0]));
            }
        }
        EXPECT_EQ(g_allocs.load(), start);
        // The glide reached the system, along the path the case names.
        EXPECT_TRUE(comp.valid);
        if (c.inductance > 0.0) {
            EXPECT_NEAR(r.sys().gl[0](0, 0) / gl0, 0.5, 1e-9);  // (T/2) L^-1 at twice the inductance
        } else {
            EXPECT_EQ(r.sys().gl[0](0, 0), gl0);
        }
        EXPECT_EQ(rankOne > 0, c.inductance == 0.0);
        // The signal passed the transformer (about 2:1 up), and the diodes
        // held it near their forward voltage.
        EXPECT_GT(peak, 0.3);
        EXPECT_LT(peak, 1.0);
    }
}

// A second channel follows the first one's glide as the plug-in's twin does:
// it takes over each system the first compiled (adoptSystem) instead of
// compiling it. From the same state, the two run bit for bit alike, and the
// follower allocates nothing: its tables are copied into storage of the
// same shape, in the fused form and in the separate one.
TEST(RunnerAlloc, FollowingATwinsGlideAllocatesNothing) {
    struct Case {
        const char* what;
        bool allowDense;
        dk::Runner::Form form;
    };
    const Case cases[] = {
        {"fused panel", true, dk::Runner::Form::Fused},
        {"separate sparse operators", false, dk::Runner::Form::Separate},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto circuit = dk::synth::build(2.0);
        const double r0 = circuit.net.rs[1].v;
        dk::Runner lead;
        lead.devs = circuit.devs;
        lead.fn = dk::synth::devFn;
        lead.devGroup = circuit.group;
        lead.allowDense = c.allowDense;
        lead.stepLim = 8.0;
        dk::Compiler comp;
        dk::Sys spare;
        for (int k = 0; k < 2; ++k) {
            comp.compileInto(circuit.net, 96000, spare, false);
            lead.set(std::move(spare));
        }
        ASSERT_EQ(lead.tables().form, c.form);
        // The follower is a copy that then compiled the circuit itself,
        // twice, as a copied amplifier prepares its core: its storage then
        // has a compilation's capacity.
        dk::Runner follow = lead;
        dk::Compiler own;
        for (int k = 0; k < 2; ++k) follow.set(own.compile(circuit.net, 96000));
        std::vector<double> out(std::size_t(lead.sys().no)), out2(out.size());
        const long start = g_allocs.load();
        int firstDiffering = -1;  // sample
        for (int g = 1; g <= 100; ++g) {
            circuit.net.rs[1].v = r0 * (1.0 + 0.02 * g);
            comp.compileInto(circuit.net, 96000, spare, false);
            lead.set(std::move(spare));
            follow.adoptSystem(lead);
            for (int k = 0; k < 16; ++k) {
                const double u = 0.4 * std::sin(0.01 * (16 * g + k));
                lead.step(&u, out.data());
                follow.step(&u, out2.data());
                if (out != out2 && firstDiffering < 0) firstDiffering = 16 * g + k;
            }
        }
        EXPECT_EQ(g_allocs.load(), start);
        EXPECT_EQ(firstDiffering, -1);
        EXPECT_EQ(follow.tables().serial, lead.tables().serial);
    }
}

}  // namespace
