// The circuit has no source of its own (the op-amps' supplies appear only as the clamps' rails), so
// with no input its rest state is exactly zero: a second of silence changes nothing, and an
// amplifier needs no warm-up before it plays.
#include <vector>

#include <gtest/gtest.h>

#include "model/amp.h"
#include "tests/model/chain_fixture.h"

namespace {

TEST(Rest, SilenceLeavesAFreshAmplifierExactlyWhereItWas) {
    struct Case {
        const char* name;
        double rate;
        int os;
    };
    const Case cases[] = {{"44.1 kHz 2x", 44100.0, 2}, {"48 kHz 4x", 48000.0, 4}, {"96 kHz 1x", 96000.0, 1}};
    q3::Setting hot;
    hot.volume = 0.9;
    hot.bass = 0.8;
    hot.eq1Level = 0.9;
    hot.eq2Level = 0.1;
    for (const Case& c : cases) {
        for (const q3::Setting& s : {q3::Setting(), hot}) {
            SCOPED_TRACE(c.name);
            q3::Amp a;
            a.init(c.rate, c.os, q3::Parts(), s);
            q3::Amp b(a);
            // One second of silence through b.
            std::vector<float> quiet(std::size_t(c.rate), 0.0f);
            b.process(quiet.data(), int(quiet.size()));
            for (float v : quiet) ASSERT_EQ(v, 0.0f);
            EXPECT_EQ(b.core.runner.x, a.core.runner.x);
            EXPECT_EQ(b.core.runner.v, a.core.runner.v);
            for (double v : a.core.runner.x) ASSERT_EQ(v, 0.0);
            // Then the same note through both: the same bits.
            std::vector<float> ya = q3test::sine(6000, 0.7, 82.0, c.rate), yb = ya;
            a.process(ya.data(), int(ya.size()));
            b.process(yb.data(), int(yb.size()));
            EXPECT_EQ(ya, yb);
        }
    }
}

}  // namespace
