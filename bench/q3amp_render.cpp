// links: q3amp_lib
// q3amp's render loop: a mono 48 kHz recording through the plug-in at 2x and 4x oversampling,
// with and without a one-second cabinet response, reported as multiples of real time (activation
// included, as a user of the program waits for it too). The module comes from Q3_PLUGIN; the
// recording is 2 s long, or a full minute rendered once with Q3_BENCH_FULL=1.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "cli/ir.h"
#include "cli/render.h"
#include "cli/session.h"

namespace {

constexpr double kRate = 48000.0;

bool fullLength() { return std::getenv("Q3_BENCH_FULL") != nullptr; }

// A bass line of plucked notes, two per second, so the amplifier works as it does on a recording.
std::vector<float> bassTrack(double seconds) {
  std::vector<float> v(static_cast<size_t>(seconds * kRate));
  const double notes[] = {41.2, 55.0, 61.7, 73.4};
  for (size_t k = 0; k < v.size(); ++k) {
    const double t = double(k) / kRate;
    const int n = static_cast<int>(t * 2.0);
    const double since = t - n * 0.5, f = notes[n % 4];
    double x = 0.0;
    for (int h = 1; h <= 4; ++h) x += std::sin(2.0 * std::numbers::pi * f * h * since) * std::exp(-since * (3.0 + h)) / h;
    v[k] = static_cast<float>(0.5 * x);
  }
  return v;
}

// A cabinet-like response: noise under an exponential decay.
q3amp::Ir decayingNoise(double seconds) {
  q3amp::Ir ir;
  ir.rate = kRate;
  std::vector<float> taps(static_cast<size_t>(seconds * kRate));
  uint32_t seed = 12345;
  for (size_t j = 0; j < taps.size(); ++j) {
    seed = seed * 1664525u + 1013904223u;
    const double u = double(seed >> 8) / double(1u << 23) - 1.0;
    taps[j] = static_cast<float>(u * std::exp(-double(j) / (0.08 * kRate)));
  }
  ir.taps.push_back(std::move(taps));
  return ir;
}

// Args: oversampling factor (2 or 4), cabinet (0 or 1).
void BM_RenderFile(benchmark::State& state) {
  const char* module = std::getenv("Q3_PLUGIN");
  if (!module || !*module) {
    state.SkipWithError("set Q3_PLUGIN to the plug-in module, e.g. build/release/lib/clap/corvane-q500iii.clap");
    return;
  }
  std::unique_ptr<q3amp::Plugin> plugin;
  q3amp::Status s = q3amp::openPlugin(module, plugin);
  if (s.ok()) s = q3amp::applySettings(*plugin, "", {}, state.range(0) == 4 ? "4x" : "2x");
  if (!s.ok()) {
    state.SkipWithError(s.message.c_str());
    return;
  }
  const double seconds = fullLength() ? 60.0 : 2.0;
  const std::vector<float> track = bassTrack(seconds);
  const q3amp::Ir ir = decayingNoise(1.0);
  q3amp::RenderOptions options;
  options.ir = state.range(1) ? &ir : nullptr;

  double audio = 0.0, wall = 0.0;
  for (auto _ : state) {
    size_t pos = 0;
    q3amp::Source source;
    source.name = "bass track";
    source.rate = kRate;
    source.channels = 1;
    source.frames = static_cast<int64_t>(track.size());
    source.read = [&](float* buf, int64_t n) {
      const size_t m = std::min(static_cast<size_t>(n), track.size() - pos);
      std::copy(track.begin() + long(pos), track.begin() + long(pos + m), buf);
      pos += m;
      return static_cast<int64_t>(m);
    };
    double sum = 0.0;
    const q3amp::Sink sink = [&](const float* buf, int64_t n, std::string&) {
      for (int64_t k = 0; k < n; ++k) sum += buf[k];
      return true;
    };
    const auto t0 = std::chrono::steady_clock::now();
    const q3amp::Status r = q3amp::render(*plugin, source, sink, options);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r.ok()) {
      state.SkipWithError(r.message.c_str());
      return;
    }
    benchmark::DoNotOptimize(sum);
    state.SetIterationTime(took);
    audio += seconds;
    wall += took;
  }
  state.counters["x_real_time"] = wall > 0.0 ? audio / wall : 0.0;
  state.counters["audio_s"] = seconds;
}

const bool registered = [] {
  auto* b = benchmark::RegisterBenchmark("BM_RenderFile", BM_RenderFile)
                ->ArgNames({"os", "ir"})
                ->Args({2, 0})
                ->Args({2, 1})
                ->Args({4, 0})
                ->Args({4, 1})
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
  if (fullLength()) b->Iterations(1);
  return true;
}();

}  // namespace
