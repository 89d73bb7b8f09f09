/*
 * Builds the amplifier's netlist through q3::buildInto and compares it with hand-written tables of
 * nodes, part values, devices and outputs. The tests make a Setting, pass it to build(), and look
 * parts up by node name through node() and rBetween(), so most expectations do not depend on node
 * numbers. Two properties recur: a setting changes resistor values but not the wiring, and the
 * parameter pointers of the devices lead into blocks held by the same Built. No state is shared
 * between tests, as each one builds its own circuits.
 */
#include "model/builder.h"

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Ground is answered before the map lookup and is node 0. An unknown name gives -1 instead of
// failing, so a misspelt name shows up later as an empty rBetween() list or an unequal node
// number.
int node(const q3::Built& b, const std::string& name) {
    if (name == "0") return 0;
    const auto it = b.net.names.find(name);
    return it == b.net.names.end() ? -1 : it->second;
}

// Values of the resistors between two named nodes (either orientation), in list order.
std::vector<double> rBetween(const q3::Built& b, const std::string& x, const std::string& y) {
    const int a = node(b, x), c = node(b, y);
    std::vector<double> vals;
    // Parallel resistors stay separate entries and are not combined into one value. FootSwitches
    // relies on this and on the list order: it expects the fixed resistor first and the switch
    // contact second.
    for (const auto& r : b.net.rs)
        if ((r.a == a && r.b == c) || (r.a == c && r.b == a)) vals.push_back(r.v);
    return vals;
}

q3::Built build(const q3::Setting& s, const q3::Parts& p = q3::Parts()) {
    q3::Built b;
    q3::buildInto(b, p, s);
    return b;
}

// Writes x unchanged into every position, so values such as NaN or -3 reach the builder itself.
// The taper keeps its default, and the one flag drives both foot switches.
q3::Setting allAt(double x, bool on = true) {
    q3::Setting s;
    for (int k = 0; k < q3::Setting::kPositions; ++k) s.pos(k) = x;
    s.eq1On = s.eq2On = on;
    return s;
}

TEST(Builder, CountsNodesAndStages) {
    const q3::Built b = build(q3::Setting());
    // The counts are exact, so adding or removing a part in the builder means updating them here.
    // There is one device per port, hence 18 of each.
    EXPECT_EQ(b.net.nodes, 89);
    EXPECT_EQ(b.net.names.size(), 89u);
    EXPECT_EQ(b.net.rs.size(), 114u);
    EXPECT_EQ(b.net.cs.size(), 42u);
    EXPECT_EQ(b.net.vcs.size(), 19u);
    EXPECT_EQ(b.net.srcs.size(), 1u);
    EXPECT_EQ(b.net.ports.size(), 18u);
    EXPECT_EQ(b.devs.size(), 18u);
    EXPECT_EQ(b.net.outs.size(), 19u);
    EXPECT_TRUE(b.net.ls.empty());
    EXPECT_TRUE(b.net.iss.empty());

    // One stage number per device, in device order: devices 0 to 2 are in stage 0, device 3 in
    // stage 1, 4 to 10 in stage 2 and 11 to 17 in stage 3, which makes 3 + 1 + 7 + 7 = 18.
    std::vector<int> stages = {0, 0, 0, 1};
    stages.insert(stages.end(), 7, 2);
    stages.insert(stages.end(), 7, 3);
    EXPECT_EQ(b.stageOf, stages);

    const char* first[] = {"in", "i1", "i2", "N", "a1", "n1", "n1g", "vt"};
    for (int k = 0; k < 8; ++k) EXPECT_EQ(node(b, first[k]), k + 1) << first[k];
    // Names are case-sensitive: "N" (input stage) and "n1" are distinct from "n1g".
    EXPECT_NE(node(b, "N"), node(b, "Nn1"));

    const char* outs[] = {"G",  "a1", "a2", "aT", "X1", "Y1", "H1", "BP1", "LP1", "K1",
                          "Z1", "X2", "Y2", "H2", "BP2", "LP2", "K2", "Z2", "PR"};
    // The order matters as well as the set: amp_test.cpp takes outs[0] as the circuit's output, so
    // "G" has to stay first. Each output is measured against ground.
    for (int k = 0; k < 19; ++k) {
        SCOPED_TRACE(outs[k]);
        EXPECT_EQ(b.net.outs[std::size_t(k)].a, node(b, outs[k]));
        EXPECT_EQ(b.net.outs[std::size_t(k)].b, 0);
    }
    EXPECT_EQ(b.net.srcs[0].node, 1);
    EXPECT_EQ(b.net.srcs[0].r, 1e3);
    EXPECT_EQ(b.net.srcs[0].in, 0);
}

TEST(Builder, DevicesSitOnTheirPorts) {
    const q3::Built b = build(q3::Setting());
    ASSERT_EQ(b.devs.size(), 18u);
    // Op-amp outputs in creation order: device k (k != 1) clamps this node.
    const char* clamped[] = {"a1", "", "a2", "aT", "X1", "Y1", "H1", "BP1", "LP1",
                             "K1", "Z1", "X2", "Y2", "H2", "BP2", "LP2", "K2", "Z2"};
    for (int k = 0; k < 18; ++k) {
        SCOPED_TRACE(k);
        const dk::Dev& d = b.devs[std::size_t(k)];
        EXPECT_EQ(d.port, k);
        EXPECT_EQ(d.np, 1);
        EXPECT_EQ(d.aux, 1.0);
        EXPECT_FALSE(d.integ);
        const auto& port = b.net.ports[std::size_t(k)];
        // Device 1 is the exception: the diode pair sits between two circuit nodes, while every
        // rail clamp goes from its node to ground.
        if (k == 1) {
            EXPECT_EQ(d.kind, q3::kDiodePair);
            // This compares addresses, not values: the device must point at the block inside b.
            // All 17 clamps share railPar in the same way.
            EXPECT_EQ(d.par, b.diodePar);
            EXPECT_EQ(port.a, node(b, "N"));
            EXPECT_EQ(port.b, node(b, "n1"));
        } else {
            EXPECT_EQ(d.kind, q3::kRailClamp);
            EXPECT_EQ(d.par, b.railPar);
            EXPECT_EQ(port.a, node(b, clamped[k]));
            EXPECT_EQ(port.b, 0);
        }
    }
    EXPECT_EQ(b.railPar[0], 13.5);
    EXPECT_EQ(b.diodePar[0], 2.5e-9);
    EXPECT_EQ(b.diodePar[1], 0.045);
    // The third entry is the reciprocal of the second, about 22.2, so the two have to change
    // together.
    EXPECT_EQ(b.diodePar[2], 1.0 / 0.045);
    // Every op-amp: gain 10000 over 100 ohm; 3 and 4 are the gyrator transistors.
    for (std::size_t k = 0; k < b.net.vcs.size(); ++k)
        EXPECT_EQ(b.net.vcs[k].g, k == 3 || k == 4 ? 0.168 : 100.0) << k;
}

TEST(Builder, TopologyNeverDependsOnTheSetting) {
    const q3::Built ref = build(q3::Setting());
    q3::Setting switched;
    switched.eq1On = false;
    switched.taper = q3::Linear;
    // Both ends of travel, a position in between, the switches released together and singly, and
    // another taper.
    const q3::Setting cases[] = {allAt(0.0), allAt(1.0, false), allAt(0.123), switched};
    for (const auto& s : cases) {
        const q3::Built b = build(s);
        // The map holds the numbers too, so equality here means every name kept its node number.
        ASSERT_EQ(b.net.names, ref.net.names);
        ASSERT_EQ(b.net.rs.size(), ref.net.rs.size());
        for (std::size_t k = 0; k < b.net.rs.size(); ++k) {
            // Only the end nodes are compared, because pots and switch contacts change their
            // resistance with the setting. Capacitors and controlled sources below must keep their
            // values as well.
            EXPECT_EQ(b.net.rs[k].a, ref.net.rs[k].a);
            EXPECT_EQ(b.net.rs[k].b, ref.net.rs[k].b);
        }
        ASSERT_EQ(b.net.cs.size(), ref.net.cs.size());
        for (std::size_t k = 0; k < b.net.cs.size(); ++k) {
            EXPECT_EQ(b.net.cs[k].a, ref.net.cs[k].a);
            EXPECT_EQ(b.net.cs[k].b, ref.net.cs[k].b);
            EXPECT_EQ(b.net.cs[k].v, ref.net.cs[k].v);
        }
        ASSERT_EQ(b.net.vcs.size(), ref.net.vcs.size());
        for (std::size_t k = 0; k < b.net.vcs.size(); ++k) {
            EXPECT_EQ(b.net.vcs[k].a, ref.net.vcs[k].a);
            EXPECT_EQ(b.net.vcs[k].d, ref.net.vcs[k].d);
            EXPECT_EQ(b.net.vcs[k].g, ref.net.vcs[k].g);
        }
        EXPECT_EQ(b.stageOf, ref.stageOf);
    }
}

TEST(Builder, PotsAtTheirEnds) {
    struct Case {
        const char* name;
        q3::Setting s;
        const char* x;
        const char* y;
        double ohms;
    };
    // The floor applies to each side alone and is not taken off the other: volume at 0 gives 25
    // kOhm above the wiper and 1 ohm below, 25001 ohm in total. At dial 0 the integrators'
    // 46810.28 ohm with 68 nF corresponds to 50 Hz.
    const q3::Setting lo = allAt(0.0), hi = allAt(1.0);
    // Every side of a pot is floored at 1 ohm, never 0.
    const Case cases[] = {
        {"volume 0 top", lo, "vt", "vw", 25e3},      {"volume 0 bottom", lo, "vw", "0", 1.0},
        {"volume 1 top", hi, "vt", "vw", 1.0},       {"volume 1 bottom", hi, "vw", "0", 25e3},
        {"treble 0 top", lo, "Bn", "tw", 20e3},      {"treble 0 bottom", lo, "tw", "A", 1.0},
        {"middle 0 top", lo, "Bn", "wm", 20e3},      {"middle 0 bottom", lo, "wm", "A", 1.0},
        {"bass 0 top", lo, "Bn", "wb", 20e3},        {"bass 0 bottom", lo, "wb", "A", 1.0},
        {"bass 1 top", hi, "Bn", "wb", 1.0},         {"bass 1 bottom", hi, "wb", "A", 20e3},
        {"EQ 1 level 0 top", lo, "S1", "lw1", 20e3}, {"EQ 1 level 0 bottom", lo, "lw1", "M1", 1.0},
        {"EQ 2 level 0 top", lo, "S2", "lw2", 20e3}, {"EQ 2 level 1 bottom", hi, "lw2", "M2", 20e3},
        {"preset 0 top", lo, "Nn1", "pw1", 20e3},    {"preset 1 top", hi, "Nn2", "pw2", 1.0},
        {"EQ 1 Q 0", lo, "BP1", "qn1", 1.0},         {"EQ 2 Q 1", hi, "BP2", "qn2", 25e3},
        {"integrators at dial 0", lo, "H1", "i11", 46810.28},
        {"integrators at dial 1", hi, "BP2", "i22", 1000.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto vals = rBetween(build(c.s), c.x, c.y);
        ASSERT_EQ(vals.size(), 1u);
        EXPECT_NEAR(vals[0], c.ohms, 0.01);
    }
}

TEST(Builder, ControlsUnderEveryTaper) {
    // The bare 7 takes the last branch of the mid fraction below, so it has to act like Log15.
    const int tapers[] = {q3::Log15, q3::Log10, q3::Linear, 7};
    for (int taper : tapers) {
        SCOPED_TRACE(taper);
        q3::Setting s;
        s.taper = taper;
        s.eq2Q = 1.0;
        s.eq1Q = 0.0;
        const q3::Built b = build(s);
        // The ends of the travel are the same under every taper, so these two values hold for all
        // four rows and are compared exactly.
        EXPECT_EQ(rBetween(b, "BP2", "qn2"), std::vector<double>{25e3});
        EXPECT_EQ(rBetween(b, "BP1", "qn1"), std::vector<double>{1.0});
        // The load pot ignores the taper: Log15 at 0.5 is 15 % of 25 kOhm.
        const auto top = rBetween(b, "PI", "bw"), bottom = rBetween(b, "bw", "0");
        ASSERT_EQ(top.size(), 1u);
        ASSERT_EQ(bottom.size(), 1u);
        // 0.85 * 25000 = 21250 ohm above the wiper, and 0.15 * 25000 = 3750 ohm below it.
        EXPECT_NEAR(top[0], 21250.0, 1e-9);
        EXPECT_NEAR(bottom[0], 3750.0, 1e-9);
        // Both integrator resistors follow the mid dial: 1/(2 pi 250 Hz 68 nF).
        for (const auto& [x, y] : {std::pair{"H1", "i11"}, {"BP1", "i21"}, {"H2", "i12"}, {"BP2", "i22"}}) {
            const auto r = rBetween(b, x, y);
            ASSERT_EQ(r.size(), 1u);
            EXPECT_NEAR(r[0], 9362.06, 0.01);
        }
        // The volume pot at mid rotation follows the taper's mid fraction.
        const double mid = taper == q3::Log10 ? 0.10 : taper == q3::Linear ? 0.5 : 0.15;
        // Expected below the wiper: 3750 ohm for Log15, 2500 for Log10 and 12500 for Linear. If no
        // resistor is found, at(0) throws and the test fails instead of reading past the end.
        EXPECT_NEAR(rBetween(b, "vw", "0").at(0), mid * 25e3, 1e-9);
    }
}

TEST(Builder, FootSwitches) {
    struct Case {
        const char* name;
        bool eq1On;
        bool eq2On;
        double ls1;  // switch contact from ls1 to ground (after the 10 kOhm bandRg)
        double pq1;  // switch contact from pq1 to ground (after the 100 kOhm preRg)
        double ls2;
        double pq2;
    };
    // Engaged: ls open (1e9), pq grounded through the 1 ohm contact; released: the reverse.
    const Case cases[] = {
        {"both engaged", true, true, 1e9, 1.0, 1e9, 1.0},
        {"EQ 1 released", false, true, 1.0, 1e9, 1e9, 1.0},
        {"EQ 2 released", true, false, 1e9, 1.0, 1.0, 1e9},
        {"both released", false, false, 1.0, 1e9, 1.0, 1e9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        q3::Setting s;
        s.eq1On = c.eq1On;
        s.eq2On = c.eq2On;
        const q3::Built b = build(s);
        // The contact lies in parallel with the fixed resistor: closed, 1 ohm beside 10 kOhm
        // leaves just under 1 ohm; open, 1e9 leaves practically the full 10 kOhm.
        EXPECT_EQ(rBetween(b, "ls1", "0"), (std::vector<double>{10e3, c.ls1}));
        EXPECT_EQ(rBetween(b, "pq1", "0"), (std::vector<double>{100e3, c.pq1}));
        EXPECT_EQ(rBetween(b, "ls2", "0"), (std::vector<double>{10e3, c.ls2}));
        EXPECT_EQ(rBetween(b, "pq2", "0"), (std::vector<double>{100e3, c.pq2}));
    }
}

TEST(Builder, OutOfRangePositionsClampAndNonNumbersCountAsZero) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        double bad;
        double same;
    };
    // NaN needs its own row because it compares false with both bounds, so an ordinary clamp would
    // let it through into the resistor values.
    const Case cases[] = {
        {"not a number", nan, 0.0},
        {"below zero", -3.0, 0.0},
        {"above one", 4.0, 1.0},
        {"infinite", std::numeric_limits<double>::infinity(), 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both circuits differ only in the positions, so equal resistors throughout show that each
        // position was limited, not just one of them.
        const q3::Built b = build(allAt(c.bad)), ref = build(allAt(c.same));
        ASSERT_EQ(b.net.rs.size(), ref.net.rs.size());
        for (std::size_t k = 0; k < b.net.rs.size(); ++k) EXPECT_EQ(b.net.rs[k].v, ref.net.rs[k].v) << k;
    }
}

TEST(Builder, AimRestoresOwnBlocksAfterCopy) {
    auto src = std::make_unique<q3::Built>(build(q3::Setting()));
    q3::Built copy = *src;
    copy.aim();
    // The source goes away before the pointers are checked, so the copy has to stand on its own
    // blocks by then.
    src.reset();
    for (const auto& d : copy.devs) EXPECT_EQ(d.par, d.kind == q3::kRailClamp ? copy.railPar : copy.diodePar);
    // Reads through the pointer of the diode pair, which shows that the copy's block holds the
    // values and not only that the address is right.
    EXPECT_EQ(copy.devs[1].par[1], 0.045);
}

}  // namespace
