// The whole amplifier against ngspice: the exported deck, solved by ngspice
// with its own operating point, against the engine's small-signal response
// with the device slopes the runner holds after the amplifier's warm-up.
#include <cmath>
#include <complex>
#include <cstdio>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "dk/ac.h"
#include "model/amp.h"
#include "model/core.h"
#include "model/spice_export.h"

#if Q3_HAVE_TESTSUPPORT
#include "tests/support/ngspice.h"
#endif

namespace {

TEST(SpiceExport, EveryPortCarriesItsDeviceLaw) {
    q3::Built b;
    q3::buildInto(b, q3::Parts(), q3::Setting());
    const auto laws = q3::portLaws(b);
    ASSERT_EQ(laws.size(), 18u);
    for (std::size_t k = 0; k < laws.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(laws[k], k == 1 ? q3::diodeLaw(2.5e-9, 0.045) : q3::clampLaw(13.5));
    }
    // Full precision, so the deck carries the parameters exactly.
    EXPECT_NE(q3::clampLaw(13.5).find("13.5"), std::string::npos);
    EXPECT_NE(q3::diodeLaw(2.5e-9, 0.045).find("3269017.3724721107"), std::string::npos);

    dk::SpiceJob job;
    job.op = true;
    std::string error;
    const std::string deck = q3::amplifierDeck(q3::Parts(), q3::Setting(), job, &error);
    EXPECT_FALSE(deck.empty()) << error;

    q3::Parts broken;
    broken.mainR = std::nan("");
    EXPECT_TRUE(q3::amplifierDeck(broken, q3::Setting(), job, &error).empty());
    EXPECT_FALSE(error.empty());
}

#if Q3_HAVE_TESTSUPPORT

struct Curve {
    std::vector<double> hz;
    std::vector<std::complex<double>> h;
};

// Our side: the warmed-up amplifier's netlist with the device slopes its runner holds.
Curve ours(const q3::Amp& a, const std::vector<double>& hz) {
    const q3::Core& c = a.core;
    std::vector<std::vector<double>> jac;
    std::vector<std::pair<int, int>> blocks;
    for (const dk::Dev& d : c.runner.devs) {
        jac.push_back({c.runner.jr[std::size_t(16 * d.port)]});
        blocks.push_back({d.port, d.np});
    }
    const auto& g = c.net.outs[0];
    Curve out;
    for (double f : hz) {
        out.hz.push_back(f);
        out.h.push_back(dk::acResponse(c.net, jac, blocks, f, 0, g.a, g.b));
    }
    return out;
}

TEST(SpiceExport, SmallSignalResponseAgreesWithNgspice) {
    if (!q3test::ngspiceAvailable()) GTEST_SKIP() << "ngspice is not installed";
    struct Case {
        const char* name;
        q3::Setting s;
    };
    std::vector<Case> cases;
    auto add = [&cases](const char* name, auto edit) {
        q3::Setting s;
        edit(s);
        cases.push_back({name, s});
    };
    add("flat", [](q3::Setting&) {});
    add("extreme tone", [](q3::Setting& s) {
        s.treble = 1.0;
        s.middle = 0.0;
        s.bass = 1.0;
    });
    add("narrow EQ 1 boost, high", [](q3::Setting& s) {
        s.eq1Level = 1.0;
        s.eq1Q = 1.0;
        s.eq1Freq = 0.95;
    });
    add("narrow EQ 2 boost, low", [](q3::Setting& s) {
        s.eq2Level = 1.0;
        s.eq2Q = 1.0;
        s.eq2Freq = 0.05;
    });
    add("EQs off, cuts and presets set", [](q3::Setting& s) {
        s.eq1On = s.eq2On = false;
        s.eq1Level = 0.0;
        s.eq2Level = 0.2;
        s.eq1Preset = 0.9;
    });
    add("Log10 taper, cut", [](q3::Setting& s) {
        s.taper = q3::Log10;
        s.volume = 0.3;
        s.eq1Q = 0.7;
        s.eq1Level = 0.1;
    });
    add("Linear taper, full volume", [](q3::Setting& s) {
        s.taper = q3::Linear;
        s.volume = 1.0;
        s.eq2Q = 0.2;
        s.eq2Level = 0.8;
        s.eq2Freq = 0.6;
    });

    double worstDb = 0.0, worstDeg = 0.0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        q3::Amp a;
        a.init(48000.0, 2, q3::Parts(), c.s);

        dk::SpiceJob job;
        job.title = std::string("amplifier, ") + c.name;
        job.laws = q3::portLaws(a.core.built);
        job.inputs = {dk::SpiceInput{}};
        job.acInput = 0;
        job.op = true;
        job.ac.dec = true;
        job.ac.points = 20;
        job.ac.fstart = 20.0;
        job.ac.fstop = 20000.0;
        job.options = {"reltol=1e-9", "abstol=1e-15", "vntol=1e-12"};
        const q3test::SpiceResult r = q3test::runSpice(a.core.net, job);
        ASSERT_TRUE(r.ok) << r.error;
        const auto& y = r.ac.out(0);
        ASSERT_EQ(y.size(), r.ac.scale.size());
        ASSERT_GE(y.size(), 60u);

        // ngspice's own operating point matches the settled warm-up: every
        // port at rest (no bias source anywhere in the circuit).
        for (int k = 0; k < 18; ++k) {
            ASSERT_FALSE(r.op.port(k).empty());
            EXPECT_NEAR(r.op.port(k)[0].real(), a.core.runner.v[std::size_t(k)], 1e-6) << "port " << k;
        }

        const Curve mine = ours(a, r.ac.scale);
        for (std::size_t k = 0; k < y.size(); ++k) {
            const double f = r.ac.scale[k];
            const double db = 20.0 * std::log10(std::abs(mine.h[k]) / std::abs(y[k]));
            const double deg = std::arg(mine.h[k] / y[k]) * 180.0 / std::numbers::pi;
            worstDb = std::max(worstDb, std::fabs(db));
            worstDeg = std::max(worstDeg, std::fabs(deg));
            // Both sides solve the same linearised network in double
            // precision; with op-amp gains of 1e4 the node equations lose up
            // to ~8 of 16 digits, so 1e-5 relative (1e-4 dB, 6e-4 degrees) is
            // rounding, while any element off by 0.01 % would show.
            EXPECT_NEAR(db, 0.0, 1e-4) << f << " Hz";
            EXPECT_NEAR(deg, 0.0, 6e-4) << f << " Hz";
        }
    }
    RecordProperty("worst_db", std::to_string(worstDb));
    RecordProperty("worst_deg", std::to_string(worstDeg));
    std::printf("ngspice agreement over %zu settings: worst %.3g dB, %.3g degrees\n", cases.size(), worstDb,
                worstDeg);
}

// Largest |ours - ngspice| at output `out` over the run, with our peak there,
// for the circuit alone at rate fs driven by a sine from rest.
struct TranError {
    double worst = 0.0;
    double peak = 0.0;
    double spicePeak = 0.0;
};

TranError tranError(const q3::Setting& s, double fs, double amp, double hz, double stop, int out) {
    q3::Core c;
    c.init(fs, q3::Parts(), s);
    dk::SpiceJob job;
    job.title = "amplifier transient";
    job.laws = q3::portLaws(c.built);
    dk::SpiceInput in;
    in.amp = amp;
    in.freq = hz;
    job.inputs = {in};
    job.acInput = -1;
    job.tran.step = 1.0 / fs;
    job.tran.stop = stop;
    job.tran.maxStep = 0.125 / 96000.0;  // one reference for both rates, finer than either
    job.options = {"reltol=1e-6", "abstol=1e-12", "vntol=1e-9"};
    const q3test::SpiceResult r = q3test::runSpice(c.net, job);
    EXPECT_TRUE(r.ok) << r.error;
    TranError e;
    const int col = r.tran.find("y" + std::to_string(out));
    if (!r.ok || col < 0) return e;
    double y[32];
    const int n = int(stop * fs);
    for (int k = 1; k <= n; ++k) {
        const double u = amp * std::sin(2.0 * std::numbers::pi * hz * k / fs);
        c.runner.step(&u, y);
        const double ref = q3test::interp(r.tran, col, k / fs);
        e.worst = std::max(e.worst, std::fabs(y[out] - ref));
        e.peak = std::max(e.peak, std::fabs(y[out]));
        e.spicePeak = std::max(e.spicePeak, std::fabs(ref));
    }
    return e;
}

TEST(SpiceExport, WaveformsConvergeToNgspice) {
    if (!q3test::ngspiceAvailable()) GTEST_SKIP() << "ngspice is not installed";
    struct Case {
        const char* name;
        double amp;       // V at the input
        double relLimit;  // largest error at 96 kHz relative to the peak at "G"
    };
    // The limit is the trapezoidal rule's error at 96 kHz: the fast poles of
    // the op-amp stages (microseconds, under one sample period) are misplaced
    // during the start from rest, ~5e-4 of the peak. Halving the period must quarter the error (second-order method); the
    // factor 2.5 leaves room for ngspice's own error and the clamp knees,
    // whose crossings are located only to within a sample.
    const Case cases[] = {
        {"small signal", 0.05, 1e-3},
        {"first stages on their rails", 2.0, 1e-3},
    };
    q3::Setting s;
    s.bass = 0.8;
    s.eq1Level = 0.8;
    s.eq1Q = 0.8;
    s.eq1Freq = 0.3;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TranError e96 = tranError(s, 96000.0, c.amp, 110.0, 0.015, 0),
                       e192 = tranError(s, 192000.0, c.amp, 110.0, 0.015, 0);
        std::printf("%s: |G - ngspice| %.3g V at 96 kHz, %.3g V at 192 kHz (peak %.4g V)\n", c.name, e96.worst,
                    e192.worst, e96.peak);
        EXPECT_LT(e96.worst, c.relLimit * e96.peak);
        EXPECT_LT(e192.worst, e96.worst / 2.5);
        EXPECT_NEAR(e192.peak, e192.spicePeak, 1e-3 * e192.spicePeak);
    }
    // The clamped first op-amp holds its rail as ngspice's does: the clamp
    // law is the same, and its 2 mV knee bounds where a sample lands on it.
    const TranError a1 = tranError(s, 96000.0, 2.0, 110.0, 0.015, 1);
    EXPECT_NEAR(a1.peak, a1.spicePeak, 2e-3);
    EXPECT_GT(a1.peak, 13.5);
    EXPECT_LT(a1.peak, 13.52);
}

#endif

}  // namespace
