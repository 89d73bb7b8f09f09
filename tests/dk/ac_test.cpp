#include "dk/ac.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>

namespace {

using cd = std::complex<double>;
using dk::Net;
constexpr double kPi = 3.14159265358979323846;

struct Probe {
    std::vector<std::vector<double>> jac;
    std::vector<std::pair<int, int>> blocks;
    int input = 0;
    int a = 0, b = 0;
};

// Closed-form responses of small circuits. All are a few nodes solved by
// pivoted elimination: agreement to 1e-12 relative is rounding.
TEST(AcResponse, ClosedForms) {
    struct Case {
        const char* name;
        Net net;
        Probe probe;
        std::function<cd(double)> expected;  // of the frequency in hertz
    };
    std::vector<Case> cases;
    {
        Net n;
        n.srcs.push_back({n.n("a"), 1e3, 0});
        n.r("a", "0", 1e3);
        cases.push_back({"resistive divider", n, {{}, {}, 0, 1, 0}, [](double) { return cd(0.5); }});
        cases.push_back({"a = b", n, {{}, {}, 0, 1, 1}, [](double) { return cd(0.0); }});
        cases.push_back({"input without source", n, {{}, {}, 3, 1, 0}, [](double) { return cd(0.0); }});
        cases.push_back({"zero device block adds nothing", n, {{{0.0}}, {{0, 1}}, 0, 1, 0}, [](double) { return cd(0.5); }});
    }
    {
        Net n;
        n.srcs.push_back({n.n("a"), 1e3, 0});
        n.c("a", "0", 1e-6);
        cases.push_back({"RC low-pass", n, {{}, {}, 0, 1, 0},
                         [](double f) { return 1.0 / (1.0 + cd(0, 2 * kPi * f * 1e-3)); }});
    }
    {
        Net n;  // linearised one-port device of 2 mS across the source node
        n.srcs.push_back({n.n("a"), 1e3, 0});
        n.ports.push_back({n.n("a"), 0});
        cases.push_back({"one-port conductance", n, {{{2e-3}}, {{0, 1}}, 0, 1, 0}, [](double) { return cd(1.0 / 3.0); }});
    }
    {
        // Two-port block: port 1's current (b -> device -> ground) is gm v(a),
        // so v(b) = -gm Rb v(a) with v(a) = 0.5.
        Net n;
        n.srcs.push_back({n.n("a"), 1e3, 0});
        n.r("a", "0", 1e3);
        n.r("b", "0", 2e3);
        n.ports.push_back({n.n("a"), 0});
        n.ports.push_back({n.n("b"), 0});
        cases.push_back({"two-port transconductance", n, {{{0, 0, 1e-3, 0}}, {{0, 2}}, 0, 2, 0},
                         [](double) { return cd(-1e-3 * 2e3 * 0.5); }});
    }
    {
        // Inverting stage: transconductance G into Ro, Ri in, Rf || Cf back.
        Net n;
        n.srcs.push_back({n.n("in"), 1.0, 0});
        n.r("in", "m", 10e3);
        n.r("m", "o", 47e3);
        n.c("m", "o", 1e-9);
        n.vcs.push_back({0, n.n("o"), 0, n.n("m"), 100.0});
        n.r("o", "0", 100.0);
        cases.push_back({"op-amp stage", n, {{}, {}, 0, 3, 0}, [](double f) {
                             const cd s(0, 2 * kPi * f);
                             const double gs = 1.0, gi = 1e-4, go = 1e-2, G = 100.0;
                             const cd yf = 1.0 / 47e3 + s * 1e-9;
                             // Nodes in, m, o: solve the 3x3 nodal system by hand.
                             // in: (gs+gi) vi - gi vm = gs ; m: -gi vi + (gi+yf) vm - yf vo = 0 ;
                             // o: G vm - yf vm + (yf+go) vo = 0  (the VCCS draws G v(m) out of o).
                             const cd vo_per_vm = -(G - yf) / (yf + go);
                             const cd vm = gs * gi / ((gs + gi) * (gi + yf - yf * vo_per_vm) - gi * gi);
                             return vm * vo_per_vm;
                         }});
    }
    {
        // Two coupled windings, L1 = 10 mH, L2 = 40 mH, k = 0.8, 50 Ohm source, 600 Ohm load.
        Net n;
        n.srcs.push_back({n.n("p"), 50.0, 0});
        Net::Ind g;
        g.w = {{n.n("p"), 0}, {n.n("s"), 0}};
        const double M = 0.8 * std::sqrt(10e-3 * 40e-3);
        g.L = dk::Mat(2, 2);
        g.L.data = {10e-3, M, M, 40e-3};
        n.ls.push_back(g);
        n.r("s", "0", 600.0);
        cases.push_back({"coupled windings", n, {{}, {}, 0, 2, 0}, [M](double f) {
                             const cd jw(0, 2 * kPi * f);
                             const cd i1 = 1.0 / (50.0 + jw * 10e-3 - jw * jw * M * M / (600.0 + jw * 40e-3));
                             return 600.0 * jw * M * i1 / (600.0 + jw * 40e-3);
                         }});
    }
    for (const auto& c : cases) {
        for (double f : {20.0, 159.15494309189535, 1000.0, 20000.0}) {
            SCOPED_TRACE(testing::Message() << c.name << " at " << f << " Hz");
            const cd h = dk::acResponse(c.net, c.probe.jac, c.probe.blocks, f, c.probe.input, c.probe.a, c.probe.b);
            const cd e = c.expected(f);
            EXPECT_NEAR(std::abs(h - e), 0.0, 1e-12 * std::abs(e) + 1e-15);
        }
    }
}

TEST(AcResponse, RcCornerIsHalfPower) {
    Net n;
    n.srcs.push_back({n.n("a"), 1e3, 0});
    n.c("a", "0", 1e-6);
    const cd h = dk::acResponse(n, {}, {}, 1.0 / (2 * kPi * 1e-3), 0, 1, 0);
    EXPECT_NEAR(std::abs(h), 1 / std::sqrt(2.0), 1e-15);
    EXPECT_NEAR(std::arg(h), -kPi / 4, 1e-15);
}

TEST(AcResponse, DegenerateInputs) {
    EXPECT_EQ(dk::acResponse(Net{}, {}, {}, 1000, 0, 0, 0), cd(0.0));
    // A floating node gets the 1e-12 floor and carries no signal.
    Net n;
    n.srcs.push_back({n.n("a"), 1e3, 0});
    n.r("a", "0", 1e3);
    n.n("float");
    EXPECT_EQ(dk::acResponse(n, {}, {}, 1000, 0, 2, 0), cd(0.0));
    // A singular system yields non-finite values, never a crash: two nodes
    // joined only to each other.
    Net s;
    s.srcs.push_back({s.n("a"), 1e3, 0});
    s.r("b", "c", 1e3);
    const cd h = dk::acResponse(s, {}, {}, 1000, 0, 2, 0);
    EXPECT_FALSE(std::isfinite(h.real()) && std::isfinite(h.imag()) && h != cd(0.0));
}

}  // namespace
