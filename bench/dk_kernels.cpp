// links: dk
// The runner's per-sample operator pass: one panel (the amplifier's shape: 64 rows, 43 columns)
// times a vector, for each kernel the processor offers; and the machine's own rate of separate
// multiplies and adds from registers, the ceiling the pass is measured against.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>

#if defined(__x86_64__)
#include <immintrin.h>
#endif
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

// Arg: the panel's distance from a cache-line boundary, in doubles (the runner keeps it at 0).
void BM_PanelApply(benchmark::State& state, const char* kernel) {
    const dk::PanelKernels* k = dk::panelKernels(kernel);
    if (!k) {
        state.SkipWithError("not on this processor");
        return;
    }
    Panel p;
    const int off = int(state.range(0));
    std::vector<double> buf(p.m.size() + 16);
    double* base = buf.data() + ((64 - (reinterpret_cast<std::uintptr_t>(buf.data()) % 64)) % 64) / 8 + off;
    std::copy(p.m.begin(), p.m.end(), base);
    for (auto _ : state) {
        k->apply(base, kRows, kCols, p.x0.data(), p.y0.data());
        benchmark::DoNotOptimize(p.y0.data());
        benchmark::ClobberMemory();
    }
    state.counters["mul_add"] = benchmark::Counter(double(kRows) * kCols, benchmark::Counter::kIsIterationInvariantRate);
}

#if defined(__x86_64__)
// Sixteen independent chains of y = y * m + a (a multiply and an add, not fused, as the panel
// pass does), eight doubles wide, nothing read from memory: multiply-adds per second in the
// counter "mul_add".
__attribute__((target("avx512f"))) void BM_MulAddPeak(benchmark::State& state) {
    if (!__builtin_cpu_supports("avx512f")) {
        state.SkipWithError("not on this processor");
        return;
    }
    constexpr int kChains = 16, kRounds = 1000;
    __m512d y[kChains];
    for (int c = 0; c < kChains; ++c) y[c] = _mm512_set1_pd(1.0 + c * 1e-3);
    const __m512d m = _mm512_set1_pd(0.999999), a = _mm512_set1_pd(1e-6);
    for (auto _ : state) {
        for (int k = 0; k < kRounds; ++k)
            for (int c = 0; c < kChains; ++c) y[c] = _mm512_add_pd(_mm512_mul_pd(y[c], m), a);
        for (int c = 0; c < kChains; ++c) benchmark::DoNotOptimize(y[c]);
    }
    state.counters["mul_add"] = benchmark::Counter(double(kRounds) * kChains * 8, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_MulAddPeak);
#endif

BENCHMARK_CAPTURE(BM_PanelApply, portable, "portable")->Arg(0);
BENCHMARK_CAPTURE(BM_PanelApply, avx2, "avx2")->Arg(0)->Arg(2);
BENCHMARK_CAPTURE(BM_PanelApply, avx512, "avx512")->Arg(0)->Arg(2)->Arg(1);

}  // namespace
