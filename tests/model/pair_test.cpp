// Two channels through Amp::processPair sound exactly like two amplifiers processed apart.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "model/amp.h"
#include "model/ftz.h"

namespace {

std::vector<float> tone(double a, double f, int n, int from = 0) {
    std::vector<float> x(std::size_t(n), 0.0f);
    for (int k = 0; k < n; ++k) x[std::size_t(k)] = float(a * std::sin(2 * 3.141592653589793 * f * (from + k) / 48000.0));
    return x;
}

double worstDifference(const std::vector<float>& a, const std::vector<float>& b) {
    double w = 0.0;
    for (std::size_t k = 0; k < a.size(); ++k) w = std::max(w, double(std::fabs(a[k] - b[k])));
    return w;
}

TEST(AmpPair, TwinsSoundExactlyLikeTwoAmplifiers) {
    DenormalsOff ftz;
    q3::Amp proto;
    proto.init(48000.0, 2, q3::Parts(), q3::Setting());
    q3::Setting moved;
    moved.bass = 0.9;
    moved.volume = 0.8;
    struct Case {
        const char* name;
        bool glide;      // both targets move: b follows a's glide steps
        bool diverge;    // only b's target moves: no longer twins, each glides alone
        double tol;      // a glide taken over from a matches b's own compile to a float step
    };
    const Case cases[] = {
        {"steady", false, false, 0.0},
        {"both gliding", true, false, 2.4e-7},
        {"only the second gliding", false, true, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        q3::Amp a = proto, b = proto, ra = proto, rb = proto;
        b.inGain = rb.inGain = 0.2;  // a hotter instrument on the second channel
        if (c.glide) a.target = b.target = ra.target = rb.target = moved;
        if (c.diverge) b.target = rb.target = moved;
        for (int block = 0; block < 40; ++block) {
            std::vector<float> l = tone(0.6, 82.4, 256, block * 256), r = tone(0.35, 123.5, 256, block * 256);
            std::vector<float> l2 = l, r2 = r;
            q3::Amp::processPair(a, b, l.data(), r.data(), 256);
            ra.process(l2.data(), 256);
            rb.process(r2.data(), 256);
            ASSERT_LE(worstDifference(l, l2), 0.0) << "block " << block << ": the first channel is always its own";
            ASSERT_LE(worstDifference(r, r2), c.tol) << "block " << block;
        }
        EXPECT_EQ(a.core.setting == b.core.setting, !c.diverge);
        if (c.glide) {
            EXPECT_EQ(a.core.runner.tables().serial, b.core.runner.tables().serial) << "b took a's compiled system";
        }
        for (int k = 0; k < 5; ++k) {
            EXPECT_EQ(a.peak[k], ra.peak[k]);
            EXPECT_NEAR(b.peak[k], rb.peak[k], 1e-6 * (1 + rb.peak[k]));
        }
    }
}

}  // namespace
