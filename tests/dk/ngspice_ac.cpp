// Small-signal AC response of the engine against ngspice's .ac on decks the
// writer produced, 20 Hz to 20 kHz.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <functional>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "dk/ac.h"
#include "dk/compiler.h"
#include "dk/runner.h"
#include "dk/spice.h"
#include "tests/support/laws.h"
#include "tests/support/ngspice.h"

namespace {

const double kRail[1] = {13.5};            // V
const double kDiode[2] = {2.5e-9, 0.045};  // Is in A, nVt in V

struct Dut {
    dk::Net net;
    std::vector<std::string> laws;  // per port
    std::vector<dk::Dev> devs;      // the engine's devices on those ports
    dk::DevFn fn = q3test::lawFn;
    double dc = 0.0;  // input bias, V
};

// A two-port transconductor: port 1 (its input) conducts like the diode pair,
// port 0 (its output) sinks 1 mA * tanh(v1 / 0.5 V), steered by port 1.
constexpr int kSteered = 2;

// Per-sample: the two-port law above for kSteered, the shared laws otherwise.
void steeredFn(const dk::Dev& d, const double* v, double* i, double* J) {
    if (d.kind != kSteered) return q3test::lawFn(d, v, i, J);
    const dk::Dev diode = q3test::device(q3test::kDiodes, d.port + 1, d.par);
    double gd = 0.0;
    q3test::lawFn(diode, v + 1, i + 1, &gd);
    const double t = std::tanh(v[1] / 0.5);
    i[0] = 1e-3 * t;
    J[0] = 0.0;                          // di0/dv0
    J[1] = 1e-3 * (1.0 - t * t) / 0.5;   // di0/dv1
    J[2] = 0.0;                          // di1/dv0
    J[3] = gd;                           // di1/dv1
}

// Three RC sections, 159 Hz to 3.4 kHz corners; two outputs: the last node,
// and the first against the last.
Dut rcLadder() {
    Dut d;
    dk::Net& n = d.net;
    n.srcs.push_back({n.n("n1"), 1000.0, 0});
    n.c("n1", "0", 100e-9);
    n.r("n1", "n2", 2200.0);
    n.c("n2", "0", 47e-9);
    n.r("n2", "n3", 4700.0);
    n.c("n3", "0", 10e-9);
    n.r("n3", "0", 100e3);
    n.outs.push_back({n.n("n3"), 0});
    n.outs.push_back({n.n("n1"), n.n("n3")});
    return d;
}

// A transformer: 10 mH primary, 40 mH secondary, k = 0.95, with winding
// resistances and a loaded, capacitively tuned secondary. reversed: the
// secondary's + end at ground, which must flip the sign.
Dut coupled(bool reversed) {
    Dut d;
    dk::Net& n = d.net;
    n.srcs.push_back({n.n("in"), 100.0, 0});
    n.r("in", "p", 5.0);
    n.r("s", "out", 20.0);
    n.r("out", "0", 1000.0);
    n.c("out", "0", 220e-9);
    dk::Net::Ind ind;
    ind.w = {{n.n("p"), 0}, reversed ? std::pair<int, int>{0, n.n("s")} : std::pair<int, int>{n.n("s"), 0}};
    ind.L = dk::Mat(2, 2);
    ind.L(0, 0) = 10e-3;
    ind.L(1, 1) = 40e-3;
    ind.L(0, 1) = ind.L(1, 0) = 0.95 * std::sqrt(10e-3 * 40e-3);
    n.ls.push_back(ind);
    n.outs.push_back({n.n("out"), 0});
    n.outs.push_back({n.n("p"), 0});
    return d;
}

// The product-style op-amp stage with its rail clamp, in the audio band.
Dut opAmpStage() {
    Dut d;
    q3test::opAmpStage(d.net, 100e-9, 220e-12, 4.7e-6);
    d.laws = {q3test::clampLaw(kRail[0])};
    d.devs = {q3test::device(q3test::kClamp, 0, kRail)};
    return d;
}

// The diode pair biased into conduction through 1 kohm (about 0.55 V across
// it, small-signal resistance near 100 ohm, ten times below the source's), a
// capacitor across it and an RC high-pass after it: the response depends on
// the operating point.
Dut biasedDiodes() {
    Dut d;
    dk::Net& n = d.net;
    n.srcs.push_back({n.n("in"), 1000.0, 0});
    n.c("in", "0", 1e-6);
    n.ports.push_back({n.n("in"), 0});
    n.c("in", "out", 100e-9);
    n.r("out", "0", 10e3);
    n.outs.push_back({n.n("out"), 0});
    n.outs.push_back({n.n("in"), 0});
    d.laws = {q3test::diodeLaw(kDiode[0], kDiode[1])};
    d.devs = {q3test::device(q3test::kDiodes, 0, kDiode)};
    d.dc = 1.0;
    return d;
}

// The two-port transconductor biased at 0.5 V on its input, its output
// loaded by 10 kohm || 10 nF: the AC path runs through the cross term of the
// device's Jacobian, which the runner and the AC analysis must both place.
Dut steeredStage() {
    Dut d;
    dk::Net& n = d.net;
    n.srcs.push_back({n.n("in"), 1000.0, 0});
    n.r("out", "0", 10e3);
    n.c("out", "0", 10e-9);
    n.c("in", "0", 1e-6);
    n.ports.push_back({n.n("out"), 0});
    n.ports.push_back({n.n("in"), 0});
    n.outs.push_back({n.n("out"), 0});
    n.outs.push_back({n.n("in"), 0});
    d.laws = {"1e-3*tanh({v1}/0.5)", q3test::diodeLaw(kDiode[0], kDiode[1])};
    dk::Dev dev = q3test::device(kSteered, 0, kDiode);
    dev.np = 2;
    d.devs = {dev};
    d.fn = steeredFn;
    d.dc = 0.5;
    return d;
}

// The engine's operating point: the runner fed the constant bias until its
// port voltages stop moving (at DC the capacitors' companions carry no
// current, so the settled trapezoidal solution is the DC solution). Its
// Newton tolerance goes down to rounding: at the default 10 uV a settled
// sample is accepted as it enters, up to 5 uV off the diode's operating point.
std::vector<double> operatingPoint(const Dut& d) {
    if (d.devs.empty()) return {};
    dk::Compiler comp;
    dk::Runner run;
    run.devs = d.devs;
    run.fn = d.fn;
    run.devGroup.assign(d.devs.size(), 0);
    run.tol = 1e-12;
    run.set(comp.compile(d.net, 48000.0));
    const double in[1] = {d.dc};
    std::vector<double> out(d.net.outs.size());
    std::vector<double> last(run.v.size(), 1e30);
    for (int k = 0; k < 480000; ++k) {
        run.step(in, out.data());
        bool still = true;
        for (std::size_t p = 0; p < last.size(); ++p) still = still && std::fabs(run.v[p] - last[p]) < 1e-13;
        if (still && k > 100) break;
        last = run.v;
    }
    return run.v;
}

TEST(NgspiceAc, EngineResponseMatchesNgspice) {
    if (!q3test::ngspiceAvailable()) GTEST_SKIP() << q3test::kNoNgspice;
    struct Case {
        const char* name;
        std::function<Dut()> make;
    };
    const Case cases[] = {
        {"RC ladder", rcLadder},
        {"coupled inductors", [] { return coupled(false); }},
        {"coupled inductors, secondary reversed", [] { return coupled(true); }},
        {"op-amp stage", opAmpStage},
        {"biased diode pair", biasedDiodes},
        {"two-port transconductor", steeredStage},
    };
    double worstDb = 0.0, worstDeg = 0.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Dut d = c.make();
        const std::vector<double> vop = operatingPoint(d);
        std::vector<std::vector<double>> jac;
        std::vector<std::pair<int, int>> blocks;
        for (const dk::Dev& dev : d.devs) {
            double i[4] = {}, J[16] = {};
            d.fn(dev, &vop[std::size_t(dev.port)], i, J);
            jac.emplace_back(J, J + dev.np * dev.np);
            blocks.emplace_back(dev.port, dev.np);
        }

        dk::SpiceJob job;
        job.title = c.name;
        job.laws = d.laws;
        dk::SpiceInput u;
        u.dc = d.dc;
        job.inputs = {u};
        job.op = !d.devs.empty();
        job.ac = {true, 20, 20.0, 20000.0};
        job.options = {"reltol=1e-12", "vntol=1e-15", "abstol=1e-18"};
        const q3test::SpiceResult res = q3test::runSpice(d.net, job);
        ASSERT_TRUE(res.ok) << res.error << "\n" << res.deck;

        // Both solve the same operating point, each to about 1e-12 V.
        for (std::size_t p = 0; p < vop.size(); ++p) {
            ASSERT_EQ(res.op.port(int(p)).size(), 1u);
            EXPECT_NEAR(res.op.port(int(p))[0].real(), vop[p], 1e-10) << "port " << p;
        }

        ASSERT_EQ(res.ac.scale.size(), 61u);  // 20 per decade over three decades, both ends
        for (std::size_t o = 0; o < d.net.outs.size(); ++o) {
            const auto& ng = res.ac.out(int(o));
            ASSERT_EQ(ng.size(), res.ac.scale.size());
            for (std::size_t k = 0; k < ng.size(); ++k) {
                const double f = res.ac.scale[k];
                const std::complex<double> h =
                    dk::acResponse(d.net, jac, blocks, f, 0, d.net.outs[o].a, d.net.outs[o].b);
                const std::complex<double> ratio = h / ng[k];
                const double db = 20.0 * std::log10(std::abs(ratio));
                const double deg = std::arg(ratio) * 180.0 / std::numbers::pi;
                worstDb = std::max(worstDb, std::fabs(db));
                worstDeg = std::max(worstDeg, std::fabs(deg));
                // The agreement figures; both sides solve the same
                // linear equations, so only the operating point and rounding differ.
                EXPECT_LT(std::fabs(db), 0.01) << "output " << o << " at " << f << " Hz";
                EXPECT_LT(std::fabs(deg), 0.1) << "output " << o << " at " << f << " Hz";
            }
        }
    }
    std::printf("[ measure  ] AC against %s: max %.3g dB, max %.3g degrees\n", q3test::ngspiceVersion().c_str(),
                worstDb, worstDeg);
}

}  // namespace
