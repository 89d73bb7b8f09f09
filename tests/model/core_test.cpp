#include "model/core.h"
#include "model/devices.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr double kRate = 96000.0;  // the oversampled rate of a 48 kHz host at 2x

// Runs n samples of a 220 Hz sine of amp volts into core; returns output 0 ("G").
std::vector<double> run(q3::Core& core, int start, int n, double amp) {
    std::vector<double> g;
    double out[32];
    for (int k = start; k < start + n; ++k) {
        const double u = amp * std::sin(2.0 * std::numbers::pi * 220.0 * k / kRate);
        core.runner.step(&u, out);
        g.push_back(out[0]);
    }
    return g;
}

void expectOwnBlocks(const q3::Core& core) {
    ASSERT_EQ(core.runner.devs.size(), 18u);
    for (const auto& d : core.runner.devs)
        EXPECT_EQ(d.par, d.kind == q3::kRailClamp ? core.built.railPar : core.built.diodePar);
}

TEST(Core, InitAndApplySetStepLimitAndAimDevices) {
    q3::Core core;
    EXPECT_EQ(core.rate, 48000.0);
    core.init(kRate, q3::Parts(), q3::Setting());
    EXPECT_EQ(core.rate, kRate);
    EXPECT_EQ(core.runner.stepLim, 8.0);
    EXPECT_EQ(core.runner.fn, &q3::devFn);
    EXPECT_EQ(core.runner.devGroup, core.built.stageOf);
    EXPECT_EQ(core.runner.sys().nx, 42);
    EXPECT_EQ(core.runner.sys().ni, 18);
    EXPECT_EQ(core.runner.sys().no, 19);
    expectOwnBlocks(core);
    core.runner.stepLim = 30.0;
    q3::Setting s;
    s.bass = 0.9;
    core.apply(s);
    EXPECT_EQ(core.runner.stepLim, 8.0);
    EXPECT_EQ(core.setting.bass, 0.9);
    expectOwnBlocks(core);
}

TEST(Core, SwitchChangeKeepsSizesAndState) {
    q3::Core core;
    core.init(kRate, q3::Parts(), q3::Setting());
    run(core, 0, 2000, 0.05);
    const std::vector<double> x = core.runner.x;
    const dk::Net before = core.net;
    q3::Setting s = core.setting;
    s.eq1On = false;
    core.apply(s);
    EXPECT_EQ(core.runner.x, x);  // signal state survives the recompilation
    EXPECT_EQ(core.runner.sys().nx, 42);
    EXPECT_EQ(core.runner.sys().ni, 18);
    EXPECT_EQ(core.runner.sys().no, 19);
    int changed = 0;
    for (std::size_t k = 0; k < before.rs.size(); ++k) changed += before.rs[k].v != core.net.rs[k].v;
    EXPECT_EQ(changed, 2);  // the two contacts of EQ 1's foot switch
}

TEST(Core, ApplyingTheSameSettingChangesNothing) {
    q3::Core a;
    a.init(kRate, q3::Parts(), q3::Setting());
    run(a, 0, 3000, 0.05);
    q3::Core b = a;
    a.apply(a.setting);
    EXPECT_EQ(a.runner.x, b.runner.x);
    EXPECT_EQ(a.runner.v, b.runner.v);
    EXPECT_EQ(a.runner.i, b.runner.i);
    ASSERT_EQ(a.net.rs.size(), b.net.rs.size());
    for (std::size_t k = 0; k < a.net.rs.size(); ++k) EXPECT_EQ(a.net.rs[k].v, b.net.rs[k].v);
    const auto ya = run(a, 3000, 2000, 0.05), yb = run(b, 3000, 2000, 0.05);
    // The re-set runner restarts its prediction from the last solution, so its
    // Newton iterates may differ within the solver's 10 uV tolerance; at this
    // level the devices are nearly linear and the outputs agree far closer.
    for (std::size_t k = 0; k < ya.size(); ++k) ASSERT_NEAR(ya[k], yb[k], 1e-9) << k;
}

TEST(Core, CopiesRunAloneAfterTheirSourceIsGone) {
    struct Case {
        const char* name;
        bool assign;  // copy assignment into an initialised core instead of copy construction
    };
    const Case cases[] = {{"copy construction", false}, {"copy assignment", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto src = std::make_unique<q3::Core>();
        q3::Setting loud;
        loud.volume = 1.0;  // drive the first stages into their rails: the clamps matter
        src->init(kRate, q3::Parts(), loud);
        run(*src, 0, 2000, 2.0);
        std::unique_ptr<q3::Core> copy;
        if (c.assign) {
            copy = std::make_unique<q3::Core>();
            copy->init(kRate, q3::Parts(), q3::Setting());
            *copy = *src;
        } else {
            copy = std::make_unique<q3::Core>(*src);
        }
        q3::Core twin(*src);
        expectOwnBlocks(*copy);
        src.reset();
        const auto y1 = run(*copy, 2000, 3000, 2.0), y2 = run(twin, 2000, 3000, 2.0);
        ASSERT_EQ(y1, y2);
        double peak = 0.0;
        for (double y : y1) peak = std::max(peak, std::fabs(y));
        EXPECT_GT(peak, 1.0);
    }
}

}  // namespace
