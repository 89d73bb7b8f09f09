// The circuit engine on arbitrary small netlists: the bytes become a dk::Net of up to 8 nodes and a
// few elements of every kind, with values from zero, tiny and huge to negative, infinite and NaN;
// it is compiled, run for 300 samples of a bounded input, then recompiled with some resistors
// changed (the compiler's incremental path) and run for 100 more.
//
// Every netlist runs for crashes, undefined behaviour and hangs. Beyond that:
//   - A refused netlist (the compiler's result has no matrices) runs silent: every output exactly 0.
//   - The incremental recompilation refuses when a fresh compiler refuses the same netlist, but for
//     a nodal matrix singular to rounding (see below).
//   - A passive, well-scaled netlist that the compiler accepts gives finite outputs throughout.
//     Passive: positive resistors and source resistances, non-negative capacitors, inductance groups
//     whose matrix is symmetric positive definite, device laws whose current rises with the voltage
//     through zero (the diode pair with Is > 0 and nVt > 0, the rail clamp), no controlled source with
//     gain, input-driven current sources of bounded gain, and a normal sample rate. Well-scaled: every
//     value within the ranges below, so that no finite product of them overflows. Active elements
//     (a controlled source, a negative element, a law of falling current) may legitimately grow
//     without bound, and values at the ends of the double range may overflow on their own.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "dk/compiler.h"
#include "dk/runner.h"
#include "tests/support/laws.h"

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "fuzz check failed: %s %s\n", what, detail.c_str());
  std::abort();
}

struct Reader {
  const uint8_t* p;
  size_t n;
  size_t at = 0;
  uint8_t byte() { return at < n ? p[at++] : 0; }
  // One byte picks a value: the first entries are the edge cases, the rest a logarithmic sweep of
  // positive values from 1e-15 to about 1e13; 255 takes the next eight bytes as a raw double.
  double value() {
    static const double edge[] = {0.0, -0.0, 1e-300, 5e-324, 1e300, std::numeric_limits<double>::max(),
                                  -1.0, -1e3, -1e-6, NaN, Inf, -Inf, 1e-18, 1e18};
    constexpr int nEdge = sizeof edge / sizeof edge[0];
    const uint8_t b = byte();
    if (b < nEdge) return edge[b];
    if (b == 255) {
      uint64_t bits = 0;
      for (int k = 0; k < 8; ++k) bits |= uint64_t(byte()) << (8 * k);
      double v;
      std::memcpy(&v, &bits, sizeof v);
      return v;
    }
    return std::pow(10.0, -15.0 + (b - nEdge) / 8.5);
  }
};

bool within(double v, double lo, double hi) { return v >= lo && v <= hi; }

struct Decoded {
  dk::Net net;
  std::vector<dk::Dev> devs;
  std::vector<int> groups;
  std::vector<double> par;  // two values per device, owned here
  double rate = 48000.0;
  bool passive = true;
  bool tame = false;  // values drawn from the passive ranges only
};

void decode(Reader& r, Decoded& d) {
  dk::Net& net = d.net;
  const uint8_t head = r.byte();
  net.nodes = 1 + head % 8;
  const int nodes = net.nodes;
  auto node = [&] { return r.byte() % (nodes + 1); };
  auto note = [&](bool ok) { d.passive = d.passive && ok; };
  // With the high bit of the first byte every value comes from the passive, well-scaled ranges (a
  // byte spread logarithmically over each), so that the finiteness check meets many such circuits.
  const bool tame = d.tame = head & 0x80;
  auto val = [&](double lo, double hi) { return tame ? lo * std::pow(hi / lo, r.byte() / 255.0) : r.value(); };
  switch ((head >> 3) & 7) {
    case 5: d.rate = 96000.0; break;
    case 6: d.rate = 44100.0; break;
    case 7: d.rate = tame ? 48000.0 : r.value(); note(within(d.rate, 8000.0, 768000.0)); break;
    default: break;
  }
  const uint8_t c1 = r.byte(), c2 = r.byte();
  const int nr = c1 % 6, nc = (c1 / 6) % 5, nl = (c1 / 30) % 3;
  const int ns = c2 % 3, np = (c2 / 3) % 4, no = 1 + (c2 / 12) % 3, nv = (c2 / 36) % 3;
  const int ni = r.byte() % 3;

  for (int k = 0; k < nr; ++k) {
    const int a = node(), b = node();
    const double v = val(1e-3, 1e9);
    net.rs.push_back({a, b, v});
    note(within(v, 1e-3, 1e9));
  }
  for (int k = 0; k < nc; ++k) {
    const int a = node(), b = node();
    const double v = val(1e-15, 1.0);
    net.cs.push_back({a, b, v});
    note(v == 0.0 || within(v, 1e-15, 1.0));
  }
  for (int k = 0; k < nl; ++k) {
    dk::Net::Ind g;
    const int w = 1 + r.byte() % 2;
    for (int j = 0; j < w; ++j) g.w.emplace_back(node(), node());
    // Now and then a matrix that does not fit its windings.
    const int size = r.byte() % 16 == 0 ? w + 1 : w;
    g.L = dk::Mat(size, size);
    for (int i = 0; i < size; ++i) g.L(i, i) = val(1e-9, 1e3);
    if (size == 2) {
      // The mutual inductance as a coupling factor of the two selves, or raw.
      const uint8_t kb = r.byte();
      const double m = kb < 200 || tame ? (kb - 100) / 100.5 * std::sqrt(std::fabs(g.L(0, 0) * g.L(1, 1))) : r.value();
      g.L(0, 1) = m;
      g.L(1, 0) = kb % 7 == 0 && !tame ? r.value() : m;
    }
    bool spd = size == w;
    for (int i = 0; i < size; ++i) spd = spd && within(g.L(i, i), 1e-9, 1e3);
    if (spd && size == 2)
      spd = g.L(0, 1) == g.L(1, 0) &&
            g.L(0, 0) * g.L(1, 1) - g.L(0, 1) * g.L(1, 0) > 1e-6 * g.L(0, 0) * g.L(1, 1);
    note(spd);
    net.ls.push_back(g);
  }
  for (int k = 0; k < ns; ++k) {
    const int a = node();
    const double v = val(1e-3, 1e9);
    net.srcs.push_back({a, v, r.byte() % 2});
    note(within(v, 1e-3, 1e9));
  }
  for (int k = 0; k < np; ++k) net.ports.push_back({node(), node()});
  for (int k = 0; k < no; ++k) net.outs.push_back({node(), node()});
  for (int k = 0; k < nv; ++k) {
    const int a = node(), b = node(), c = node(), e = node();
    const double g = tame ? 0.0 : r.value();
    net.vcs.push_back({a, b, c, e, g});
    note(g == 0.0);
  }
  for (int k = 0; k < ni; ++k) {
    const int a = node(), b = node();
    const double g = tame ? (r.byte() - 127.5) * 7.8 : r.value();
    net.iss.push_back({a, b, r.byte() % 2, g});
    note(std::fabs(g) <= 1e3);
  }

  // One device per port: the diode pair or the rail clamp of the test laws. Now and then a device on
  // a port the system does not have (the runner leaves it out), and a group of its own.
  d.par.assign(2 * net.ports.size(), 0.0);
  for (int k = 0; k < np; ++k) {
    const uint8_t kb = r.byte();
    const int kind = kb % 2 ? q3test::kDiodes : q3test::kClamp;
    const int port = kb % 23 == 22 ? np + kb % 3 - 1 : k;
    double* par = &d.par[2 * std::size_t(k)];
    par[0] = kind == q3test::kDiodes ? val(1e-18, 1e-3) : val(1e-3, 1e3);
    par[1] = val(1e-3, 1.0);
    if (kind == q3test::kDiodes)
      note(within(par[0], 1e-18, 1e-3) && within(par[1], 1e-3, 1.0));
    else
      note(within(std::fabs(par[0]), 0.0, 1e3));
    d.devs.push_back(q3test::device(kind, port, par));
    d.groups.push_back(static_cast<int>(kb >> 5) - 1);
  }
}

// Runs steps samples; checks silence when refused and finiteness when passive.
void run(dk::Runner& runner, bool refused, bool passive, Reader& r, int steps, const char* phase) {
  std::vector<double> in(std::size_t(runner.sys().nu) + 1, 0.0), out(std::size_t(runner.sys().no) + 1, 0.0);
  const uint8_t shape = r.byte();
  const double amp = (shape & 0x7f) / 127.0, period = 2 + r.byte();
  for (int t = 0; t < steps; ++t) {
    for (std::size_t k = 0; k < in.size(); ++k)
      in[k] = shape & 0x80 ? (((t + int(k)) / int(period / 2 + 1)) % 2 ? amp : -amp)
                           : amp * std::sin(6.283185307179586 * (t + double(k)) / period);
    runner.step(in.data(), out.data());
    for (int k = 0; k < runner.sys().no; ++k) {
      const double y = out[std::size_t(k)];
      const std::string where = std::string(phase) + " sample " + std::to_string(t) + " output " +
                                std::to_string(k) + " = " + std::to_string(y);
      if (refused && y != 0.0) fail("a refused netlist made a sound", where);
      if (passive && !std::isfinite(y)) fail("a passive netlist gave a non-finite output", where);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r{data, size};
  Decoded d;
  decode(r, d);

  dk::Compiler compiler;
  dk::Runner runner;
  runner.devs = d.devs;
  runner.fn = q3test::lawFn;
  runner.devGroup = d.groups;
  runner.set(compiler.compile(d.net, d.rate));
  // Q3_FUZZ_VERBOSE=1: what an input decodes to, for writing seeds.
  if (std::getenv("Q3_FUZZ_VERBOSE"))
    std::fprintf(stderr, "nodes %d R %zu C %zu L %zu src %zu ports %zu outs %zu vccs %zu isrc %zu rate %g: %s, %s\n",
                 d.net.nodes, d.net.rs.size(), d.net.cs.size(), d.net.ls.size(), d.net.srcs.size(),
                 d.net.ports.size(), d.net.outs.size(), d.net.vcs.size(), d.net.iss.size(), d.rate,
                 d.passive ? "passive" : "active or extreme", runner.tables().blank() ? "refused" : "compiled");
  run(runner, runner.tables().blank(), d.passive, r, 300, "first run");
  if (std::getenv("Q3_FUZZ_VERBOSE")) {
    for (const auto& x : d.net.rs) std::fprintf(stderr, "R %d %d %g\n", x.a, x.b, x.v);
    for (const auto& x : d.net.cs) std::fprintf(stderr, "C %d %d %g\n", x.a, x.b, x.v);
    for (const auto& x : d.net.srcs) std::fprintf(stderr, "src %d %g %d\n", x.node, x.r, x.in);
    for (const auto& x : d.net.vcs) std::fprintf(stderr, "vccs %d %d %d %d %g\n", x.a, x.b, x.c, x.d, x.g);
    for (const auto& x : d.net.iss) std::fprintf(stderr, "isrc %d %d %d %g\n", x.a, x.b, x.in, x.g);
  }

  // Some resistors change (the incremental path when the compiler allows it); a fresh compiler
  // must agree on whether the changed netlist compiles.
  dk::Net changed = d.net;
  bool passive = d.passive;
  const int nchg = r.byte() % 4;
  for (int k = 0; k < nchg && !changed.rs.empty(); ++k) {
    auto& res = changed.rs[r.byte() % changed.rs.size()];
    const double before = res.v;
    res.v = d.tame ? 1e-3 * std::pow(1e12, r.byte() / 255.0) : r.value();
    if (std::getenv("Q3_FUZZ_VERBOSE")) std::fprintf(stderr, "resistor %g -> %g\n", before, res.v);
    passive = passive && within(res.v, 1e-3, 1e9);
  }
  dk::Sys sys;
  compiler.compileInto(changed, d.rate, sys);
  runner.set(std::move(sys));
  dk::Compiler fresh;
  dk::Runner reference;
  reference.set(fresh.compile(changed, d.rate));
  // Both full paths decide alike. The incremental path tests no pivots of the nodal matrix, so one
  // that is singular but for rounding (a floating pair of nodes whose elimination leaves 1e-25
  // instead of 0, above the absolute pivot floor) may pass where the fresh inversion happens to hit
  // an exact 0; that is accepted only when the kept inverse or the incremental result shows the
  // near-singularity (no circuit with the 1e-12 S floor on every node comes near 1e15 ohms).
  if (runner.tables().blank() != reference.tables().blank()) {
    double zmax = 0.0;
    for (double z : compiler.zi.data) zmax = std::fmax(zmax, std::fabs(z));
    for (auto m : {&dk::Sys::A, &dk::Sys::C, &dk::Sys::D, &dk::Sys::F, &dk::Sys::G, &dk::Sys::K})
      for (double z : (runner.sys().*m).data) zmax = std::fmax(zmax, std::fabs(z));
    // The near-singularity is relative to the largest conductance: a floating pair of nodes joined
    // by 1 mOhm (900 S) over the 1e-12 S floor leaves a pivot 15 decades under its neighbours,
    // which the fresh inversion refuses while the kept inverse reads 9e12 ohms.
    double ymax = 0.0;
    for (const auto& x : changed.rs) ymax = std::fmax(ymax, 1.0 / std::fabs(x.v));
    if (runner.tables().blank() || !(zmax > 1e15 || zmax * ymax > 1e14))
      fail("the incremental and a fresh compilation disagree on refusing",
           "incremental refused: " + std::to_string(runner.tables().blank()) + ", largest |zi| " + std::to_string(zmax));
  }
  run(runner, runner.tables().blank(), passive, r, 100, "after the change");
  return 0;
}
