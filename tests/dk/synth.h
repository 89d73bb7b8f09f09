// A synthetic circuit of the amplifier's size for tests and benchmarks: a
// chain of 17 non-inverting op-amp stages (transconductance into an output
// resistance, a soft rail clamp across each output) with RC filters between
// them and an antiparallel diode pair across the first stage's inputs.
// 89 nodes, 42 capacitors, 18 one-port devices in 4 groups, 19 outputs.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "dk/netlist.h"

namespace dk::synth {

inline const double kRail[1] = {13.5};            // rail L, V
inline const double kDiode[2] = {2.5e-9, 0.045};  // Is (A), n*Vt (V)

// Soft-plus with the overflow-free limits of the clamp law.
inline void softplus(double x, double& s, double& sig) {
    if (x > 35.0) {
        s = x;
        sig = 1.0;
    } else if (x < -40.0) {
        s = 0.0;
        sig = 0.0;
    } else {
        const double e = std::exp(x);
        s = std::log1p(e);
        sig = e / (1.0 + e);
    }
}

// Exponential continued as its tangent beyond 15 so Newton never overflows.
inline void expLin(double y, double& e, double& de) {
    constexpr double e15 = 3269017.3724721107;
    if (y <= 15.0) {
        e = std::exp(y);
        de = e;
    } else {
        e = e15 * (1.0 + y - 15.0);
        de = e15;
    }
}

// Device law: kind 0 is a rail clamp, i = (delta/Rc) [ln(1+e^x1) - ln(1+e^x2)]
// with x1 = (v-L)/delta, x2 = (-v-L)/delta, delta = 2 mV, Rc = 0.1 mOhm;
// any other kind an antiparallel diode pair, i = Is (E(v/nVt) - E(-v/nVt)).
// Per-sample: no allocation, touches only i and J.
inline void devFn(const Dev& d, const double* v, double* i, double* J) {
    if (d.kind == 0) {
        const double L = d.par[0];
        double s1, g1, s2, g2;
        softplus((v[0] - L) / 0.002, s1, g1);
        softplus((-v[0] - L) / 0.002, s2, g2);
        i[0] = 20.0 * (s1 - s2);
        J[0] = (g1 + g2) / 1e-4;
    } else {
        const double is = d.par[0], nvt = d.par[1];
        double a, da, b, db;
        expLin(v[0] / nvt, a, da);
        expLin(-v[0] / nvt, b, db);
        i[0] = is * (a - b);
        J[0] = is * (da + db) / nvt;
    }
}

struct Circuit {
    Net net;
    std::vector<Dev> devs;
    std::vector<int> group;
};

inline Dev makeDev(int kind, int port) {
    Dev d{};
    d.kind = kind;
    d.port = port;
    d.np = 1;
    d.par = kind == 0 ? kRail : kDiode;
    d.aux = 1.0;
    return d;
}

// gain scales the feedback resistors: stage gain 1 + gain * Rf0/Rg.
inline Circuit build(double gain = 1.0) {
    Circuit c;
    Net& n = c.net;
    const auto s = [](const char* p, int k) {
        std::string name(p);
        name += std::to_string(k);
        return name;
    };
    n.srcs.push_back({n.n("in"), 1000.0, 0});
    n.r("in", "i1", 10e3);
    n.c("i1", "p0", 100e-9);
    std::string prev = "p0";
    n.r("p0", "0", 1e6);
    for (int k = 0; k < 17; ++k) {
        const std::string p = k == 0 ? "p0" : s("p", k), m = s("m", k), o = s("o", k);
        const std::string t1 = s("t", k), t2 = s("u", k);
        if (k > 0) {
            n.r(prev, p, 1e3);
            n.r(p, "0", 100e3);
        }
        n.r(o, m, gain * (4.7e3 + 300.0 * k));
        n.c(o, m, 220e-12 * (1 + k % 3));
        n.r(m, "0", 10e3);
        if (k < 7) n.c(p, m, 47e-12);
        // Op-amp: transconductance 1e4/100 S into the 100 Ohm output.
        n.vcs.push_back({n.n("0"), n.n(o), n.n(p), n.n(m), 100.0});
        n.r(o, "0", 100.0);
        n.ports.push_back({n.n(o), 0});
        c.devs.push_back(makeDev(0, int(n.ports.size()) - 1));
        if (k == 0) {
            n.ports.push_back({n.n(p), n.n(m)});
            c.devs.push_back(makeDev(1, int(n.ports.size()) - 1));
        }
        n.r(o, t1, 1e3 + 100.0 * k);
        n.c(t1, "0", 10e-9 + 1e-9 * k);
        n.r(t1, t2, 2.2e3);
        n.r(t2, "0", 22e3);
        n.outs.push_back({n.n(o), 0});
        prev = t2;
    }
    n.r(prev, "g1", 1e3);
    n.r("g1", "0", 10e3);
    n.r("g1", "g2", 4.7e3);
    n.r("g2", "0", 47e3);
    n.outs.push_back({n.n("g1"), 0});
    n.outs.push_back({n.n("g2"), 0});
    // Groups as in the amplifier: 3 devices, 1, 7, 7.
    for (std::size_t d = 0; d < c.devs.size(); ++d) c.group.push_back(d < 3 ? 0 : d < 4 ? 1 : d < 11 ? 2 : 3);
    return c;
}

}  // namespace dk::synth
