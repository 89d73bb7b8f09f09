/*
 * Gives the tests a clamp law and a diode law in two forms: lawFn computes current and slope
 * numerically, while clampLaw and diodeLaw spell the same formulas as expression text. The
 * thresholds 35, -40 and 15 stand in both forms, so a change to one has to be made in the other or
 * the two will disagree. The remaining functions fill a device record and add an op-amp stage to a
 * netlist.
 */
#include "tests/support/laws.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace q3test {
namespace {

constexpr double kE15 = 3269017.3724721107;  // e^15: value and slope of the diode's continuation

// Seventeen significant digits let a double survive the trip through text unchanged, so the
// expressions carry the same constants as lawFn.
std::string num(double x) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", x);
    return buf;
}

// Soft-plus s(x) = ln(1 + e^x) and its slope, cut off where it equals x or 0
// to double precision.
void softplus(double x, double& s, double& ds) {
    if (x > 35.0) {
        s = x;
        ds = 1.0;
    } else if (x < -40.0) {
        s = 0.0;
        ds = 0.0;
    } else {
        const double e = std::exp(x);
        s = std::log1p(e);
        ds = e / (1.0 + e);
    }
}

// The line meets the exponential at 15 in both value and slope; at y = 17 it gives 3 * e^15.
void expLin(double y, double& e, double& de) {
    if (y <= 15.0) {
        e = std::exp(y);
        de = e;
    } else {
        e = kE15 * (1.0 + y - 15.0);
        de = kE15;
    }
}

}  // namespace

void lawFn(const dk::Dev& d, const double* v, double* i, double* J) {
    if (d.kind == kClamp) {
        const double rail = d.par[0];
        double s1, d1, s2, d2;
        softplus((v[0] - rail) / 0.002, s1, d1);
        softplus((-v[0] - rail) / 0.002, s2, d2);
        i[0] = 20.0 * (s1 - s2);
        // The chain rule gives 20 / 0.002 = 10000, the same as dividing by 1e-4.
        J[0] = (d1 + d2) / 1e-4;
    } else {
        const double is = d.par[0];
        const double nvt = d.par[1];
        const double x = v[0] / nvt;
        double a, da, b, db;
        expLin(x, a, da);
        expLin(-x, b, db);
        i[0] = is * (a - b);
        J[0] = is * (da + db) / nvt;
    }
}

std::string clampLaw(double rail) {
    const auto s = [](const std::string& x) {
        return "((" + x + ") > 35 ? (" + x + ") : ((" + x + ") < -40 ? 0 : ln(1+exp(" + x + "))))";
    };
    const std::string l = num(rail);
    return "20*(" + s("({v}-" + l + ")/0.002") + "-" + s("(-{v}-" + l + ")/0.002") + ")";
}

std::string diodeLaw(double is, double nvt) {
    const auto e = [](const std::string& y) {
        return "((" + y + ") <= 15 ? exp(" + y + ") : " + num(kE15) + "*(1+(" + y + ")-15))";
    };
    const std::string x = "({v}/" + num(nvt) + ")";
    return num(is) + "*(" + e(x) + "-" + e("-" + x) + ")";
}

dk::Dev device(int kind, int port, const double* par) {
    dk::Dev d;
    std::memset(&d, 0, sizeof d);
    d.kind = kind;
    d.port = port;
    d.np = 1;
    // Only the pointer is stored, so the caller's array has to outlive the record.
    d.par = par;
    d.aux = 1.0;
    return d;
}

void opAmpStage(dk::Net& n, double cin, double cf, double cg) {
    n.srcs.push_back({n.n("in"), 600.0, 0});
    n.c("in", "N", cin);
    n.r("N", "0", 1e6);
    n.vcs.push_back({n.n("0"), n.n("a"), n.n("N"), n.n("m"), 10000.0 / 100.0});
    n.r("a", "0", 100.0);
    n.ports.push_back({n.n("a"), 0});
    n.c("N", "m", 47e-12);
    n.r("a", "m", 100e3);
    n.c("a", "m", cf);
    n.r("m", "g", 10e3);
    n.c("g", "0", cg);
    n.outs.push_back({n.n("a"), 0});
}

}  // namespace q3test
