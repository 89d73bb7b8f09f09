// links: dk
// The engine on a circuit of the amplifier's size (89 nodes, 42 states, 18
// one-port devices in 4 groups): one runner step, and compilation through the
// full and the incremental path.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "dk/compiler.h"
#include "dk/runner.h"
#include "tests/dk/synth.h"

namespace {

dk::Runner makeRunner(const dk::synth::Circuit& c, double fs) {
    dk::Runner r;
    r.devs = c.devs;
    r.fn = dk::synth::devFn;
    r.devGroup = c.group;
    dk::Compiler comp;
    r.set(comp.compile(c.net, fs));
    r.stepLim = 8.0;
    return r;
}

// Arg: input amplitude in mV. 20 mV keeps every stage linear (the clamps
// carry no current); 400 mV drives the later stages into their rails.
void BM_RunnerStep(benchmark::State& st) {
    const auto c = dk::synth::build();
    dk::Runner r = makeRunner(c, 96000);
    std::vector<double> out(static_cast<std::size_t>(r.sys().no));
    const double amp = 1e-3 * double(st.range(0));
    const double w = 2 * 3.141592653589793 * 110.0 / 96000;
    long t = 0;
    for (auto _ : st) {
        const double u = amp * std::sin(w * double(t++));
        r.step(&u, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    st.SetItemsProcessed(st.iterations());
    st.counters["nx"] = r.sys().nx;
    st.counters["ni"] = r.sys().ni;
}
BENCHMARK(BM_RunnerStep)->Arg(20)->Arg(400);

void BM_CompileFull(benchmark::State& st) {
    const auto c = dk::synth::build();
    for (auto _ : st) {
        dk::Compiler comp;
        benchmark::DoNotOptimize(comp.compile(c.net, 96000));
    }
}
BENCHMARK(BM_CompileFull)->Unit(benchmark::kMicrosecond);

// Arg: number of changed resistors per compilation.
void BM_CompileIncremental(benchmark::State& st) {
    auto c = dk::synth::build();
    dk::Compiler comp;
    comp.compile(c.net, 96000);
    const int changes = int(st.range(0));
    int k = 0;
    for (auto _ : st) {
        ++k;
        for (int j = 0; j < changes; ++j) c.net.rs[std::size_t(5 * j + 1)].v *= (k % 2 ? 1.01 : 1 / 1.01);
        comp.nupd = 0;  // stay on the incremental path
        benchmark::DoNotOptimize(comp.compile(c.net, 96000));
    }
    if (comp.nupd != 1) st.SkipWithError("not incremental");
}
BENCHMARK(BM_CompileIncremental)->Arg(1)->Arg(12)->Unit(benchmark::kMicrosecond);

}  // namespace
