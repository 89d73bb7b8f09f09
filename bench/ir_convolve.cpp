// links: q3amp_lib
// The cabinet convolver on a one-second response at 48 kHz: one second of audio per iteration,
// in one call and in host-sized calls. items/s is samples per second; x_realtime the multiple of
// real time for one channel.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "cli/ir.h"

namespace {

constexpr int kRate = 48000;

std::vector<float> noise(std::size_t n, std::uint32_t seed, double decaySamples) {
  std::vector<float> v(n);
  for (std::size_t k = 0; k < n; ++k) {
    seed = seed * 1664525u + 1013904223u;
    const double u = double(seed >> 8) / double(1u << 23) - 1.0;
    v[k] = float(decaySamples > 0.0 ? u * std::exp(-double(k) / decaySamples) : 0.3 * u);
  }
  return v;
}

// Arg: samples per process call.
void BM_Convolve1sIr(benchmark::State& state) {
  const int call = int(state.range(0));
  q3amp::Convolver c(noise(kRate, 7, 0.1 * kRate));
  const std::vector<float> in = noise(kRate, 11, 0.0);
  std::vector<float> out(in.size());
  for (auto _ : state) {
    for (int at = 0; at < kRate; at += call)
      c.process(in.data() + at, out.data() + at, std::min(call, kRate - at));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kRate);
  state.counters["x_realtime"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Convolve1sIr)->Arg(kRate)->Arg(256)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
