// links: q3shell clap_testhost
// The shell's cost as a host sees it: process per 256-sample block at 48 kHz (mono, stereo with
// identical channels, stereo with different channels; 2x and 4x oversampling), and activation
// from cold (a build) and from the process-wide prototype cache (a copy). The shell's units are
// linked in; instances are made through their clap_entry, exactly as a host makes them.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "host/testhost.h"

extern "C" const clap_plugin_entry_t clap_entry;

namespace {

constexpr double RATE = 48000;
constexpr uint32_t BLOCK = 256;

struct Session {
  std::unique_ptr<testhost::Module> module;
  testhost::Host host;
  std::unique_ptr<testhost::Instance> inst;

  Session() {
    std::string error;
    module = testhost::Module::adopt(&clap_entry, "bench", error);
    inst = testhost::Instance::create(*module, host);
  }
  const clap_plugin_t* plugin() const { return inst->plugin(); }
  void set(clap_id id, double v) {
    testhost::InputEvents in;
    in.paramValue(id, v);
    inst->ext<clap_plugin_params_t>(CLAP_EXT_PARAMS)->flush(plugin(), in.list(), nullptr);
  }
};

// Channels: 0 mono, 1 stereo with identical channels, 2 stereo with different channels.
void BM_Process(benchmark::State& state) {
  const int channels = int(state.range(0));
  const int factor = int(state.range(1));
  Session s;
  s.set(19, 1);
  s.set(16, factor == 4 ? 1 : 0);
  s.plugin()->activate(s.plugin(), RATE, 1, BLOCK);
  s.plugin()->start_processing(s.plugin());
  const uint32_t n = channels ? 2 : 1;
  testhost::AudioPort in(n, BLOCK), out(n, BLOCK);
  clap_process_t proc{};
  proc.frames_count = BLOCK;
  proc.audio_inputs = &in.buffer;
  proc.audio_outputs = &out.buffer;
  proc.audio_inputs_count = proc.audio_outputs_count = 1;
  // A bass line's 110 Hz at -1 dBFS, 48 blocks that repeat seamlessly (110 Hz * 0.256 s).
  std::vector<std::vector<float>> tone(48, std::vector<float>(BLOCK));
  for (size_t b = 0; b < tone.size(); ++b)
    for (uint32_t k = 0; k < BLOCK; ++k) tone[b][k] = float(0.9 * std::sin(2 * std::numbers::pi * 110.0 * double(b * BLOCK + k) / RATE));
  size_t b = 0;
  auto fill = [&] {
    const std::vector<float>& x = tone[b++ % tone.size()];
    in.f32[0] = x;
    if (n == 2) {
      in.f32[1] = x;
      if (channels == 2)
        for (float& v : in.f32[1]) v *= 0.5f;
    }
  };
  for (int k = 0; k < 50; ++k) {  // past the reset and the second channel's first copy
    fill();
    s.plugin()->process(s.plugin(), &proc);
  }
  for (auto _ : state) {
    fill();
    s.plugin()->process(s.plugin(), &proc);
    benchmark::ClobberMemory();
  }
  state.counters["x_realtime"] = benchmark::Counter(BLOCK / RATE, benchmark::Counter::kIsIterationInvariantRate);
  s.plugin()->deactivate(s.plugin());
}
BENCHMARK(BM_Process)->ArgsProduct({{0, 1, 2}, {2, 4}})->ArgNames({"chan", "os"})->Unit(benchmark::kMicrosecond);

// Activation at a rate no instance has used: the prototype is built.
void BM_ActivateCold(benchmark::State& state) {
  Session s;
  double rate = 40000.0;
  for (auto _ : state) {
    rate += 1.0;  // a new key of the cache every time
    s.plugin()->activate(s.plugin(), rate, 1, BLOCK);
    state.PauseTiming();
    s.plugin()->deactivate(s.plugin());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ActivateCold)->Unit(benchmark::kMillisecond);

// Activation at a known rate: three copies of the cached prototype.
void BM_ActivateCached(benchmark::State& state) {
  Session s;
  s.plugin()->activate(s.plugin(), RATE, 1, BLOCK);
  s.plugin()->deactivate(s.plugin());
  for (auto _ : state) {
    s.plugin()->activate(s.plugin(), RATE, 1, BLOCK);
    state.PauseTiming();
    s.plugin()->deactivate(s.plugin());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ActivateCached)->Unit(benchmark::kMicrosecond);

}  // namespace
