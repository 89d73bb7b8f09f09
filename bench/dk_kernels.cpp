// links: dk
// The runner's per-sample operator pass: one panel (the amplifier's shape: 64 rows, 43 columns)
// times a vector, and times two vectors in one pass, for each kernel the processor offers.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "dk/kernels.h"

namespace {

constexpr int kRows = 64;
constexpr int kCols = 43;

struct Panel {
    std::vector<double> m, x0, x1, y0, y1;
    Panel() : m(std::size_t(kRows) * kCols), x0(kCols), x1(kCols), y0(kRows), y1(kRows) {
        std::mt19937 g(7);
        std::uniform_real_distribution<double> d(-1.0, 1.0);
        for (double& v : m) v = d(g);
        for (double& v : x0) v = d(g);
        for (double& v : x1) v = d(g);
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

// Args: 1, two single passes; 2, one pass for both vectors.
void BM_PanelPair(benchmark::State& state, const char* kernel) {
    const dk::PanelKernels* k = dk::panelKernels(kernel);
    if (!k) {
        state.SkipWithError("not on this processor");
        return;
    }
    Panel p;
    const bool fused = state.range(0) == 2;
    for (auto _ : state) {
        if (fused) {
            k->apply2(p.m.data(), kRows, kCols, p.x0.data(), p.x1.data(), p.y0.data(), p.y1.data());
        } else {
            k->apply(p.m.data(), kRows, kCols, p.x0.data(), p.y0.data());
            k->apply(p.m.data(), kRows, kCols, p.x1.data(), p.y1.data());
        }
        benchmark::DoNotOptimize(p.y0.data());
        benchmark::DoNotOptimize(p.y1.data());
        benchmark::ClobberMemory();
    }
}

BENCHMARK_CAPTURE(BM_PanelPair, avx2, "avx2")->Arg(1)->Arg(2);
BENCHMARK_CAPTURE(BM_PanelPair, avx512, "avx512")->Arg(1)->Arg(2);
BENCHMARK_CAPTURE(BM_PanelApply, portable, "portable");
BENCHMARK_CAPTURE(BM_PanelApply, avx2, "avx2");
BENCHMARK_CAPTURE(BM_PanelApply, avx512, "avx512");

}  // namespace
