// The power amplifier's soft clipping: its transfer curve at hand-computed
// points, and what the filter and the decimator around it are fed.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/amp.h"
#include "tests/model/chain_fixture.h"

namespace {


// Above the knee k the magnitude becomes k + (L - k) tanh((|y| - k)/(L - k)):
// slope 1 at the knee, L as the asymptote.
double softClip(double y, double knee, double limit) {
    const double m = std::fabs(y);
    if (m <= knee) return y;
    const double s = knee + (limit - knee) * std::tanh((m - knee) / (limit - knee));
    return y < 0.0 ? -s : s;
}

TEST(PowerAmp, SoftClipCurveAtKnownPoints) {
    struct Case {
        const char* name;
        double knee, limit;  // V, written into the component values
        bool clip;
        double linear;  // V, the filter's output before clipping
        double want;    // V, worked out by hand from the curve above
    };
    const Case cases[] = {
        {"below the knee: linear", 37, 44, true, 20.0, 20.0},
        {"below the knee, negative", 37, 44, true, -30.0, -30.0},
        {"at the knee", 37, 44, true, 37.0, 37.0},
        {"just past the knee, slope ~1", 37, 44, true, 37.5, 37.499151391676},        // 37 + 7 tanh(0.5/7)
        {"between", 37, 44, true, 40.0, 39.828887178305},                             // 37 + 7 tanh(3/7)
        {"one span past the knee", 37, 44, true, 44.0, 42.331159091690},              // 37 + 7 tanh(1)
        {"one span past, negative", 37, 44, true, -44.0, -42.331159091690},
        {"far past", 37, 44, true, 60.0, 43.980430245831},                            // 37 + 7 tanh(23/7)
        {"near the asymptote", 37, 44, true, 100.0, 43.999999786780},                 // 37 + 7 tanh(9)
        {"near the asymptote, negative", 37, 44, true, -100.0, -43.999999786780},
        {"clipping off", 37, 44, false, 60.0, 60.0},
        {"clipping off, negative", 37, 44, false, -100.0, -100.0},
        {"other knee: below it", 30, 50, true, 30.0, 30.0},
        {"other knee: between", 30, 50, true, 35.0, 34.898373248074},                 // 30 + 20 tanh(1/4)
        {"other knee: half a span past", 30, 50, true, 40.0, 39.242343145200},        // 30 + 20 tanh(1/2)
        {"other knee: far past", 30, 50, true, -70.0, -49.280551601516},              // 30 + 20 tanh(2)
    };
    constexpr double gain = 8.0;  // the power amplifier as a plain gain: every input below is exact in float
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        q3::Parts p;
        p.paKnee = c.knee;
        p.paLimit = c.limit;
        q3::Amp a;
        a.init(96000.0, 1, p, q3::Setting());  // 1x: the output is the power amplifier's, unfiltered
        q3test::makeLinear(a, gain);
        a.clip = c.clip;
        float v = float(c.linear / gain);
        ASSERT_EQ(double(v) * gain, c.linear);
        a.process(&v, 1);
        EXPECT_NEAR(double(v) * q3::kOutputScale, c.want, 2e-5);  // float output: 50 V in 2^-24 steps
        EXPECT_NEAR(a.peak[4], std::fabs(c.want), 1e-9);          // the clipped magnitude is what the read-out sees
        EXPECT_EQ(a.holdoff, 0);
    }
}

// The filter's state runs on the unclipped value and the clipping acts on the
// output only, so with clipping on every power-amplifier output is exactly the
// curve applied to what the same amplifier gives with clipping off; and the
// decimator is fed those clipped values. A state that took the clipped value
// would bend the following samples away from that relation.
TEST(PowerAmp, FilterStateRunsOnTheUnclippedSignal) {
    struct Case {
        const char* name;
        double rate;
        int os;
    };
    const Case cases[] = {{"96 kHz 1x", 96000.0, 1}, {"48 kHz 2x", 48000.0, 2}, {"44.1 kHz 4x", 44100.0, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        q3::Amp on;
        on.init(c.rate, c.os, q3::Parts(), q3::Setting());
        q3test::makeWire(on);  // the circuit a wire, the power-amplifier filter as designed
        on.clip = true;
        q3::Amp off(on);
        off.clip = false;
        // 0.5 V at the filter's 115 gives 57.5 V peaks, well into the clipping;
        // a low tone keeps the filter's high-pass memory busy too.
        const std::vector<float> x = q3test::sine(2000, 0.5, 55.0, c.rate);
        int clipped = 0;
        double biggest = 0.0;
        for (int k = 0; k < int(x.size()); ++k) {
            float a = x[std::size_t(k)], b = a;
            on.process(&a, 1);
            off.process(&b, 1);
            if (c.os == 1) {
                const double lin = double(b) * q3::kOutputScale;
                ASSERT_NEAR(double(a) * q3::kOutputScale, softClip(lin, 37.0, 44.0), 2e-5) << k;
                clipped += std::fabs(lin) > 37.0;
                biggest = std::max(biggest, std::fabs(lin));
                continue;
            }
            const std::vector<double> ya = q3test::lastOversampled(on), yb = q3test::lastOversampled(off);
            for (int q = 0; q < c.os; ++q) {
                const double lin = yb[std::size_t(q)] * q3::kOutputScale;
                ASSERT_NEAR(ya[std::size_t(q)] * q3::kOutputScale, softClip(lin, 37.0, 44.0), 1e-9) << k << " phase " << q;
                clipped += std::fabs(lin) > 37.0;
                biggest = std::max(biggest, std::fabs(lin));
            }
        }
        EXPECT_GT(clipped, 100);
        EXPECT_GT(biggest, 50.0);
        EXPECT_LT(on.peak[4], 44.0);
        EXPECT_NEAR(off.peak[4], biggest, 1e-4);
        EXPECT_EQ(on.holdoff, 0);
        EXPECT_EQ(off.holdoff, 0);
    }
}

}  // namespace
