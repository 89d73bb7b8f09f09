// links: q3model
// The amplifier's cost: process per host sample (steady and while a knob
// glides), init from cold, the copy of a ready amplifier, one Core::apply.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "model/amp.h"

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace {

// Circuit code runs with flush-to-zero and denormals-are-zero on, as on the
// plug-in's audio thread and worker.
void fastFloats() {
#if defined(__SSE__)
    _mm_setcsr(_mm_getcsr() | 0x8040);
#endif
}

constexpr int kBlock = 64;

q3::Amp readyAmp(double rate, int os) {
    q3::Amp a;
    a.init(rate, os, q3::Parts(), q3::Setting());
    return a;
}

// A bass line at a moderate level: the devices stay near their linear region,
// as most of the time in use.
std::vector<float> signal(double rate) {
    std::vector<float> x(static_cast<std::size_t>(rate));  // one second
    for (std::size_t k = 0; k < x.size(); ++k)
        x[k] = float(0.3 * std::sin(2.0 * std::numbers::pi * 82.4 * double(k) / rate) +
                     0.1 * std::sin(2.0 * std::numbers::pi * 247.0 * double(k) / rate));
    return x;
}

// Args: host rate, oversampling factor, glide (0 steady, 1 a knob always moving).
void BM_Process(benchmark::State& state) {
    fastFloats();
    const double rate = double(state.range(0));
    const int os = int(state.range(1));
    const bool glide = state.range(2) != 0;
    q3::Amp a = readyAmp(rate, os);
    const std::vector<float> src = signal(rate);
    std::vector<float> buf(kBlock);
    std::size_t pos = 0;
    long samples = 0;
    for (auto _ : state) {
        if (glide && a.core.setting.bass == a.target.bass) a.target.bass = a.target.bass > 0.5 ? 0.1 : 0.9;
        if (pos + kBlock > src.size()) pos = 0;
        std::copy(src.begin() + long(pos), src.begin() + long(pos + kBlock), buf.begin());
        pos += kBlock;
        a.process(buf.data(), kBlock);
        benchmark::DoNotOptimize(buf.data());
        samples += kBlock;
    }
    state.SetItemsProcessed(samples);
    // Seconds of audio per second of processing on one core.
    state.counters["x_realtime"] = benchmark::Counter(double(samples) / rate, benchmark::Counter::kIsRate);
    state.counters["ns_per_sample"] =
        benchmark::Counter(double(samples), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Process)
    ->ArgsProduct({{44100, 48000, 96000}, {2, 4}, {0, 1}})
    ->ArgNames({"rate", "os", "glide"})
    ->Unit(benchmark::kMicrosecond);

void BM_InitCold(benchmark::State& state) {
    fastFloats();
    for (auto _ : state) {
        q3::Amp a;
        a.init(48000.0, int(state.range(0)), q3::Parts(), q3::Setting());
        benchmark::DoNotOptimize(a.ready);
    }
}
BENCHMARK(BM_InitCold)->Arg(2)->Arg(4)->ArgName("os")->Unit(benchmark::kMillisecond);

void BM_CopyReady(benchmark::State& state) {
    fastFloats();
    const q3::Amp a = readyAmp(48000.0, 2);
    for (auto _ : state) {
        q3::Amp b(a);
        benchmark::DoNotOptimize(b.ready);
    }
}
BENCHMARK(BM_CopyReady)->Unit(benchmark::kMicrosecond);

// One glide step's worth of work: two resistors of one pot change.
void BM_CoreApply(benchmark::State& state) {
    fastFloats();
    q3::Core core;
    core.init(96000.0, q3::Parts(), q3::Setting());
    q3::Setting s = core.setting;
    int k = 0;
    for (auto _ : state) {
        s.bass = 0.3 + 0.001 * (k++ % 100);
        core.apply(s);
        benchmark::DoNotOptimize(core.runner.sys().nx);
    }
}
BENCHMARK(BM_CoreApply)->Unit(benchmark::kMicrosecond);

// One glide step of the bass knob on a prepared core at 96 kHz, as Amp::glideStep makes it: the
// knob moves by a small step every apply, back and forth over a short span. The mean covers the
// compiler's periodic full compilations in the proportion a long glide meets them.
void BM_GlideApply(benchmark::State& state) {
    fastFloats();
    q3::Core core;
    q3::Setting s;
    s.bass = 0.3;
    core.init(96000.0, q3::Parts(), s);
    core.prepare();
    int k = 0;
    for (auto _ : state) {
        const int t = k++ % 200;
        s.bass = 0.3 + 0.002 * (t < 100 ? t : 200 - t);
        core.apply(s);
        benchmark::DoNotOptimize(core.runner.sys().nx);
    }
    state.counters["nodes"] = core.net.nodes;
    state.counters["resistors"] = double(core.net.rs.size());
}
BENCHMARK(BM_GlideApply)->Unit(benchmark::kMicrosecond);

}  // namespace
