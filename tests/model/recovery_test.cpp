// Recovery from a blown-up simulation: the amplifier must come back exactly
// as a freshly built and warmed one at the setting it had when it blew up,
// with every history and filter state cleared.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "model/amp.h"
#include "tests/model/chain_fixture.h"

namespace {

TEST(Recovery, RestartsLikeAFreshAmplifierAtTheCurrentSetting) {
    struct Case {
        const char* name;
        double rate;
        int os;
        bool glide;  // the setting reached by the glide rather than applied at once
    };
    const Case cases[] = {
        {"48 kHz 2x, setting applied at once", 48000.0, 2, false},
        {"44.1 kHz 4x, in the middle of a glide", 44100.0, 4, true},
        {"96 kHz 1x, setting applied at once", 96000.0, 1, false},
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        q3::Amp a;
        a.init(c.rate, c.os, q3::Parts(), q3::Setting());
        std::vector<float> x = q3test::sine(400, 0.4, 110.0, c.rate);
        a.process(x.data(), int(x.size()));

        q3::Setting later;
        later.volume = 0.85;
        later.treble = 0.1;
        later.bass = 0.9;
        later.eq1Level = 0.8;
        later.eq2Freq = 0.3;
        a.target = later;
        if (c.glide) {
            x = q3test::sine(64 * 6 + 17, 0.4, 110.0, c.rate, 400);
            a.process(x.data(), int(x.size()));
            ASSERT_NE(a.core.setting.volume, 0.5);    // under way
            ASSERT_NE(a.core.setting.volume, 0.85);   // not there yet
        } else {
            later.eq1On = false;  // a switch change too: the shell applies those directly
            a.target = later;
            a.core.apply(later);
            a.tick = 0;
            x = q3test::sine(300, 0.4, 110.0, c.rate, 400);
            a.process(x.data(), int(x.size()));
        }
        ASSERT_EQ(a.holdoff, 0);
        const q3::Setting now = a.core.setting;

        // A diverged solve: the circuit's states non-numbers. Every other
        // history and filter state holds a stale value a recovery must not keep.
        for (double& v : a.core.runner.x) v = nan;
        for (double& v : a.core.runner.v) v = nan;
        for (double& v : a.paS) v = 7.0;
        std::fill(a.upHist.begin(), a.upHist.end(), 3.0);
        std::fill(a.downHist.begin(), a.downHist.end(), 0.25);
        float first = 0.3f;
        a.process(&first, 1);
        ASSERT_EQ(first, 0.0f);
        ASSERT_EQ(a.holdoff, int(0.1 * c.rate) - 1);  // it did recover, on this sample
        EXPECT_EQ(a.core.setting.volume, now.volume);
        EXPECT_EQ(a.core.setting.eq1On, now.eq1On);

        // The reference: built and warmed at the setting of the moment,
        // gliding towards the same target in step with the recovered one.
        q3::Amp b;
        b.init(c.rate, c.os, q3::Parts(), now);
        b.target = a.target;
        b.tick = a.tick;
        std::vector<float> ya = q3test::sine(3000, 0.5, 98.0, c.rate, 800), yb = ya;
        a.process(ya.data(), int(ya.size()));
        b.process(yb.data(), int(yb.size()));
        // Sample for sample. Each glide step recompiles through that amplifier's
        // own compiler, whose cached starting point differs between the two, so
        // while gliding the outputs may differ in the last bit of the float.
        double biggest = 0.0;
        for (std::size_t k = 0; k < ya.size(); ++k) {
            ASSERT_NEAR(ya[k], yb[k], 1e-6) << k;
            biggest = std::max(biggest, double(std::fabs(ya[k])));
        }
        EXPECT_GT(biggest, 0.05);  // the signal did pass
        EXPECT_EQ(a.core.setting.volume, b.core.setting.volume);
    }
}

}  // namespace
