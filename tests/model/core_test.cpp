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

namespace {

// Largest entry difference of the nine matrices of two systems, each relative to the larger of the
// two matrices' largest entry; infinity when a shape differs.
double sysDiff(const dk::Sys& a, const dk::Sys& b) {
    double worst = 0.0;
    for (auto p : {&dk::Sys::A, &dk::Sys::B, &dk::Sys::C, &dk::Sys::D, &dk::Sys::E, &dk::Sys::F, &dk::Sys::G,
                   &dk::Sys::H, &dk::Sys::K}) {
        const dk::Mat &x = a.*p, &y = b.*p;
        if (x.rows != y.rows || x.cols != y.cols) return INFINITY;
        double d = 0.0, m = 0.0;
        for (std::size_t k = 0; k < x.data.size(); ++k) {
            d = std::fmax(d, std::fabs(x.data[k] - y.data[k]));
            m = std::fmax(m, std::fmax(std::fabs(x.data[k]), std::fabs(y.data[k])));
        }
        worst = std::fmax(worst, m > 0.0 ? d / m : d);
    }
    return worst;
}

}  // namespace

// The longest run of incremental compilations the compiler allows (maxUpd of them after one full
// one), as a glide makes it: one knob swept back and forth over most of its range in small steps.
// Every step's system must agree with a fresh full compilation of the same netlist within
// rounding: the two differ by at most a few 1e-12 of a matrix's largest entry (7e-12 on the
// volume knob); 1e-10 leaves a wide margin, while a correction that drifts with the run or a wrong
// one shows up far above it.
TEST(Core, TheLongestRunOfGlideStepsStaysAtAFreshCompilation) {
    for (int knob = 0; knob < q3::Setting::kPositions; ++knob) {
        SCOPED_TRACE(knob);
        q3::Core core;
        q3::Setting s;
        s.pos(knob) = 0.1;
        core.init(kRate, q3::Parts(), s);
        core.prepare();
        // prepare's second compilation is already incremental.
        const int run = core.compiler.maxUpd - core.compiler.nupd;
        ASSERT_GT(run, 0);
        int incremental = 0;
        double worst = 0.0;
        for (int t = 1; t <= run; ++t) {
            // 0.1 .. 0.9 and back in 200 steps of 0.008.
            const int phase = t % 200;
            s.pos(knob) = 0.1 + 0.008 * (phase <= 100 ? phase : 200 - phase);
            core.apply(s);
            incremental += core.compiler.nupd > 0;
            if (t % 7 != 0 && t != run) continue;
            dk::Compiler fresh;
            worst = std::fmax(worst, sysDiff(core.runner.sys(), fresh.compile(core.net, kRate)));
        }
        EXPECT_LT(worst, 1e-10);
        // The run is the longest one: not cut short by a full compilation.
        EXPECT_EQ(incremental, run);
        EXPECT_EQ(core.compiler.nupd, core.compiler.maxUpd);
    }
}
