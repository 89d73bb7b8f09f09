// The SPICE deck writer's cards, its refusals, and the ngspice result reader.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "dk/spice.h"
#include "tests/support/ngspice.h"

namespace {

// Compares whole lines, so a card with extra digits or a trailing space does not match, and ".op"
// is not satisfied by ".options".
bool hasLine(const std::string& deck, const std::string& line) {
    std::istringstream in(deck);
    std::string l;
    while (std::getline(in, l))
        if (l == line) return true;
    return false;
}

// Every element kind once; "b" and "B" differ only in case, "lonely" touches
// nothing, node "x" is reached only through a winding.
dk::Net smallNet() {
    // The order of the calls fixes the node numbers the deck test spells out: a = 1, b = 2, B = 3,
    // x = 4, lonely = 5. Moving a line that introduces a name renumbers the expected cards.
    dk::Net n;
    n.r("a", "b", 1000.0);
    n.c("b", "0", 1.0 / 3.0 * 1e-6);
    n.r("B", "0", 2200.0);
    n.srcs.push_back({n.n("a"), 50.0, 0});
    // Pushes 0.5 * v(b) amperes out of ground and into B, which becomes the card "G0 0 3 2 0 0.5".
    n.vcs.push_back({0, n.n("B"), n.n("b"), 0, 0.5});
    // Input 1 is scaled by 1e-3 on its way into b, so the 2 V end of its ramp appears as 0.002 A
    // in the PWL card.
    n.iss.push_back({0, n.n("b"), 1, 1e-3});
    n.ports.push_back({n.n("b"), 0});
    // A port between two nodes that are both off ground, so its voltage has to be written as the
    // difference (v(1)-v(2)).
    n.ports.push_back({n.n("a"), n.n("b")});
    n.outs.push_back({n.n("B"), 0});
    n.outs.push_back({n.n("a"), n.n("b")});
    dk::Net::Ind ind;
    // The second winding has its first end at ground, which must survive as the node order "0 4"
    // on its inductor card because that order sets the polarity.
    ind.w = {{n.n("B"), 0}, {0, n.n("x")}};
    ind.L = dk::Mat(2, 2);
    ind.L(0, 0) = 1e-3;
    ind.L(1, 1) = 4e-3;
    // The mutual inductance must stay at or below sqrt(1 mH * 4 mH) = 2 mH; 1.9 mH leaves the
    // coupling valid at 0.95.
    ind.L(0, 1) = ind.L(1, 0) = 1.9e-3;
    n.ls.push_back(ind);
    n.n("lonely");
    return n;
}

// A job with all three analyses switched on and one input of each waveform: a biased sine and a
// piecewise-linear ramp. The refusal test breaks one setting at a time in a fresh copy, so
// everything here has to be valid on its own.
dk::SpiceJob smallJob() {
    dk::SpiceJob j;
    j.title = "small";
    // One law for two ports leaves port 1 open. {v} stands for the voltage of the law's own port
    // and {v1} for that of port 1, so this law also covers a device steered by another port.
    j.laws = {"1e-9*(exp({v}/0.045)-exp(-{v1}/0.045))"};
    dk::SpiceInput u0;
    u0.dc = 0.25;
    u0.amp = 0.5;
    u0.freq = 1000.0;
    dk::SpiceInput u1;
    // A flat list of time and value pairs: 0 at 0 s, then 2 at 1 ms.
    u1.pwl = {0.0, 0.0, 1e-3, 2.0};
    j.inputs = {u0, u1};
    j.op = true;
    j.ac = {true, 5, 20.0, 20000.0};
    // Step, stop, start and largest internal step, in seconds and in the order of the .tran card.
    j.tran = {1e-6, 2e-3, 0.0, 1e-7};
    j.options = {"reltol=1e-7"};
    return j;
}

TEST(SpiceDeck, CardsCarryTheNetlistExactly) {
    const dk::Net net = smallNet();
    // Starts non-empty to show that a successful write clears an old message.
    std::string err = "stale";
    const std::string deck = dk::spiceDeck(net, smallJob(), &err);
    ASSERT_FALSE(deck.empty()) << err;
    EXPECT_TRUE(err.empty());
    EXPECT_EQ(deck, dk::spiceDeck(net, smallJob())) << "the writer must be deterministic";

    // Numbers are expected with up to 17 significant digits, enough to restore any double, which
    // is why 1e-6 reads 9.9999999999999995e-07.
    const std::string lines[] = {
        "small",
        // Names in comments; "b" and "B" are different SPICE nodes 2 and 3.
        "*   1 \"a\"", "*   2 \"b\"", "*   3 \"B\"", "*   4 \"x\"", "*   5 \"lonely\"",
        "R0 1 2 1000", "R1 3 0 2200",
        "L0_0 3 0 0.001", "L0_1 0 4 0.0040000000000000001",
        // k = 1.9 mH / sqrt(1 mH * 4 mH) = 0.95
        "K0_0_1 L0_0 L0_1 0.94999999999999996 $ M = 0.0019",
        "V0 s0 0 DC 0.25 AC 1 SIN(0.25 0.5 1000 0 0 0) $ input 0", "RS0 s0 1 50",
        "G0 0 3 2 0 0.5",
        "I0 0 2 DC 0 PWL(0 0 0.001 0.002) $ input 1 times 0.001",
        "B0 2 0 I = 1e-9*(exp(v(2)/0.045)-exp(-(v(1)-v(2))/0.045))",
        "* port 1 (1, 2): open",
        "RF5 5 0 1e12",  // "lonely" gets the engine's 1e-12 S floor
        ".options reltol=1e-7", ".op", ".ac dec 5 20 20000",
        ".tran 9.9999999999999995e-07 0.002 0 9.9999999999999995e-08",
        "let y0 = v(3)", "let y1 = (v(1)-v(2))", "let p1 = (v(1)-v(2))", "wrdata dk.ac y0 y1 p0 p1",
        "wrdata dk.tran y0 y1 p0 p1", "wrdata dk.op y0 y1 p0 p1", ".end",
    };
    // Checks presence alone; the order of the cards in the deck is not tested here.
    for (const std::string& l : lines) EXPECT_TRUE(hasLine(deck, l)) << "missing card: " << l << "\n" << deck;
    EXPECT_FALSE(hasLine(deck, "RF4 4 0 1e12")) << "a node on a winding conducts";
    dk::SpiceJob lin = smallJob();
    lin.ac.dec = false;
    lin.ac.fstart = 0.0;  // a linear sweep may start at DC
    EXPECT_TRUE(hasLine(dk::spiceDeck(net, lin), ".ac lin 5 0 20000"));
    // Values come back as the same doubles (1/3 uF is not short in decimal).
    const std::size_t at = deck.find("\nC0 2 0 ");
    ASSERT_NE(at, std::string::npos);
    // The leading line break in the search text ties the match to the start of a card. The offset
    // 8 skips that break and "C0 2 0 ", so strtod starts at the value.
    EXPECT_EQ(std::strtod(deck.c_str() + at + 8, nullptr), net.cs[0].v);
}

TEST(SpiceDeck, RefusesWhatNoDeckCanExpress) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*edit)(dk::Net&, dk::SpiceJob&);
        const char* reason;  // a word the error must contain
    };
    // Each edit breaks one rule of a valid pair. The coupling case sets M = 2.1 mH against a limit
    // of 2 mH, so k = 1.05. The PWL case moves the second time to 0, equal to the first, so times
    // must strictly increase. The last case also clears the laws, since a law without a port would
    // be a fault of its own.
    const Case cases[] = {
        {"NaN resistor", [](dk::Net& n, dk::SpiceJob&) { n.rs[0].v = std::nan(""); }, "not finite"},
        {"infinite gain", [](dk::Net& n, dk::SpiceJob&) { n.vcs[0].g = std::numeric_limits<double>::infinity(); },
         "not finite"},
        {"node beyond the netlist", [](dk::Net& n, dk::SpiceJob&) { n.outs[0].b = n.nodes + 1; }, "outside"},
        {"negative node", [](dk::Net& n, dk::SpiceJob&) { n.cs[0].a = -1; }, "outside"},
        {"inductance matrix not 2 x 2", [](dk::Net& n, dk::SpiceJob&) { n.ls[0].L = dk::Mat(2, 3); }, "not 2 x 2"},
        {"zero self-inductance", [](dk::Net& n, dk::SpiceJob&) { n.ls[0].L(1, 1) = 0.0; }, "self-inductance"},
        {"coupling above 1", [](dk::Net& n, dk::SpiceJob&) { n.ls[0].L(0, 1) = n.ls[0].L(1, 0) = 2.1e-3; },
         "coupling"},
        {"asymmetric inductance", [](dk::Net& n, dk::SpiceJob&) { n.ls[0].L(0, 1) = 1e-3; }, "symmetric"},
        {"law names an unknown port", [](dk::Net&, dk::SpiceJob& j) { j.laws[0] = "{v2}*1e-3"; }, "unknown port"},
        {"law with a line break", [](dk::Net&, dk::SpiceJob& j) { j.laws[0] = "1e-3*{v}\n+2"; }, "line break"},
        {"more laws than ports", [](dk::Net&, dk::SpiceJob& j) { j.laws = {"0", "0", "0"}; }, "more laws"},
        {"negative input index", [](dk::Net& n, dk::SpiceJob&) { n.srcs[0].in = -1; }, "negative input"},
        {"odd PWL list", [](dk::Net&, dk::SpiceJob& j) { j.inputs[1].pwl.push_back(1.0); }, "pairs"},
        {"PWL time going back", [](dk::Net&, dk::SpiceJob& j) { j.inputs[1].pwl[2] = 0.0; }, "increasing"},
        {"log sweep from 0 Hz", [](dk::Net&, dk::SpiceJob& j) { j.ac.fstart = 0.0; }, "fstart"},
        {"sweep downwards", [](dk::Net&, dk::SpiceJob& j) { j.ac.fstop = 10.0; }, "fstop"},
        {"transient without a step", [](dk::Net&, dk::SpiceJob& j) { j.tran.step = 0.0; }, "step"},
        {"transient starting after its end", [](dk::Net&, dk::SpiceJob& j) { j.tran.start = 1.0; }, "start"},
        {"option with a line break", [](dk::Net&, dk::SpiceJob& j) { j.options.push_back("gmin=1e-12\n.end"); },
         "option"},
        {"file name with a path", [](dk::Net&, dk::SpiceJob& j) { j.base = "../x"; }, "base name"},
        {"no nodes", [](dk::Net& n, dk::SpiceJob& j) { n = dk::Net{}; j.laws.clear(); }, "no nodes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case so that one edit cannot cause the refusal expected of the next.
        dk::Net net = smallNet();
        dk::SpiceJob job = smallJob();
        c.edit(net, job);
        std::string err;
        // An empty deck is the sign of failure; the reason goes to the error string when one is
        // passed.
        EXPECT_EQ(dk::spiceDeck(net, job, &err), "");
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        EXPECT_EQ(dk::spiceDeck(net, job), "") << "no error string wanted: still refused";
    }
}

TEST(SpiceResults, ParsesWrdataColumns) {
    struct Case {
        const char* name;
        const char* text;
        bool complex;
        bool ok;
        int rows;
        const char* lastName;
        double lastRe, lastIm;  // last row, last vector
    };
    // The first column is the scale. With complex data each vector takes two columns under the
    // same repeated name, real part first, so "1 -1 0.5 0.25" reads as y0 = 1 - 1i and p0 = 0.5 +
    // 0.25i.
    const Case cases[] = {
        {"transient", " time y0 p0 \n 0 1.5 -2\n 1e-6 2.5 3e-3 \n", false, true, 2, "p0", 3e-3, 0.0},
        {"AC pairs", " frequency y0 y0 p0 p0\n 20 1 -1 0.5 0.25\n", true, true, 1, "p0", 0.5, 0.25},
        {"blank lines skipped", " time y0\n\n 0 1\n\n", false, true, 1, "y0", 1.0, 0.0},
        {"mismatched pair", " frequency y0 p0\n 20 1 2\n", true, false, 0, "", 0, 0},
        {"odd column count", " frequency y0 y0 p0\n 20 1 2 3\n", true, false, 0, "", 0, 0},
        {"not a number", " time y0\n 0 1x\n", false, false, 0, "", 0, 0},
        {"short row", " time y0 p0\n 0 1\n", false, false, 0, "", 0, 0},
        {"no data rows", " time y0\n", false, false, 0, "", 0, 0},
        {"empty file", "", false, false, 0, "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        q3test::SpiceTable t;
        std::string err;
        ASSERT_EQ(q3test::parseWrdata(c.text, c.complex, t, err), c.ok) << err;
        if (!c.ok) {
            EXPECT_FALSE(err.empty());
            // The table is not examined after a failed parse.
            continue;
        }
        ASSERT_EQ(int(t.scale.size()), c.rows);
        const int v = t.find(c.lastName);
        // The scale is kept apart from the names, so the last vector's index is the number of
        // names less one.
        ASSERT_EQ(v, int(t.names.size()) - 1);
        // Exact comparison works because the text and the expected literal are the same decimal
        // number; real data must give an imaginary part of 0.
        EXPECT_EQ(t.col[std::size_t(v)].back().real(), c.lastRe);
        EXPECT_EQ(t.col[std::size_t(v)].back().imag(), c.lastIm);
    }
}

TEST(SpiceResults, InterpolatesBetweenTimePoints) {
    q3test::SpiceTable t;
    std::string err;
    ASSERT_TRUE(q3test::parseWrdata(" time y0\n 0 0\n 1 10\n 3 -10\n", false, t, err)) << err;
    // Column 0 is y0, not time. The points are unevenly spaced: 0.25 lies a quarter of the way
    // from 0 to 10, and 2.0 lies halfway between t = 1 and t = 3, where 10 and -10 average to 0.
    EXPECT_DOUBLE_EQ(q3test::interp(t, 0, 0.25), 2.5);
    EXPECT_DOUBLE_EQ(q3test::interp(t, 0, 2.0), 0.0);
    EXPECT_DOUBLE_EQ(q3test::interp(t, 0, -1.0), 0.0);   // clamped before the start
    EXPECT_DOUBLE_EQ(q3test::interp(t, 0, 9.0), -10.0);  // and after the end
}

TEST(SpiceResults, ReportsNgspiceFailures) {
    if (!q3test::ngspiceAvailable()) GTEST_SKIP() << q3test::kNoNgspice;
    dk::Net net = smallNet();
    dk::SpiceJob job = smallJob();
    const q3test::SpiceResult good = q3test::runSpice(net, job);
    ASSERT_TRUE(good.ok) << good.error;
    EXPECT_TRUE(good.dir.empty()) << "a good run leaves nothing behind";
    const std::vector<std::string> vecs = {"y0", "y1", "p0", "p1"};
    EXPECT_EQ(good.ac.scale.size(), 16u);  // 5 per decade over three decades, both ends
    EXPECT_EQ(good.ac.names, vecs);
    // An operating point is a single row.
    EXPECT_EQ(good.op.scale.size(), 1u);
    EXPECT_EQ(good.op.names, vecs);
    ASSERT_FALSE(good.tran.empty());
    EXPECT_EQ(good.tran.names, vecs);
    // The margin of 1e-12 lets the last time point fall short of the stop time by rounding.
    EXPECT_GE(good.tran.scale.back(), job.tran.stop * (1.0 - 1e-12));

    job.laws[0] = "1e-3*(({v}";  // unbalanced: ngspice cannot parse the B card
    const q3test::SpiceResult bad = q3test::runSpice(net, job);
    EXPECT_FALSE(bad.ok);
    EXPECT_NE(bad.error.find("ngspice"), std::string::npos) << bad.error;
    EXPECT_NE(bad.error.find("kept in"), std::string::npos) << bad.error;
    // Stops here if no directory was reported, because the path below would then mean a deck.cir
    // in the working directory.
    ASSERT_FALSE(bad.dir.empty());
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(bad.dir) / "deck.cir"));
    // A failed run keeps its directory for inspection, so the caller has to delete it.
    std::filesystem::remove_all(bad.dir);

    // The net has ports 0 and 1, so the deck writer itself rejects port 9, and the error must say
    // so rather than report a failed simulation.
    job.laws[0] = "{v9}";
    const q3test::SpiceResult refused = q3test::runSpice(net, job);
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.error.find("refused"), std::string::npos) << refused.error;
}

}  // namespace
