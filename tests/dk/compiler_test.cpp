#include "dk/compiler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "tests/dk/synth.h"

namespace {

using dk::Mat;
using dk::Net;
using dk::Sys;

// Largest entry difference of two matrices relative to the larger matrix's
// largest entry; infinity when the shapes differ.
double relDiff(const Mat& a, const Mat& b) {
    if (a.rows != b.rows || a.cols != b.cols) return INFINITY;
    double d = 0, m = 0;
    for (std::size_t k = 0; k < a.data.size(); ++k) {
        d = std::fmax(d, std::fabs(a.data[k] - b.data[k]));
        m = std::fmax(m, std::fmax(std::fabs(a.data[k]), std::fabs(b.data[k])));
    }
    return m > 0 ? d / m : d;
}

double sysDiff(const Sys& a, const Sys& b) {
    double d = 0;
    for (auto p : {&Sys::A, &Sys::B, &Sys::C, &Sys::D, &Sys::E, &Sys::F, &Sys::G, &Sys::H, &Sys::K})
        d = std::fmax(d, relDiff(a.*p, b.*p));
    return d;
}

bool sameSys(const Sys& a, const Sys& b) {
    for (auto p : {&Sys::A, &Sys::B, &Sys::C, &Sys::D, &Sys::E, &Sys::F, &Sys::G, &Sys::H, &Sys::K})
        if ((a.*p).rows != (b.*p).rows || (a.*p).cols != (b.*p).cols || (a.*p).data != (b.*p).data) return false;
    return true;
}

TEST(Compiler, RcLowPassMatrices) {
    // Source (1 kOhm) into node 1, 1 uF to ground, output at node 1.
    Net n;
    n.srcs.push_back({n.n("a"), 1e3, 0});
    n.c("a", "0", 1e-6);
    n.outs.push_back({n.n("a"), 0});
    dk::Compiler c;
    const double fs = 48000;
    const Sys s = c.compile(n, fs);
    ASSERT_TRUE(c.valid);
    EXPECT_EQ(s.nn, 1);
    EXPECT_EQ(s.nx, 1);
    EXPECT_EQ(s.nu, 1);
    EXPECT_EQ(s.no, 1);
    EXPECT_EQ(s.ni, 0);
    EXPECT_EQ(s.T, 1.0 / fs);
    const double gc = 2e-6 * fs, z = 1.0 / (1e-3 + gc);
    EXPECT_DOUBLE_EQ(s.gc[0], gc);
    // One node: Z = 1/(1/R + 2C/T); A = -Z, B = Z/R, G = -Z, H = Z/R.
    EXPECT_DOUBLE_EQ(s.A(0, 0), -z);
    EXPECT_DOUBLE_EQ(s.B(0, 0), z / 1e3);
    EXPECT_DOUBLE_EQ(s.G(0, 0), -z);
    EXPECT_DOUBLE_EQ(s.H(0, 0), z / 1e3);
    EXPECT_EQ(s.C.cols, 0);
    EXPECT_EQ(s.D.rows, 0);
}

TEST(Compiler, HeadCountsFloorAndSources) {
    Net n;
    n.r("a", "b", 1e3);
    n.c("b", "0", 1e-9);
    n.c("f", "0", 0.0);  // f has no conductive connection: floor
    n.srcs.push_back({n.n("a"), 50.0, 2});
    n.iss.push_back({n.n("b"), 0, 4, 1e-3});
    n.ports.push_back({n.n("b"), 0});
    n.outs.push_back({n.n("a"), n.n("b")});
    n.vcs.push_back({0, n.n("b"), n.n("a"), 0, 0.5});
    Sys s;
    dk::BranchList pairs{{9, 9}};
    Mat yn, work;
    ASSERT_TRUE(dk::compileHead(n, 1000.0, s, pairs, &yn, work));
    EXPECT_EQ(s.nu, 5);  // 1 + largest input index (4, of the current source)
    EXPECT_EQ(s.nc, 2);
    EXPECT_EQ(s.nx, 2);
    EXPECT_EQ(pairs, (dk::BranchList{{2, 0}, {3, 0}}));
    EXPECT_EQ(yn(2, 2), 1e-12);
    EXPECT_EQ(s.gc[1], 0.0);
    // The VCCS draws g*v(a) out of ground into b: -g at (b, a) only.
    EXPECT_DOUBLE_EQ(yn(0, 0), 1e-3 + 1.0 / 50.0);
    EXPECT_DOUBLE_EQ(yn(1, 1), 1e-3 + 2e-9 * 1000.0);
    EXPECT_DOUBLE_EQ(yn(1, 0), -1e-3 - 0.5);
    EXPECT_DOUBLE_EQ(yn(0, 1), -1e-3);
}

TEST(Compiler, NoReactiveElements) {
    Net n;
    n.srcs.push_back({n.n("a"), 1e3, 0});
    n.r("a", "0", 1e3);
    n.outs.push_back({n.n("a"), 0});
    dk::Compiler c;
    const Sys s = c.compile(n, 48000);
    EXPECT_EQ(s.nx, 0);
    for (const Mat* m : {&s.A, &s.B, &s.C, &s.D, &s.G}) EXPECT_TRUE(m->data.empty());
    EXPECT_DOUBLE_EQ(s.H(0, 0), 0.5);
}

// The failures that leave no usable system: the header is filled, the
// matrices and operators are empty and the cache is invalid.
TEST(Compiler, BadInputGivesHeadOnlySystem) {
    struct Case {
        const char* name;
        std::function<void(Net&)> make;
    };
    const Case cases[] = {
        {"NaN resistor", [](Net& n) { n.r("a", "0", std::nan("")); }},
        {"floating pair (singular nodal matrix)", [](Net& n) { n.r("a", "b", 1e3); }},
        // Infinite conductances: n.r keeps a short at 1 mOhm, the lists themselves take anything.
        {"zero resistance in the list", [](Net& n) { n.rs.push_back({n.n("a"), 0, 0.0}); }},
        {"negative zero resistance in the list", [](Net& n) { n.rs.push_back({n.n("in"), n.n("a"), -0.0}); }},
        {"infinite capacitance", [](Net& n) { n.c("in", "0", INFINITY); }},
        {"transconductance of infinite gain",
         [](Net& n) { n.vcs.push_back({n.n("in"), 0, n.n("in"), 0, INFINITY}); }},
        {"singular inductance group",
         [](Net& n) {
             n.r("a", "0", 1e3);
             Net::Ind g;
             g.w = {{n.n("a"), 0}, {n.n("a"), 0}};
             g.L = Mat(2, 2);
             g.L.data = {1e-3, 1e-3, 1e-3, 1e-3};
             n.ls.push_back(g);
         }},
        {"inductance matrix of the wrong size",
         [](Net& n) {
             n.r("a", "0", 1e3);
             Net::Ind g;
             g.w = {{n.n("a"), 0}};
             g.L = Mat(2, 2);
             n.ls.push_back(g);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Net n;
        n.srcs.push_back({n.n("in"), 1e3, 0});
        n.r("in", "0", 1e3);
        n.ports.push_back({n.n("in"), 0});
        n.outs.push_back({n.n("in"), 0});
        c.make(n);
        dk::Compiler comp;
        // A good compilation first, so the failure must invalidate a valid cache.
        Net good;
        good.r("in", "0", 1e3);
        comp.compile(good, 48000);
        ASSERT_TRUE(comp.valid);
        const Sys s = comp.compile(n, 48000);
        EXPECT_FALSE(comp.valid);
        EXPECT_EQ(s.nn, n.nodes);
        EXPECT_EQ(s.ni, 1);
        EXPECT_EQ(s.no, 1);
        EXPECT_EQ(s.nu, 1);
        EXPECT_TRUE(s.A.data.empty() && s.F.data.empty() && s.H.data.empty());
        EXPECT_TRUE(s.de.rp.empty() && s.ghk.rp.empty());
    }
}

TEST(Compiler, RateMustBePositiveAndFinite) {
    Net n;
    n.srcs.push_back({n.n("a"), 1e3, 0});
    n.c("a", "0", 1e-6);
    n.outs.push_back({n.n("a"), 0});
    for (double rate : {0.0, -48000.0, std::nan(""), double(INFINITY)}) {
        SCOPED_TRACE(rate);
        dk::Compiler comp;
        comp.compile(n, 48000);
        const Sys s = comp.compile(n, rate);
        EXPECT_FALSE(comp.valid);
        EXPECT_EQ(s.nx, 1);
        EXPECT_TRUE(s.A.data.empty() && s.abc.rp.empty());
    }
}

TEST(Compiler, EmptyNetlist) {
    dk::Compiler c;
    const Sys s = c.compile(Net{}, 48000);
    EXPECT_TRUE(c.valid);
    EXPECT_EQ(s.nn + s.nx + s.ni + s.nu + s.no, 0);
    EXPECT_EQ(s.de.rowCount(), 0);
    EXPECT_EQ(s.ghk.rowCount(), 0);
}

// The cache paths. Starting from a full compilation of the synthetic
// amplifier-sized circuit, each case edits the netlist and expects the full
// (nupd back to 0) or the incremental (nupd + 1) path. The incremental result
// must match a fresh full compilation within rounding: the nodal matrix has a
// condition number of ~1e7, so the incremental and the fresh result differ by
// a few 1e-14 of each matrix's largest entry; 1e-11 keeps a wide margin while
// any wrong update (sign, index, order) shows up at order one.
TEST(Compiler, IncrementalAndFullPaths) {
    const double fs = 96000;
    struct Case {
        const char* name;
        std::function<void(Net&)> edit;
        double rate;
        bool incremental;
    };
    // Resistor indices of the synthetic circuit that are ordinary (>= 100 Ohm) values.
    const auto scale = [](Net& n, int count) {
        int done = 0;
        for (auto& r : n.rs)
            if (done < count && r.v >= 1e3) {
                r.v *= 1.37;
                ++done;
            }
    };
    const Case cases[] = {
        {"no change", [](Net&) {}, fs, true},
        {"one resistor 1k -> 2k", [](Net& n) { n.rs[0].v = 2e3; }, fs, true},
        {"twelve resistors", [&](Net& n) { scale(n, 12); }, fs, true},
        {"thirteen resistors", [&](Net& n) { scale(n, 13); }, fs, false},
        {"old value below 10 Ohm", [](Net& n) { n.rs[0].v = 5.0; }, fs, false},
        {"capacitor value", [](Net& n) { n.cs[3].v *= 2; }, fs, false},
        {"sample rate", [](Net&) {}, 2 * fs, false},
        {"port nodes", [](Net& n) { n.ports[0].b = 1; }, fs, false},
        {"VCCS gain", [](Net& n) { n.vcs[0].g = 99.0; }, fs, false},
        {"source resistance", [](Net& n) { n.srcs[0].r = 600.0; }, fs, false},
        {"output nodes", [](Net& n) { n.outs[0].a = 2; }, fs, false},
        {"one more resistor", [](Net& n) { n.r("in", "0", 1e6); }, fs, false},
        {"NaN resistor", [](Net& n) { n.rs[5].v = std::nan(""); }, fs, false},
    };
    const Net base = dk::synth::build().net;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dk::Compiler comp;
        Net n = base;
        comp.compile(n, fs);
        ASSERT_TRUE(comp.valid);
        ASSERT_EQ(comp.nupd, 0);
        c.edit(n);
        const Sys s = comp.compile(n, c.rate);
        if (c.incremental) {
            EXPECT_EQ(comp.nupd, 1);
            dk::Compiler fresh;
            const Sys ref = fresh.compile(n, c.rate);
            EXPECT_LT(sysDiff(s, ref), 1e-11);
            for (std::size_t k = 0; k < n.rs.size(); ++k) EXPECT_EQ(comp.net.rs[k].v, n.rs[k].v);
        } else if (comp.valid) {
            EXPECT_EQ(comp.nupd, 0);
            dk::Compiler fresh;
            EXPECT_TRUE(sameSys(s, fresh.compile(n, c.rate)));
            EXPECT_EQ(comp.fs, c.rate);
        } else {
            EXPECT_TRUE(s.A.data.empty());
        }
    }
}

TEST(Compiler, FirstCacheHitReproducesTheSystem) {
    const Net n = dk::synth::build().net;
    dk::Compiler comp;
    const Sys a = comp.compile(n, 48000);
    const Sys b = comp.compile(n, 48000);
    EXPECT_EQ(comp.nupd, 1);
    EXPECT_TRUE(sameSys(a, b));
}

// The resistor change from 5 Ohm upward and the one down to 5 Ohm both force
// the full path; so does a change whose rank-one denominator vanishes
// (a node's only path to ground opened to 1e11 Ohm: 1 + kappa*delta = 1e-10).
// An update divides by that denominator, so its relative error is about
// eps / |denominator|: 1e-12 for ordinary ones, 2e-9 at a denominator of 1e-7.
TEST(Compiler, RankOneGuards) {
    struct Case {
        const char* name;
        double r0, r1;
        bool incremental;
        double tol;
    };
    const Case cases[] = {
        {"5 -> 1k", 5.0, 1e3, false, 0.0},
        {"1k -> 5", 1e3, 5.0, false, 0.0},
        {"10 -> 1k (bound inclusive)", 10.0, 1e3, true, 1e-12},
        {"10 -> 1e11, denominator 1e-10", 10.0, 1e11, false, 0.0},
        {"10 -> 1e8, denominator 1e-7", 10.0, 1e8, true, 1e-8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Net n;
        n.srcs.push_back({n.n("in"), 1e3, 0});
        n.r("in", "0", 1e3);
        n.r("x", "0", c.r0);
        n.c("x", "0", 0.0);
        n.outs.push_back({n.n("x"), 0});
        dk::Compiler comp;
        comp.compile(n, 48000);
        n.rs[1].v = c.r1;
        const Sys s = comp.compile(n, 48000);
        EXPECT_EQ(comp.nupd, c.incremental ? 1 : 0);
        dk::Compiler fresh;
        EXPECT_LE(sysDiff(s, fresh.compile(n, 48000)), c.tol);
    }
}

TEST(Compiler, CompilationAfterMaxUpdIsFull) {
    Net n = dk::synth::build().net;
    dk::Compiler comp;
    comp.compile(n, 48000);
    for (int k = 1; k <= comp.maxUpd; ++k) {
        n.rs[0].v = 1e3 + 10.0 * k;
        comp.compile(n, 48000);
        ASSERT_EQ(comp.nupd, k);
    }
    n.rs[0].v = 5e3;
    const Sys s = comp.compile(n, 48000);
    EXPECT_EQ(comp.nupd, 0);
    dk::Compiler fresh;
    EXPECT_TRUE(sameSys(s, fresh.compile(n, 48000)));
}

// Each incremental compilation is corrected from the base afresh, so the last of the longest run
// (maxUpd of them, each with the most changed resistors allowed, by factors up to 2.9 off the base
// either way) is as close to a full compilation as the first: 2e-14 here, where a correction
// built on its predecessor would grow with the run. 1e-10 as for the paths above.
TEST(Compiler, TheLongestRunStaysCloseToFull) {
    const Net base = dk::synth::build().net;
    Net n = base;
    dk::Compiler comp;
    comp.compile(n, 48000);
    Sys s;
    double worst = 0.0;
    for (int k = 1; k <= comp.maxUpd; ++k) {
        for (int j = 0; j < comp.maxChg; ++j) {
            const std::size_t r = std::size_t(3 * j + 1);
            n.rs[r].v = base.rs[r].v * std::pow(1.7, 2.0 * std::sin(0.37 * k + j));
        }
        s = comp.compile(n, 48000);
        ASSERT_EQ(comp.nupd, k);
        if (k % 64 == 0) {
            dk::Compiler fresh;
            worst = std::fmax(worst, sysDiff(s, fresh.compile(n, 48000)));
        }
    }
    EXPECT_LT(worst, 1e-10);
}

// Changes count against the base, not the last compilation: two edits of seven resistors each
// leave fourteen differing from the base, more than maxChg, and the second compiles in full; a
// resistor set back to its base value no longer counts.
TEST(Compiler, ChangesCountFromTheBase) {
    const Net base = dk::synth::build().net;
    Net n = base;
    dk::Compiler comp;
    comp.compile(n, 48000);
    for (int j = 0; j < 7; ++j) n.rs[std::size_t(2 * j)].v *= 1.2;
    comp.compile(n, 48000);
    EXPECT_EQ(comp.nupd, 1);
    for (int j = 0; j < 7; ++j) n.rs[std::size_t(2 * j)].v = base.rs[std::size_t(2 * j)].v;
    for (int j = 0; j < 7; ++j) n.rs[std::size_t(2 * j + 1)].v *= 1.2;
    comp.compile(n, 48000);
    EXPECT_EQ(comp.nupd, 2);
    for (int j = 0; j < 7; ++j) n.rs[std::size_t(2 * j)].v *= 1.2;
    const Sys s = comp.compile(n, 48000);
    EXPECT_EQ(comp.nupd, 0);
    dk::Compiler fresh;
    EXPECT_TRUE(sameSys(s, fresh.compile(n, 48000)));
}

TEST(Compiler, CopiesStartEmpty) {
    dk::Compiler a;
    a.compile(dk::synth::build().net, 48000);
    ASSERT_TRUE(a.valid);
    dk::Compiler b(a);
    EXPECT_FALSE(b.valid);
    EXPECT_EQ(b.zi.rows, 0);
    dk::Compiler c;
    c = a;
    EXPECT_FALSE(c.valid);
    a = b;
    EXPECT_TRUE(a.valid);
}

TEST(Compiler, SameTopo) {
    const Net base = dk::synth::build().net;
    Net other = base;
    EXPECT_TRUE(dk::Compiler::sameTopo(base, other));
    other.rs[7].v = 1.0;
    EXPECT_TRUE(dk::Compiler::sameTopo(base, other));
    other.rs[7].a = 0;
    EXPECT_FALSE(dk::Compiler::sameTopo(base, other));
    Net nanCap = base;
    nanCap.cs[0].v = std::nan("");
    EXPECT_FALSE(dk::Compiler::sameTopo(nanCap, nanCap));
}

}  // namespace
