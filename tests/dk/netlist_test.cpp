/*
 * Checks that a netlist numbers nodes in order of first use with 0 kept for ground, and that it
 * raises resistor values to at least 1 mOhm while storing capacitor values as given.
 */
#include "dk/netlist.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(Net, NodeNaming) {
    dk::Net n;
    EXPECT_EQ(n.n("0"), 0);
    // Looking up ground neither counts a node nor stores a name.
    EXPECT_EQ(n.nodes, 0);
    EXPECT_TRUE(n.names.empty());
    EXPECT_EQ(n.n("a"), 1);
    EXPECT_EQ(n.n("a"), 1);
    EXPECT_EQ(n.nodes, 1);
    // Only the exact one-character "0" is ground.
    EXPECT_EQ(n.n("00"), 2);
    EXPECT_EQ(n.n(" 0"), 3);
    EXPECT_EQ(n.nodes, 3);
    // r resolves its first node first.
    n.r("p", "q", 5.0);
    // The counter stood at 3, so p takes 4 and q takes 5.
    EXPECT_EQ(n.names.at("p"), 4);
    EXPECT_EQ(n.names.at("q"), 5);
}

TEST(Net, StoredValues) {
    struct Case {
        const char* name;
        bool resistor;
        double in;
        double stored;
    };
    const Case cases[] = {
        {"short resistor clamped to 1 mOhm", true, 0.0, 0.001},
        {"0.1 mOhm clamped", true, 1e-4, 0.001},
        {"1 mOhm kept", true, 0.001, 0.001},
        {"negative clamped", true, -5.0, 0.001},
        {"ordinary value", true, 4.7e3, 4.7e3},
        {"zero capacitor kept", false, 0.0, 0.0},
        {"negative capacitor kept", false, -1e-9, -1e-9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dk::Net n;
        if (c.resistor) {
            n.r("x", "0", c.in);
            ASSERT_EQ(n.rs.size(), 1u);
            EXPECT_EQ(n.rs[0].v, c.stored);
            EXPECT_EQ(n.rs[0].a, 1);
            EXPECT_EQ(n.rs[0].b, 0);
        } else {
            n.c("x", "0", c.in);
            ASSERT_EQ(n.cs.size(), 1u);
            EXPECT_EQ(n.cs[0].v, c.stored);
        }
    }
    dk::Net n;
    // NaN must come through the clamp: std::max(0.001, v) would return 0.001 here and hide a bad
    // value as a valid short.
    n.r("x", "0", std::nan(""));
    EXPECT_TRUE(std::isnan(n.rs[0].v));
}

}  // namespace
