// A setting change rewrites the values of the existing netlist in place: the result must be the
// netlist a fresh build gives, element for element and bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "model/builder.h"

namespace {

// Compares representations, not values: a NaN matches a NaN with the same bits, where == would
// fail, and 0.0 differs from -0.0, where == would pass.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The sizes of the lists indexed below are asserted, since a mismatch would read past an end. A
// failed ASSERT leaves only this helper; the calling test goes on.
void expectSameNet(const dk::Net& got, const dk::Net& want) {
    EXPECT_EQ(got.nodes, want.nodes);
    ASSERT_EQ(got.rs.size(), want.rs.size());
    ASSERT_EQ(got.cs.size(), want.cs.size());
    ASSERT_EQ(got.vcs.size(), want.vcs.size());
    ASSERT_EQ(got.srcs.size(), want.srcs.size());
    EXPECT_EQ(got.ports.size(), want.ports.size());
    EXPECT_EQ(got.outs.size(), want.outs.size());
    for (std::size_t k = 0; k < want.rs.size(); ++k) {
        EXPECT_EQ(got.rs[k].a, want.rs[k].a) << "resistor " << k;
        EXPECT_EQ(got.rs[k].b, want.rs[k].b) << "resistor " << k;
        EXPECT_TRUE(sameBits(got.rs[k].v, want.rs[k].v)) << "resistor " << k << ": " << got.rs[k].v << " vs " << want.rs[k].v;
    }
    for (std::size_t k = 0; k < want.cs.size(); ++k)
        EXPECT_TRUE(sameBits(got.cs[k].v, want.cs[k].v)) << "capacitor " << k;
    for (std::size_t k = 0; k < want.vcs.size(); ++k) EXPECT_TRUE(sameBits(got.vcs[k].g, want.vcs[k].g)) << "source " << k;
    EXPECT_TRUE(sameBits(got.srcs[0].r, want.srcs[0].r));
}

TEST(Refresh, ANewSettingWritesTheFreshBuildsValuesInPlace) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        q3::Setting s;
    };
    // One Setting is edited cumulatively and copied at each push_back, so a case inherits all
    // earlier edits: the last one still has eq1On false and bass 0.13 beside its NaN volume.
    // Reordering the blocks changes what the cases hold.
    std::vector<Case> cases;
    q3::Setting s;
    cases.push_back({"defaults", s});
    s.volume = 1.0, s.treble = 0.0, s.middle = 1.0, s.bass = 0.13, s.eq1Level = 0.9, s.eq1Q = 0.0, s.eq1Freq = 1.0;
    cases.push_back({"knobs at and near their ends", s});
    s.eq1On = false, s.eq2On = false;
    cases.push_back({"both foot switches released", s});
    s.taper = q3::Linear;
    cases.push_back({"linear taper", s});
    s.taper = q3::Log10, s.eq2On = true, s.eq2Preset = 0.0, s.eq2Freq = 0.31;
    cases.push_back({"log 10 % taper", s});
    s.volume = nan;
    cases.push_back({"a position that is not a number", s});

    // The netlist was built with the default parts; the refresh brings other values of every kind
    // of element (resistor, capacitor, transconductance, source resistance, rail).
    q3::Parts parts;
    parts.opRail = 14.0;
    parts.trebC = 100e-9;
    parts.gyrGm = 0.05;
    parts.opGain = 2e4;
    parts.srcR = 600.0;
    parts.st1Rf = 12e3;
    // Runs every ordered pair, including a setting onto itself. The netlist b lives through the
    // whole inner loop, so only the first refresh starts from the values built for "from"; each
    // later one overwrites those of the previous target.
    for (const auto& from : cases) {
        q3::Built b;
        q3::buildInto(b, q3::Parts(), from.s);
        // Copied before any refresh, so growth over repeated refreshes would show against the
        // original count.
        const std::vector<dk::Dev> devs = b.devs;
        const auto stages = b.stageOf;
        for (const auto& to : cases) {
            SCOPED_TRACE(std::string(from.name) + " -> " + to.name);
            ASSERT_TRUE(q3::refreshInto(b, parts, to.s));
            q3::Built fresh;
            q3::buildInto(fresh, parts, to.s);
            expectSameNet(b.net, fresh.net);
            EXPECT_EQ(b.devs.size(), devs.size()) << "devices are not appended again";
            EXPECT_EQ(b.stageOf, stages);
            // The rail values sit in Built beside the net, so expectSameNet does not see them.
            EXPECT_EQ(b.railPar[0], 14.0);
        }
    }
}

TEST(Refresh, RefusesWhatIsNotTheAmplifiersNetlist) {
    q3::Built empty;
    EXPECT_FALSE(q3::refreshInto(empty, q3::Parts(), q3::Setting()));
    q3::Built b;
    q3::buildInto(b, q3::Parts(), q3::Setting());
    // One resistor short is enough for refusal, even though the other element lists are untouched.
    b.net.rs.pop_back();
    EXPECT_FALSE(q3::refreshInto(b, q3::Parts(), q3::Setting()));
}

}  // namespace
