// The drive read-outs of the chain measured against the circuit itself: a signal runs through the
// amplifier, and beside it through a twin of the amplifier's circuit whose outputs are the op-amp
// outputs named one by one. Each read-out must be the largest |voltage| that any op-amp of its
// stage reached, and the power read-out the largest power-amplifier output.
#include "model/amp.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/builder.h"
#include "model/ftz.h"
#include "tests/model/chain_fixture.h"

namespace {

// At 96 kHz the chain runs the circuit at the host rate (1x): the circuit input is the host
// sample times inGain, with no interpolator between, so the twin can be fed the very same values.
constexpr double kRate = 96000.0;

// The op-amp outputs behind each drive read-out, by node name: the first op-amp; the op-amps
// after the volume pot and of the tone stack; the seven of each EQ (input buffer, return buffer,
// the filter's high-pass, band-pass and low-pass, the Q amplifier, the preset stage).
struct ReadOut {
    const char* name;
    std::vector<std::string> nodes;
};
const ReadOut kReadOuts[4] = {
    {"first op-amp", {"a1"}},
    {"volume and tone", {"a2", "aT"}},
    {"EQ 1", {"X1", "Y1", "H1", "BP1", "LP1", "K1", "Z1"}},
    {"EQ 2", {"X2", "Y2", "H2", "BP2", "LP2", "K2", "Z2"}},
};

// What one signal did: the peak |voltage| of every named op-amp output, in the order of
// kReadOuts, and the amplifier's own peaks and output.
struct Driven {
    std::vector<std::string> nodes;
    std::vector<double> nodePeak;  // V
    double peak[5] = {0, 0, 0, 0, 0};
    double outPeak = 0.0;          // largest |output sample|
};

// volts at hz for 0.1 s into an amplifier at setting s (input gain 1: samples are volts), and
// into a copy of its warmed-up circuit whose outputs are the named op-amp outputs.
Driven drive(const q3::Parts& parts, const q3::Setting& s, double volts, double hz) {
    DenormalsOff ftz;
    q3::Amp a;
    a.init(kRate, 1, parts, s);
    EXPECT_EQ(a.os, 1);
    a.inGain = 1.0;

    Driven run;
    q3::Core twin = a.core;
    twin.net.outs.clear();
    for (const ReadOut& r : kReadOuts)
        for (const std::string& n : r.nodes) {
            run.nodes.push_back(n);
            twin.net.outs.push_back({twin.net.names.at(n), 0});
        }
    twin.runner.outputsRead = -1;
    twin.apply(s);  // same elements and values: only the outputs differ
    run.nodePeak.assign(run.nodes.size(), 0.0);

    const int n = int(kRate / 10);
    std::vector<float> x = q3test::sine(n, volts, hz, kRate);
    std::vector<double> o(run.nodes.size());
    for (float v : x) {
        const double u = v;
        twin.runner.step(&u, o.data());
        for (std::size_t j = 0; j < o.size(); ++j) run.nodePeak[j] = std::max(run.nodePeak[j], std::fabs(o[j]));
    }
    a.process(x.data(), n);
    for (int k = 0; k < 5; ++k) run.peak[k] = a.peak[k];
    for (float y : x) run.outPeak = std::max(run.outPeak, double(std::fabs(y)));
    return run;
}

// The expectation names every op-amp of the circuit, each once: the op-amp outputs are the
// ports of the rail clamps.
TEST(ReadOut, NamesEveryOpAmpOutputOnce) {
    q3::Built b;
    buildInto(b, q3::Parts(), q3::Setting());
    std::multiset<int> clamped, named;
    for (const dk::Dev& d : b.devs)
        if (d.kind == q3::kRailClamp) {
            ASSERT_EQ(b.net.ports[std::size_t(d.port)].b, 0);
            clamped.insert(b.net.ports[std::size_t(d.port)].a);
        }
    for (const ReadOut& r : kReadOuts)
        for (const std::string& n : r.nodes) named.insert(b.net.names.at(n));
    EXPECT_EQ(named, clamped);
    EXPECT_EQ(named.size(), 17u);
}

// Settings, signals and component values chosen so that each op-amp output in turn is the
// largest of its stage by at least 2 %: a read-out that takes a wrong output, or misses one, then
// reads a different value. The band-pass outputs never lead: the filter's two integrators are
// alike, so |BP|^2 = |H| |LP| at every frequency and the band-pass output lies between the other
// two. X1 never leads EQ 1 with the default values; with EQ 2's smaller return resistor in EQ 1
// it does, as X2 does in EQ 2.
TEST(ReadOut, EachIsTheLargestOpAmpOutputOfItsStage) {
    struct Case {
        const char* name;
        double volts, hz;
        q3::Setting s;
        double eq1Rys;                    // EQ 1 return resistor, ohms
        std::vector<std::string> leads;  // the outputs that lead their stage
    };
    const q3::Parts parts;
    auto with = [](auto change) {
        q3::Setting s;
        change(s);
        return s;
    };
    const Case cases[] = {
        {"tone cut at full volume; each EQ's high-pass at 1 kHz", 0.02, 1000.0, with([](q3::Setting& s) {
             s.volume = 1.0, s.treble = 0.5, s.middle = 0.0, s.bass = 0.75;
             s.eq1Level = 0.0, s.eq1Q = 1.0, s.eq1Freq = 0.75, s.eq1On = false;
             s.eq2Level = 1.0, s.eq2Q = 1.0, s.eq2Freq = 0.75, s.eq2On = false;
         }), parts.eq1Rys, {"a2", "H1", "H2"}},
        {"tone boosted; each EQ's low-pass at 40 Hz", 0.02, 40.0, with([](q3::Setting& s) {
             s.treble = 1.0, s.middle = 1.0, s.bass = 1.0;
             s.eq1Level = 0.75, s.eq1Q = 1.0, s.eq1Freq = 0.25, s.eq1Preset = 0.0, s.eq1On = false;
             s.eq2Level = 0.0, s.eq2Q = 1.0, s.eq2Freq = 0.0, s.eq2Preset = 0.25, s.eq2On = false;
         }), parts.eq1Rys, {"aT", "LP1", "LP2"}},
        {"each EQ's Q amplifier at 2.5 kHz", 0.02, 2500.0, with([](q3::Setting& s) {
             s.eq1Level = 0.5, s.eq1Q = 0.0, s.eq1Freq = 1.0, s.eq1Preset = 0.5, s.eq1On = false;
             s.eq2Level = 0.5, s.eq2Q = 0.5, s.eq2Freq = 1.0, s.eq2Preset = 0.0, s.eq2On = false;
         }), parts.eq1Rys, {"K1", "K2"}},
        {"both presets up at 1 kHz", 0.02, 1000.0, with([](q3::Setting& s) {
             s.eq1Preset = 1.0, s.eq2Preset = 1.0;
         }), parts.eq1Rys, {"Z1", "Z2"}},
        {"both EQs boost 2.5 kHz, presets down", 0.02, 2500.0, with([](q3::Setting& s) {
             s.eq1Level = 1.0, s.eq1Q = 0.5, s.eq1Freq = 1.0, s.eq1Preset = 0.25;
             s.eq2Level = 1.0, s.eq2Q = 0.5, s.eq2Freq = 1.0, s.eq2Preset = 0.25;
         }), parts.eq1Rys, {"Y1", "Y2"}},
        {"both EQs cut 40 Hz, EQ 1 with EQ 2's return resistor", 0.2, 40.0, with([](q3::Setting& s) {
             s.eq1Level = 0.0, s.eq1Q = 0.0, s.eq1Freq = 0.25;
             s.eq2Level = 0.0, s.eq2Q = 0.0, s.eq2Freq = 0.25;
         }), parts.eq2Rys, {"X1", "X2"}},
        // The first op-amp and the tone stage at their rails, the power amplifier in its soft clipping.
        {"driven into the rails", 3.0, 100.0, with([](q3::Setting& s) { s.volume = 1.0, s.bass = 1.0; }),
         parts.eq1Rys, {}},
    };

    std::set<std::string> led;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        q3::Parts p = parts;
        p.eq1Rys = c.eq1Rys;
        const Driven run = drive(p, c.s, c.volts, c.hz);

        std::size_t at = 0;
        for (int k = 0; k < 4; ++k) {
            const ReadOut& r = kReadOuts[k];
            SCOPED_TRACE(r.name);
            const std::size_t from = at;
            at += r.nodes.size();
            const double want = *std::max_element(run.nodePeak.begin() + long(from), run.nodePeak.begin() + long(at));
            ASSERT_GT(want, 1e-3) << "the stage is driven";
            // The twin solves the same equations from the same state; only its output rows differ.
            EXPECT_NEAR(run.peak[k], want, 1e-9 * want) << "read-out " << k;
            for (std::size_t j = from; j < at; ++j) {
                if (std::find(c.leads.begin(), c.leads.end(), run.nodes[j]) == c.leads.end()) continue;
                led.insert(run.nodes[j]);
                for (std::size_t i = from; i < at; ++i) {
                    if (i == j) continue;
                    EXPECT_GT(run.nodePeak[j], 1.02 * run.nodePeak[i]) << run.nodes[j] << " does not lead " << run.nodes[i];
                }
            }
        }
        // 50 V at the power amplifier is an output sample of 1.0; the samples are floats.
        EXPECT_NEAR(run.peak[4], 50.0 * run.outPeak, 1e-6 * run.peak[4]) << "power read-out";
    }
    // Every output that can lead its stage led it in some case.
    for (const ReadOut& r : kReadOuts)
        for (const std::string& n : r.nodes)
            if (n != "a1" && n.rfind("BP", 0) != 0) {
                EXPECT_TRUE(led.count(n)) << n << " never leads its stage";
            }
}

}  // namespace
