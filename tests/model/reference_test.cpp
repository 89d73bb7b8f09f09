// The amplifier's small-signal response against a reference made outside the
// model: reference/amp_hand.cir is the circuit typed in by hand as a SPICE deck
// (op-amps as gain-10000 sources behind 100 ohm, pot and dial laws as deck
// functions), and reference/amp_response.txt is what ngspice computed from it
// for a set of control settings (reference/make_table.py, README.md there).
// The table is checked in, so the comparison needs no ngspice at run time.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <fstream>
#include <map>
#include <numbers>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "dk/ac.h"
#include "model/core.h"
#include "model/parts.h"

namespace {

// One setting of the table: its controls and V(G)/V(source) on a log grid.
struct RefCurve {
    std::string name;
    q3::Setting s;
    std::vector<double> hz, db, deg;
};

// Reads "volume=0.5 treble=1 ... eq1On=1 eq2On=0 taper=2"; every field must be there.
bool parseSetting(const std::string& text, q3::Setting& s, std::string& error) {
    static const std::pair<const char*, double q3::Setting::*> positions[] = {
        {"volume", &q3::Setting::volume},       {"treble", &q3::Setting::treble},
        {"middle", &q3::Setting::middle},       {"bass", &q3::Setting::bass},
        {"eq1Level", &q3::Setting::eq1Level},   {"eq1Q", &q3::Setting::eq1Q},
        {"eq1Freq", &q3::Setting::eq1Freq},     {"eq1Preset", &q3::Setting::eq1Preset},
        {"eq2Level", &q3::Setting::eq2Level},   {"eq2Q", &q3::Setting::eq2Q},
        {"eq2Freq", &q3::Setting::eq2Freq},     {"eq2Preset", &q3::Setting::eq2Preset},
    };
    std::map<std::string, double> v;
    std::istringstream in(text);
    std::string tok;
    while (in >> tok) {
        const auto eq = tok.find('=');
        if (eq == std::string::npos) {
            error = "not name=value: " + tok;
            return false;
        }
        v[tok.substr(0, eq)] = std::stod(tok.substr(eq + 1));
    }
    auto take = [&](const char* name, double& out) {
        const auto it = v.find(name);
        if (it == v.end()) error = std::string("missing ") + name;
        else out = it->second;
        return it != v.end();
    };
    double on1 = 0, on2 = 0, taper = 0;
    for (const auto& [name, field] : positions)
        if (!take(name, s.*field)) return false;
    if (!take("eq1On", on1) || !take("eq2On", on2) || !take("taper", taper)) return false;
    s.eq1On = on1 > 0.5;
    s.eq2On = on2 > 0.5;
    s.taper = int(std::lround(taper));
    return true;
}

// The table: '#' comments, then per setting a line "setting <name>|<fields>"
// followed by rows "hz dB degrees".
std::vector<RefCurve> loadTable(const char* path, std::string& error) {
    std::vector<RefCurve> table;
    std::ifstream f(path);
    if (!f) {
        error = std::string("cannot read ") + path;
        return {};
    }
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line.rfind("setting ", 0) == 0) {
            const auto bar = line.find('|');
            RefCurve c;
            c.name = line.substr(8, bar == std::string::npos ? std::string::npos : bar - 8);
            if (bar == std::string::npos || !parseSetting(line.substr(bar + 1), c.s, error)) {
                error = c.name + ": " + error;
                return {};
            }
            table.push_back(std::move(c));
            continue;
        }
        double hz = 0, db = 0, deg = 0;
        if (table.empty() || std::sscanf(line.c_str(), "%lf %lf %lf", &hz, &db, &deg) != 3) {
            error = "unexpected line: " + line;
            return {};
        }
        table.back().hz.push_back(hz);
        table.back().db.push_back(db);
        table.back().deg.push_back(deg);
    }
    return table;
}

// The model's route to the same quantity, as the response plot takes it: the
// builder's netlist of a core at rest (a few samples of silence from a fresh
// state, so every device has been evaluated at its idle operating point) with
// the device slopes its runner holds, output 0 ("G") for the unit input.
std::vector<std::complex<double>> modelResponse(const q3::Setting& s, const std::vector<double>& hz) {
    q3::Core c;
    c.init(96000.0, q3::Parts(), s);
    double in = 0.0, out[q3::kOutputs];
    for (int k = 0; k < 16; ++k) c.runner.step(&in, out);
    std::vector<std::vector<double>> jac;
    std::vector<std::pair<int, int>> blocks;
    for (const dk::Dev& d : c.runner.devs) {
        jac.push_back({c.runner.jr[std::size_t(16 * d.port)]});
        blocks.push_back({d.port, d.np});
    }
    const auto& g = c.net.outs[0];
    std::vector<std::complex<double>> h;
    for (double f : hz) h.push_back(dk::acResponse(c.net, jac, blocks, f, 0, g.a, g.b));
    return h;
}

TEST(CircuitReference, ResponseMatchesHandWrittenDeck) {
    std::string error;
    const std::vector<RefCurve> table = loadTable(Q3_REFERENCE_TABLE, error);
    ASSERT_FALSE(table.empty()) << error;

    // Both sides solve the same linear network in double precision and the
    // table keeps six decimals, so a correct circuit agrees to about 1e-6 dB
    // and 1e-6 degrees. The limits leave room for rounding on other
    // compilers and stay far below the 0.1 dB (or the 0.66 degrees of a
    // 1.2 % complex error) that a wrong part or node must not hide behind.
    constexpr double kDbTol = 0.002;
    constexpr double kDegTol = 0.01;
    double worstDb = 0.0, worstDeg = 0.0;
    for (const RefCurve& ref : table) {
        SCOPED_TRACE(ref.name);
        // 40 points per decade over the audio band.
        ASSERT_EQ(ref.hz.size(), 121u);
        EXPECT_DOUBLE_EQ(ref.hz.front(), 20.0);
        EXPECT_NEAR(ref.hz.back(), 20000.0, 1e-3);
        const auto h = modelResponse(ref.s, ref.hz);
        // The largest deviation of this setting, and where it is.
        double db = 0.0, deg = 0.0, dbHz = 0.0, degHz = 0.0;
        for (std::size_t k = 0; k < h.size(); ++k) {
            const double phase = ref.deg[k] * std::numbers::pi / 180.0;
            const std::complex<double> q = h[k] / std::polar(std::pow(10.0, ref.db[k] / 20.0), phase);
            const double e = std::fabs(20.0 * std::log10(std::abs(q)));
            const double p = std::fabs(std::arg(q)) * 180.0 / std::numbers::pi;
            if (!(e <= db)) db = e, dbHz = ref.hz[k];
            if (!(p <= deg)) deg = p, degHz = ref.hz[k];
        }
        EXPECT_LE(db, kDbTol) << "magnitude off by " << db << " dB at " << dbHz << " Hz";
        EXPECT_LE(deg, kDegTol) << "phase off by " << deg << " degrees at " << degHz << " Hz";
        worstDb = std::max(worstDb, db);
        worstDeg = std::max(worstDeg, deg);
    }
    RecordProperty("worst_db", std::to_string(worstDb));
    RecordProperty("worst_deg", std::to_string(worstDeg));
    std::printf("hand-written deck over %zu settings: worst %.3g dB, %.3g degrees\n", table.size(), worstDb, worstDeg);
}

}  // namespace
