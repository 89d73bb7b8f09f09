#include "model/amp.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "dk/ac.h"
#include "tests/model/chain_fixture.h"

namespace {

using q3test::makeLinear;
using q3test::sine;

TEST(Amp, SilentUntilInit) {
    q3::Amp a;
    EXPECT_FALSE(a.ready);
    EXPECT_EQ(a.os, 1);
    EXPECT_EQ(a.inGain, 0.1);
    EXPECT_TRUE(a.clip);
    EXPECT_EQ(a.clipLimit, 44.0);
    std::vector<float> buf = sine(256, 0.5, 440.0, 48000.0);
    a.process(buf.data(), int(buf.size()));
    for (float v : buf) ASSERT_EQ(v, 0.0f);
    a.process(nullptr, 0);  // nothing to do, nothing touched
}

TEST(Amp, OversamplingFactorAndFilters) {
    struct Case {
        const char* name;
        double rate;
        int wanted;
        int os;
    };
    const Case cases[] = {
        {"96 kHz may run at 1x", 96000.0, 1, 1},
        {"44.1 kHz runs at least 2x", 44100.0, 1, 2},
        {"48 kHz 2x", 48000.0, 2, 2},
        {"4x at 48 kHz", 48000.0, 4, 4},
        {"4x at 96 kHz", 96000.0, 4, 4},
        {"2x at 192 kHz", 192000.0, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        q3::Amp a;
        a.init(c.rate, c.wanted, q3::Parts(), q3::Setting());
        EXPECT_TRUE(a.ready);
        EXPECT_EQ(a.os, c.os);
        EXPECT_EQ(a.core.rate, c.rate * c.os);
        EXPECT_EQ(a.paOrder, 2);
        if (c.os == 1) {
            EXPECT_EQ(a.firLen, 0);
            EXPECT_TRUE(a.fir.empty());
            continue;
        }
        const int n = 32 * c.os - 1;
        ASSERT_EQ(a.firLen, n);
        ASSERT_EQ(a.fir.size(), std::size_t(n));
        EXPECT_EQ(a.poly.size(), std::size_t(32 * c.os));
        EXPECT_EQ(a.upHist.size(), 64u);
        EXPECT_EQ(a.downHist.size(), std::size_t(2 * n));
        double sum = 0.0;
        for (int k = 0; k < n; ++k) {
            sum += a.fir[std::size_t(k)];
            // Linear phase: symmetric to the rounding of the window's cosines.
            EXPECT_NEAR(a.fir[std::size_t(k)], a.fir[std::size_t(n - 1 - k)], 1e-16);
        }
        EXPECT_NEAR(sum, 1.0, 1e-14);
    }
}

TEST(Amp, PowerAmplifierFilterMatchesItsAnalogPrototype) {
    q3::Amp a;
    a.init(48000.0, 2, q3::Parts(), q3::Setting());
    const q3::Parts p;
    // Closed form of the analog prototype, independent of the bilinear
    // coefficients: H(s) = (a1 s + a2 s^2)/(b0 + b1 s + b2 s^2).
    const double bb = p.paR1 / p.paR3 + 1.0, cc = p.paGain / (p.paR1 / p.paR2 + bb);
    const double h = p.paR1 / (p.paR3 * p.paR4 * p.paC2);
    const double a1 = bb * cc, a2 = (bb * p.paR2 + p.paR1) * cc * p.paC1;
    const double b0 = h, b1 = 1.0 + h * p.paR2 * p.paC1, b2 = p.paR2 * p.paC1;
    const double fs = 96000.0;
    for (double f : {10.0, 16.0, 100.0, 1000.0, 10000.0}) {
        SCOPED_TRACE(f);
        const std::complex<double> s(0.0, 2.0 * std::numbers::pi * f);
        // The bilinear transform maps analog frequency (2 fs) tan(pi f / fs) to f.
        const std::complex<double> sw(0.0, 2.0 * fs * std::tan(std::numbers::pi * f / fs));
        const std::complex<double> warped = (a1 * sw + a2 * sw * sw) / (b0 + b1 * sw + b2 * sw * sw);
        const std::complex<double> z = std::exp(s / fs);
        const std::complex<double> digital =
            (a.paB[0] + a.paB[1] / z + a.paB[2] / (z * z)) / (a.paA[0] + a.paA[1] / z + a.paA[2] / (z * z));
        EXPECT_NEAR(std::abs(digital), std::abs(warped), 1e-9 * std::abs(warped));
        // Without prewarping the digital response departs from the analog one
        // only by the frequency warping, under 0.2 dB of 115 from 100 Hz up.
        if (f >= 100.0) {
            EXPECT_NEAR(20.0 * std::log10(std::abs(digital) / 115.0), 0.0, 0.2);
        }
    }
}

TEST(Amp, LatencyIs31HostSamples) {
    struct Case {
        const char* name;
        double rate;
        int os;
        int delay;  // host samples
    };
    const Case cases[] = {
        {"44.1 kHz 2x", 44100.0, 2, 31}, {"48 kHz 2x", 48000.0, 2, 31}, {"96 kHz 2x", 96000.0, 2, 31},
        {"44.1 kHz 4x", 44100.0, 4, 31}, {"48 kHz 4x", 48000.0, 4, 31}, {"96 kHz 4x", 96000.0, 4, 31},
        {"96 kHz 1x has no filters, no delay", 96000.0, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        q3::Amp a;
        a.init(c.rate, c.os, q3::Parts(), q3::Setting());
        makeLinear(a);
        std::vector<float> buf(200, 0.0f);
        buf[10] = 1.0f;
        a.process(buf.data(), int(buf.size()));
        const auto peak = std::max_element(buf.begin(), buf.end(), [](float x, float y) { return std::fabs(x) < std::fabs(y); });
        ASSERT_EQ(a.os, c.os);
        EXPECT_EQ(peak - buf.begin(), 10 + c.delay);
        double sum = 0.0;
        for (float v : buf) sum += v;
        // Unity DC gain of both filters: the polyphase branches' imbalance
        // cancels in the decimator to ~3e-11; what is left is the float
        // rounding of ~60 output samples.
        EXPECT_NEAR(sum, 1.0, 1e-6);
        EXPECT_EQ(a.holdoff, 0);
    }
}

TEST(Amp, GlideMovesIn64SampleStepsAndLands) {
    q3::Amp a;
    q3::Setting s;
    s.treble = 0.0;
    a.init(48000.0, 2, q3::Parts(), s);
    a.inGain = 0.0;  // silence: the glide alone is under test
    a.target.treble = 1.0;
    const double d = std::exp(-64.0 / (0.015 * 48000.0));
    EXPECT_NEAR(d, 0.915, 5e-4);
    // Steps until the distance d^k falls to 1e-4; the next step snaps.
    const int proportional = int(std::ceil(std::log(1e-4) / std::log(d)));
    std::vector<float> buf(64, 0.0f);
    a.process(buf.data(), 63);
    EXPECT_EQ(a.core.setting.treble, 0.0);  // nothing before the 64th sample
    a.process(buf.data(), 1);
    EXPECT_NEAR(a.core.setting.treble, 1.0 - d, 1e-15);
    for (int k = 2; k <= proportional; ++k) {
        a.process(buf.data(), 64);
        ASSERT_NEAR(1.0 - a.core.setting.treble, std::pow(d, k), 1e-12) << k;
        ASSERT_LT(a.core.setting.treble, 1.0) << k;
    }
    a.process(buf.data(), 64);
    EXPECT_EQ(a.core.setting.treble, 1.0);
    EXPECT_EQ(proportional + 1, 105);  // 0.14 s at 48 kHz
    EXPECT_NEAR(q3::potLaw(a.core.setting.treble, q3::Linear), 1.0, 0.0);
}

TEST(Amp, EqualTargetCausesNoApply) {
    struct Case {
        const char* name;
        double target;  // of volume, which starts at 0.5
        double lands;
    };
    // A non-number reads as 0 in the builder, so the glide takes it as 0
    // and comes to rest there instead of re-applying forever.
    const Case cases[] = {
        {"equal target", 0.5, 0.5},
        {"not a number", std::numeric_limits<double>::quiet_NaN(), 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        q3::Amp a;
        a.init(48000.0, 2, q3::Parts(), q3::Setting());
        a.inGain = 0.0;
        a.target.volume = c.target;
        std::vector<float> buf(64 * 200, 0.0f);
        a.process(buf.data(), int(buf.size()));
        EXPECT_EQ(a.core.setting.volume, c.lands);
        // Every apply recompiles; an idle glide must leave the compiler's count alone.
        a.core.apply(a.core.setting);
        const int updates = a.core.compiler.nupd;
        a.process(buf.data(), 64 * 20);
        EXPECT_EQ(a.core.compiler.nupd, updates);
    }
}

TEST(Amp, NonFiniteInputActsAsSilence) {
    q3::Amp a;
    a.init(48000.0, 2, q3::Parts(), q3::Setting());
    q3::Amp b(a);
    std::vector<float> clean = sine(4000, 0.3, 110.0, 48000.0), dirty = clean;
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity()};
    for (int k = 100; k < 4000; k += 97) {
        clean[std::size_t(k)] = 0.0f;
        dirty[std::size_t(k)] = bad[k % 3];
    }
    a.process(clean.data(), int(clean.size()));
    b.process(dirty.data(), int(dirty.size()));
    for (std::size_t k = 0; k < clean.size(); ++k) ASSERT_EQ(clean[k], dirty[k]) << k;
    EXPECT_EQ(b.holdoff, 0);
    float biggest = 0.0f;
    for (float v : clean) biggest = std::max(biggest, std::fabs(v));
    EXPECT_GT(biggest, 0.01f);  // the signal did pass
}

TEST(Amp, NonFiniteInputGainActsAsSilence) {
    q3::Amp a;
    a.init(48000.0, 2, q3::Parts(), q3::Setting());
    q3::Amp b(a);
    a.inGain = std::numeric_limits<double>::quiet_NaN();
    std::vector<float> x = sine(2000, 0.5, 110.0, 48000.0), silence(2000, 0.0f);
    a.process(x.data(), int(x.size()));
    b.process(silence.data(), int(silence.size()));
    EXPECT_EQ(x, silence);
    EXPECT_EQ(a.holdoff, 0);  // no runaway, no recovery
}

// Loudness is not divergence: with the power amplifier linear, a sane circuit on its rails gives
// output samples far beyond 1, and every one of them must pass.
TEST(Amp, LoudSaneOutputPassesTheLinearPowerAmplifier) {
    q3::Amp a;
    q3::Setting full;
    full.volume = 1.0;
    a.init(48000.0, 2, q3::Parts(), full);
    a.clip = false;
    a.inGain = 2.0;  // 2 V into a gain of 11 at full volume: every stage on its rails
    std::vector<float> x = sine(24000, 1.0, 80.0, 48000.0);
    a.process(x.data(), int(x.size()));
    EXPECT_EQ(a.holdoff, 0);  // never a recovery
    float biggest = 0.0f;
    int zeroRun = 0, longestZeroRun = 0;
    for (std::size_t k = 2400; k < x.size(); ++k) {
        ASSERT_TRUE(std::isfinite(x[k])) << k;
        biggest = std::max(biggest, std::fabs(x[k]));
        zeroRun = x[k] == 0.0f ? zeroRun + 1 : 0;
        longestZeroRun = std::max(longestZeroRun, zeroRun);
    }
    EXPECT_GT(biggest, 10.0f);  // 500 V and more at the power amplifier: loud, not runaway
    EXPECT_LE(longestZeroRun, 2);
    EXPECT_GE(a.peak[4], 500.0);
}

// A diverged solve (the circuit's state not a number, or beyond any voltage the rails allow) is
// silenced and restarts the circuit, at most once per hold-off.
TEST(Amp, RunawayRecoversOncePerHoldoff) {
    struct Case {
        const char* name;
        double poison;  // what every state of the circuit is set to, every sample
    };
    const Case cases[] = {
        {"not a number", std::numeric_limits<double>::quiet_NaN()},
        {"beyond the rails", 1e6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        q3::Amp a;
        q3::Setting full;
        full.volume = 1.0;
        // A low rate keeps the hold-off short: every step of a poisoned circuit is a failed solve.
        constexpr double kRate = 8000.0;
        a.init(kRate, 2, q3::Parts(), full);
        a.clip = false;
        const int holdoff = int(0.1 * kRate);
        const std::vector<float> x = sine(2000, 0.5, 80.0, kRate);
        std::vector<int> recoveries;
        for (int k = 0; k < int(x.size()); ++k) {
            for (double& v : a.core.runner.x) v = c.poison;
            float v = x[std::size_t(k)];
            const int before = a.holdoff;
            a.process(&v, 1);
            ASSERT_TRUE(std::isfinite(v)) << k;
            if (a.holdoff > before) {
                recoveries.push_back(k);
                EXPECT_EQ(a.holdoff, holdoff - 1) << k;
                EXPECT_EQ(v, 0.0f) << k;
            }
        }
        ASSERT_GE(recoveries.size(), 2u);
        EXPECT_EQ(recoveries[0], 0);
        for (std::size_t k = 1; k < recoveries.size(); ++k)
            EXPECT_EQ(recoveries[k] - recoveries[k - 1], holdoff) << "recovery " << k;
        EXPECT_EQ(a.core.setting.volume, 1.0);  // the recovered core keeps its setting
    }
}

TEST(Amp, SoftClippingHoldsTheOutputBelowItsLimit) {
    q3::Amp a;
    a.init(48000.0, 4, q3::Parts(), q3::Setting());
    a.inGain = 2.0;
    std::vector<float> x = sine(24000, 1.0, 80.0, 48000.0);
    a.process(x.data(), int(x.size()));
    EXPECT_LE(a.peak[4], 44.0);
    EXPECT_GT(a.peak[4], 40.0);  // it did clip: beyond the 37 V knee
    EXPECT_EQ(a.holdoff, 0);     // and never blew up
    // The read-out stages saw their op-amps on the rails.
    EXPECT_NEAR(a.peak[0], 13.5, 0.05);
}

TEST(Amp, PeaksOnlyGrow) {
    q3::Amp a;
    a.init(48000.0, 2, q3::Parts(), q3::Setting());
    double last[5] = {0, 0, 0, 0, 0};
    for (int block = 0; block < 8; ++block) {
        std::vector<float> x = sine(256, block % 2 ? 0.05 : 0.5, 200.0, 48000.0, block * 256);
        a.process(x.data(), int(x.size()));
        for (int k = 0; k < 5; ++k) {
            EXPECT_GE(a.peak[k], last[k]) << "block " << block << " stage " << k;
            last[k] = a.peak[k];
        }
    }
    for (double p : last) EXPECT_GT(p, 0.0);
}

TEST(Amp, CopiesMatchSampleForSampleAfterTheSourceIsGone) {
    auto src = std::make_unique<q3::Amp>();
    src->init(48000.0, 2, q3::Parts(), q3::Setting());
    std::vector<float> warm = sine(3000, 0.8, 98.0, 48000.0);
    src->process(warm.data(), int(warm.size()));
    auto copy = std::make_unique<q3::Amp>(*src);
    std::vector<float> x1 = sine(3000, 0.8, 98.0, 48000.0, 3000), y1 = x1;
    src->process(x1.data(), int(x1.size()));
    copy->process(y1.data(), int(y1.size()));
    ASSERT_EQ(x1, y1);
    q3::Amp twin(*src);
    src.reset();
    // Glide a few controls so both copies rebuild after their source is gone.
    for (q3::Amp* a : {copy.get(), &twin}) {
        a->target.bass = 0.9;
        a->target.eq1Freq = 0.2;
    }
    std::vector<float> x2 = sine(6000, 0.8, 98.0, 48000.0, 6000), y2 = x2;
    copy->process(x2.data(), int(x2.size()));
    twin.process(y2.data(), int(y2.size()));
    ASSERT_EQ(x2, y2);
    EXPECT_NE(twin.core.setting.bass, 0.5);
}

}  // namespace

namespace {

// Gain and phase of a steady sine in y (after `settle` samples) at hz, by
// correlation over whole periods.
std::complex<double> measure(const std::vector<float>& y, int settle, double hz, double rate) {
    std::complex<double> acc = 0.0;
    const int n = int(y.size()) - settle;
    for (int k = settle; k < int(y.size()); ++k)
        acc += double(y[std::size_t(k)]) * std::polar(1.0, -2.0 * std::numbers::pi * hz * k / rate);
    return acc * (2.0 / n);
}

TEST(Amp, EndToEndGainMatchesTheAnalogCircuit) {
    struct Case {
        const char* name;
        double rate;
        int os;
        double hz;
    };
    const Case cases[] = {
        {"48 kHz 2x, 1 kHz", 48000.0, 2, 1000.0},
        {"44.1 kHz 4x, 220.5 Hz", 44100.0, 4, 220.5},
        {"96 kHz 1x, 3 kHz", 96000.0, 1, 3000.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        q3::Amp a;
        q3::Setting s;
        s.treble = 0.7;
        s.eq1Level = 0.3;
        a.init(c.rate, c.os, q3::Parts(), s);
        const int periods = 200, per = int(std::lround(c.rate / c.hz));
        ASSERT_EQ(per * c.hz, c.rate);  // whole samples per period
        std::vector<float> x = sine(per * periods, 0.2, c.hz, c.rate);
        a.process(x.data(), int(x.size()));
        const std::complex<double> got = measure(x, per * periods / 2, c.hz, c.rate);

        // Expected: input scaling, the analog circuit to "G" with its devices
        // at rest (the clamps off, the diode pair's slope 2 Is/nVt), the
        // analog power amplifier, the output scale, and the 31-sample delay.
        const q3::Core& core = a.core;
        std::vector<std::vector<double>> jac;
        std::vector<std::pair<int, int>> blocks;
        for (const dk::Dev& d : core.runner.devs) {
            jac.push_back({d.kind == q3::kRailClamp ? 0.0 : 2.0 * 2.5e-9 / 0.045});
            blocks.push_back({d.port, 1});
        }
        const std::complex<double> circuit =
            dk::acResponse(core.net, jac, blocks, c.hz, 0, core.net.outs[0].a, core.net.outs[0].b);
        const q3::Parts p;
        const double bb = p.paR1 / p.paR3 + 1.0, cc = p.paGain / (p.paR1 / p.paR2 + bb);
        const double h = p.paR1 / (p.paR3 * p.paR4 * p.paC2);
        const std::complex<double> sw(0.0, 2.0 * std::numbers::pi * c.hz);
        const std::complex<double> pa = (bb * cc * sw + (bb * p.paR2 + p.paR1) * cc * p.paC1 * sw * sw) /
                                        (h + (1.0 + h * p.paR2 * p.paC1) * sw + p.paR2 * p.paC1 * sw * sw);
        const int delay = c.os == 1 ? 0 : 31;
        // A sine is the phasor -j.
        const std::complex<double> want = std::complex<double>(0.0, -0.2 * 0.1) * circuit * pa / 50.0 *
                                          std::polar(1.0, -2.0 * std::numbers::pi * c.hz * delay / c.rate);
        // The trapezoidal rule shifts frequencies by (pi f/fs)^2/3 (under 4e-4
        // here) and the anti-aliasing filters ripple ~1e-4 in their pass
        // band: 0.02 dB and 0.2 degrees cover both.
        EXPECT_NEAR(20.0 * std::log10(std::abs(got) / std::abs(want)), 0.0, 0.02);
        EXPECT_NEAR(std::arg(got / want) * 180.0 / std::numbers::pi, 0.0, 0.2);
    }
}

}  // namespace
