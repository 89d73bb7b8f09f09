#include "model/parts.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Parts, RecordsHoldTheirFieldsInOrder) {
    // The glide and the shell read Setting's rotations as twelve contiguous
    // doubles; Parts is 106 contiguous doubles.
    static_assert(sizeof(q3::Parts) == 106 * sizeof(double));
    const q3::Parts p;
    EXPECT_EQ(&p.paLoad - &p.srcR, 105);
    EXPECT_EQ(&p.opGain - &p.srcR, 91);
    EXPECT_EQ(&p.loadPos - &p.srcR, 78);
    EXPECT_EQ(p.loadPos, 0.5);
    EXPECT_EQ(p.dioIs, 2.5e-9);

    q3::Setting s;
    for (int k = 0; k < q3::Setting::kPositions; ++k) EXPECT_EQ(s.pos(k), 0.5);
    EXPECT_EQ(&s.pos(11), &s.eq2Preset);
    EXPECT_EQ(&s.pos(6), &s.eq1Freq);
    EXPECT_TRUE(s.eq1On);
    EXPECT_TRUE(s.eq2On);
    EXPECT_EQ(s.taper, q3::Log15);
}

TEST(Parts, PotLaw) {
    struct Case {
        const char* name;
        double x;
        int taper;
        double f;
        double tol;
    };
    // Exact points are compared to rounding; the "about" values of the
    // calibration table to their printed precision.
    const Case cases[] = {
        {"Log15 mid rotation", 0.5, q3::Log15, 0.15, 1e-15},
        {"Log10 mid rotation", 0.5, q3::Log10, 0.10, 1e-15},
        {"Linear mid rotation", 0.5, q3::Linear, 0.5, 0.0},
        {"Log15 quarter", 0.25, q3::Log15, 0.044, 5e-4},
        {"Log15 three quarters", 0.75, q3::Log15, 0.40, 5e-3},
        {"taper 3 reads as Log15", 0.5, 3, 0.15, 1e-15},
        {"taper -1 reads as Log15", 0.25, -1, 0.04437245, 1e-8},
        {"zero", 0.0, q3::Log15, 0.0, 0.0},
        {"below zero", -0.3, q3::Linear, 0.0, 0.0},
        {"one", 1.0, q3::Log10, 1.0, 0.0},
        {"above one", 1.7, q3::Log15, 1.0, 0.0},
        {"not a number", kNaN, q3::Linear, 0.0, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(q3::potLaw(c.x, c.taper), c.f, c.tol);
    }
    // Monotonic under every taper: a pot never turns back.
    for (int taper : {q3::Log15, q3::Log10, q3::Linear}) {
        double last = -1.0;
        for (int k = 0; k <= 100; ++k) {
            const double f = q3::potLaw(k / 100.0, taper);
            EXPECT_GT(f, last) << "taper " << taper << " at " << k;
            last = f;
        }
    }
}

TEST(Parts, DialLaw) {
    struct Case {
        const char* name;
        double x;
        double hz;
        double tol;
    };
    const Case cases[] = {
        {"bottom", 0.0, 50.0, 1e-12},
        {"first calibration point", 0.29, 100.0, 1e-12},
        {"mid", 0.5, 250.0, 1e-12},
        {"third calibration point", 0.71, 500.0, 1e-12},
        {"top", 1.0, 2500.0, 1e-9},
        {"geometric middle of the first segment", 0.145, std::sqrt(50.0 * 100.0), 1e-9},
        {"geometric middle of the last segment", 0.855, std::sqrt(500.0 * 2500.0), 1e-9},
        {"beyond the top", 1.2, 2500.0, 1e-9},
        {"below the bottom", -0.5, 50.0, 1e-12},
        {"not a number", kNaN, 50.0, 1e-12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(q3::dialFreq(c.x), c.hz, c.tol);
    }
    // Continuous across the calibration points (each belongs to the segment below).
    for (double x : {0.29, 0.5, 0.71}) {
        SCOPED_TRACE(x);
        EXPECT_NEAR(q3::dialFreq(std::nextafter(x, 1.0)), q3::dialFreq(x), 1e-9 * q3::dialFreq(x));
    }
}

TEST(Parts, IntegratorResistor) {
    const q3::Parts p;
    struct Case {
        const char* name;
        double rotation;
        double ohms;
        double tol;
    };
    // 1/(2 pi f C) with C = 68 nF, worked out by hand to 0.01 ohm: 46.81 kOhm at
    // 50 Hz, 9.362 kOhm at 250 Hz, 1017.48 ohm at 2300.3 Hz (rotation 0.985);
    // the 1 kOhm floor is reached at 2340.5 Hz, rotation ~0.9881.
    const Case cases[] = {
        {"bottom of the dial", 0.0, 46810.28, 0.01},
        {"mid dial", 0.5, 9362.06, 0.01},
        {"just below the floor", 0.985, 1017.48, 0.01},
        {"at the floor", 0.99, 1000.0, 0.0},
        {"top of the dial", 1.0, 1000.0, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(q3::integratorR(p, q3::dialFreq(c.rotation)), c.ohms, c.tol);
    }
    // The variable part never exceeds the pot: a very low frequency gives Rmin + pot.
    EXPECT_EQ(q3::integratorR(p, 1.0), p.svfRmin + p.svfFreqPot);
}

}  // namespace
