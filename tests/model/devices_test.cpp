#include "model/devices.h"

#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "model/builder.h"

namespace {

struct Eval {
    double i;
    double j;
};

const double kRail[1] = {13.5};
const double kDiode[3] = {2.5e-9, 0.045, 1.0 / 0.045};

Eval eval(int kind, double v) {
    dk::Dev d{};
    d.kind = kind;
    d.np = 1;
    d.par = kind == q3::kRailClamp ? kRail : kDiode;
    double i = -1.0, j = -1.0;
    q3::devFn(d, &v, &i, &j);
    return {i, j};
}

TEST(Devices, LawsAtTheirKeyPoints) {
    struct Case {
        const char* name;
        int kind;
        double v;
        double i;
        double itol;
        double j;
        double jtol;
    };
    const double ln2 = std::log(2.0);
    // Closed forms: at the rail softplus(0) = ln 2, slope 1/2; 20 mV inside it
    // 20 ln(1 + e^-10); 0.1 V beyond it the linear continuation 20 * 50. The
    // tolerances are double rounding of a handful of operations.
    const Case cases[] = {
        {"clamp at rest", q3::kRailClamp, 0.0, 0.0, 0.0, 0.0, 0.0},
        {"clamp at the rail", q3::kRailClamp, 13.5, 20.0 * ln2, 1e-13, 5000.0, 1e-9},
        {"clamp 20 mV inside", q3::kRailClamp, 13.48, 20.0 * std::log1p(std::exp(-10.0)), 1e-12,
         std::exp(-10.0) / (1.0 + std::exp(-10.0)) * 1e4, 1e-8},
        {"clamp 0.1 V beyond", q3::kRailClamp, 13.6, 1000.0, 1e-9, 10000.0, 0.0},
        {"clamp -0.1 V beyond", q3::kRailClamp, -13.6, -1000.0, 1e-9, 10000.0, 0.0},
        {"diode pair at rest", q3::kDiodePair, 0.0, 0.0, 0.0, 2.0 * 2.5e-9 / 0.045, 1e-20},
        {"diode pair at 0.3 V", q3::kDiodePair, 0.3, 2.0 * 2.5e-9 * std::sinh(0.3 / 0.045), 1e-18,
         2.0 * 2.5e-9 * std::cosh(0.3 / 0.045) / 0.045, 1e-15},
        {"diode pair linear at 1 V", q3::kDiodePair, 1.0,
         2.5e-9 * (std::exp(15.0) * (1.0 + 1.0 / 0.045 - 15.0) - std::exp(-1.0 / 0.045)), 1e-12,
         2.5e-9 * (std::exp(15.0) + std::exp(-1.0 / 0.045)) / 0.045, 1e-9},
        {"kind 2 is a diode pair", 2, 0.3, 2.0 * 2.5e-9 * std::sinh(0.3 / 0.045), 1e-18,
         2.0 * 2.5e-9 * std::cosh(0.3 / 0.045) / 0.045, 1e-15},
        {"kind -1 is a diode pair", -1, 0.0, 0.0, 0.0, 2.0 * 2.5e-9 / 0.045, 1e-20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Eval e = eval(c.kind, c.v);
        EXPECT_NEAR(e.i, c.i, c.itol);
        EXPECT_NEAR(e.j, c.j, c.jtol);
    }
    // 0.91 mA 20 mV inside the rail: the clamp is practically off there.
    EXPECT_NEAR(eval(q3::kRailClamp, 13.48).i, 0.91e-3, 0.005e-3);
}

TEST(Devices, OddAndFiniteEverywhere) {
    for (int kind : {q3::kRailClamp, q3::kDiodePair}) {
        for (double v : {1e-3, 0.2, 0.675, 0.7, 13.4999, 13.5, 13.51, 14.0, 100.0, 1e6, 1e300}) {
            SCOPED_TRACE(testing::Message() << "kind " << kind << " v " << v);
            const Eval pos = eval(kind, v), neg = eval(kind, -v);
            EXPECT_EQ(neg.i, -pos.i);
            EXPECT_EQ(neg.j, pos.j);
            EXPECT_TRUE(std::isfinite(pos.i));
            EXPECT_TRUE(std::isfinite(pos.j));
            EXPECT_GE(pos.i, 0.0);  // the clamp is exactly 0 more than 40 delta inside the rail
        }
    }
}

TEST(Devices, ContinuousWhereTheLawsChangeForm) {
    struct Case {
        const char* name;
        int kind;
        double v;  // where the form changes
    };
    // Diode: exp turns linear at 15 nVt. Clamp: softplus taken as its
    // argument above 35 delta beyond the rail and as 0 below -40 delta.
    const Case cases[] = {
        {"diode knee", q3::kDiodePair, 15.0 * 0.045},
        {"clamp linear switch", q3::kRailClamp, 13.5 + 35.0 * 0.002},
        {"clamp zero switch", q3::kRailClamp, 13.5 - 40.0 * 0.002},
        {"clamp at rest, no arithmetic", q3::kRailClamp, 13.5 - 50.0 * 0.002},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Eval lo = eval(c.kind, c.v * (1.0 - 1e-12)), hi = eval(c.kind, c.v * (1.0 + 1e-12));
        // Across 2e-12 relative of v the current moves by at most slope * dv;
        // the slope of a smooth law moves by its own tiny second-order change.
        // The clamp's softplus cut-offs add an error of e^-35 resp. e^-40 of the scale.
        const double di = std::fabs(hi.i - lo.i), dv = c.v * 2e-12;
        EXPECT_LE(di, 2.0 * std::max(lo.j, hi.j) * dv + 20.0 * 1e-15 + 1e-30);
        // A picosiemens is far below every conductance of the circuit (an open switch is 1 nS).
        EXPECT_NEAR(hi.j, lo.j, 1e-6 * std::max(lo.j, hi.j) + 1e-12);
    }
}

}  // namespace
