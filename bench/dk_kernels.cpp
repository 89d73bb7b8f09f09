// links: dk
// The runner's per-sample operator pass: one panel (the amplifier's shape: 64 rows, 43 columns)
// times a vector, for each kernel the processor offers.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "dk/kernels.h"

namespace {

constexpr int kRows = 64;
constexpr int kCols = 43;

struct Panel {
    std::vector<double> m, x0, y0;
    Panel() : m(std::size_t(kRows) * kCols), x0(kCols), y0(kRows) {
        std::mt19937 g(7);
        std::uniform_real_distribution<double> d(-1.0, 1.0);
        for (double& v : m) v = d(g);
        for (double& v : x0) v = d(g);
    }
};

void BM_PanelApply(benchmark::State& state, const char* kernel) {
    const dk::PanelKernels* k = dk::panelKernels(kernel);
    if (!k) {
        state.SkipWithError("not on this processor");
        return;
    }
    Panel p;
    for (auto _ : state) {
        k->apply(p.m.data(), kRows, kCols, p.x0.data(), p.y0.data());
        benchmark::DoNotOptimize(p.y0.data());
        benchmark::ClobberMemory();
    }
}

BENCHMARK_CAPTURE(BM_PanelApply, portable, "portable");
BENCHMARK_CAPTURE(BM_PanelApply, avx2, "avx2");
BENCHMARK_CAPTURE(BM_PanelApply, avx512, "avx512");

}  // namespace
