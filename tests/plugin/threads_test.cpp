// The audio thread and the main thread at work on one instance at the same time: the editor queue
// hands every edit over in order, parameter values stay whole and in range while both threads
// write them, and a busy session (rebuilds, state loads, curves, re-activation) keeps the sound
// going. Run under ThreadSanitizer, these also show that the hand-overs are free of races.
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "plugin/q3plugin.h"
#include "tests/plugin/fixture.h"

extern "C" const clap_plugin_entry_t clap_entry;

namespace {

class Threads : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    module = testhost::Module::adopt(&clap_entry, "linked shell", error);
    ASSERT_TRUE(module) << error;
    inst = testhost::Instance::create(*module, host);
    ASSERT_TRUE(inst);
    plugin = inst->plugin();
    params = inst->ext<clap_plugin_params_t>(CLAP_EXT_PARAMS);
    state = inst->ext<clap_plugin_state_t>(CLAP_EXT_STATE);
    ASSERT_TRUE(params && state);
    ASSERT_TRUE(plugin->activate(plugin, 48000, 1, 64));
    ASSERT_TRUE(plugin->start_processing(plugin));
  }
  void TearDown() override {
    if (plugin) {
      plugin->stop_processing(plugin);
      plugin->deactivate(plugin);
    }
  }

  testhost::Host host;
  std::unique_ptr<testhost::Module> module;
  std::unique_ptr<testhost::Instance> inst;
  const clap_plugin_t* plugin = nullptr;
  const clap_plugin_params_t* params = nullptr;
  const clap_plugin_state_t* state = nullptr;
};

TEST_F(Threads, EditorEditsReachTheHostInOrderWhileAudioRuns) {
  constexpr int N = 2000;
  Plugin& p = *static_cast<Plugin*>(plugin->plugin_data);
  std::atomic<bool> audioStopped{false};
  std::thread editor([&] {
    // The producer waits for room, so the queue never folds and every edit must arrive; it gives
    // up only when the audio side has stopped draining.
    for (int i = 0; i < N && !audioStopped;) {
      {
        std::lock_guard<std::mutex> lock(p.guiEvM);
        if (p.guiEv.size() < q3edit::EditQueue::CAPACITY) {
          p.guiEv.push({i % 20, static_cast<double>(i), 0});
          ++i;
        }
      }
      std::this_thread::yield();
    }
  });
  std::vector<double> received;
  testhost::AudioPort in(2, 64), out(2, 64);
  testhost::OutputEvents events;
  clap_process_t proc{};
  proc.frames_count = 64;
  proc.audio_inputs = &in.buffer;
  proc.audio_outputs = &out.buffer;
  proc.audio_inputs_count = proc.audio_outputs_count = 1;
  proc.out_events = events.list();
  // The audio thread's blocks, until every edit has arrived (a minute at most: a loaded machine
  // may leave the producer unscheduled for long stretches).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int block = 0; events.size() < N && std::chrono::steady_clock::now() < until; ++block) {
    // Failing here must still reach the join below.
    if (plugin->process(plugin, &proc) != CLAP_PROCESS_CONTINUE) {
      ADD_FAILURE() << "process failed in block " << block;
      break;
    }
    if (block % 2) params->flush(plugin, nullptr, events.list());
  }
  audioStopped = true;
  editor.join();
  ASSERT_EQ(events.size(), size_t{N});
  for (int i = 0; i < N; ++i) {
    const auto& e = events.as<clap_event_param_value_t>(i);
    ASSERT_EQ(e.param_id, static_cast<clap_id>(i % 20)) << i;
    ASSERT_EQ(e.value, i) << i;
  }
}

TEST_F(Threads, ValuesStayInRangeWhileAudioAndMainThreadWriteThem) {
  // Both sides keep writing until each has done its share, so they overlap however the threads
  // are scheduled.
  std::atomic<int> calls{0}, loads{0};
  std::thread audio([&] {
    testhost::InputEvents in;
    for (clap_id id = 0; id < 20; ++id) in.paramValue(id, id % 2 ? 1e9 : -1e9);
    clap_process_t proc{};
    proc.frames_count = 0;
    proc.in_events = in.list();
    while (calls < 2000 || loads < 200) {
      plugin->process(plugin, &proc);
      ++calls;
    }
  });
  int outside = 0, refused = 0;
  while (loads < 200 || calls < 2000) {
    testhost::IStream text("0=2\n1=-1\n15=300\n17=-6\n999=0.5\n");
    refused += !state->load(plugin, text.stream());
    ++loads;
    for (clap_id id = 0; id < 20; ++id) {
      clap_param_info_t info{};
      double v = 0;
      params->get_info(plugin, id, &info);
      params->get_value(plugin, id, &v);
      outside += !(v >= info.min_value && v <= info.max_value);
    }
  }
  audio.join();
  EXPECT_EQ(outside, 0);
  EXPECT_EQ(refused, 0);
}

// One audio thread processes blocks (identical stereo, different stereo, quiet) while the main
// thread flips the oversampling choice through state loads, lets rebuilds start and retired
// amplifiers go, asks for the response curves (so plot jobs run), ticks the timer, and now and then
// deactivates and re-activates at another rate while the audio thread waits, as a host does.
TEST_F(Threads, SoundGoesOnWhileTheMainThreadRebuildsLoadsPlotsAndReactivates) {
  Plugin& p = *static_cast<Plugin*>(plugin->plugin_data);
  const auto* timer = inst->ext<clap_plugin_timer_support_t>(CLAP_EXT_TIMER_SUPPORT);
  ASSERT_TRUE(timer);
  std::atomic<bool> stop{false}, pause{false}, paused{false};
  std::atomic<long> blocks{0};
  std::atomic<int> bad{0};
  std::thread audio([&] {
    constexpr uint32_t N = 64;
    testhost::AudioPort in(2, N), out(2, N);
    clap_process_t proc{};
    proc.frames_count = N;
    proc.audio_inputs = &in.buffer;
    proc.audio_outputs = &out.buffer;
    proc.audio_inputs_count = proc.audio_outputs_count = 1;
    for (long b = 0; !stop; ++b) {
      if (pause) {
        paused = true;
        while (pause && !stop) std::this_thread::yield();
        paused = false;
        plugin->start_processing(plugin);
        continue;
      }
      const int kind = int(b / 40 % 3);  // identical, different, quiet
      for (uint32_t k = 0; k < N; ++k) {
        const float v = kind == 2 ? 0.0f : float(0.5 * std::sin(0.05 * double(b * N + k)));
        in.f32[0][k] = v;
        in.f32[1][k] = kind == 1 ? 0.5f * v : v;
      }
      if (plugin->process(plugin, &proc) != CLAP_PROCESS_CONTINUE) ++bad;
      for (const auto& ch : out.f32)
        for (float v : ch) bad += !std::isfinite(v);
      ++blocks;
    }
  });

  std::vector<double> cur, ref;
  for (int i = 0; i < 30; ++i) {
    testhost::IStream text(i % 2 ? "16=1\n0=7\n19=1\n" : "16=0\n0=4\n8=0\n");
    EXPECT_TRUE(state->load(plugin, text.stream()));
    plugin->on_main_thread(plugin);
    if (i % 6 == 0) curves(&p, cur, ref);  // two recompilations and 242 AC solutions each
    timer->on_timer(plugin, 0);
    if (i % 10 == 9) {
      pause = true;
      while (!paused) std::this_thread::yield();
      plugin->deactivate(plugin);
      EXPECT_TRUE(plugin->activate(plugin, i % 20 == 9 ? 44100 : 48000, 1, 64));
      pause = false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Settle on 4x: a rebuild is delivered and swapped in while the audio thread runs.
  testhost::IStream four("16=1\n");
  EXPECT_TRUE(state->load(plugin, four.stream()));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (p.curFactor.load() != 4 && std::chrono::steady_clock::now() < until) {
    plugin->on_main_thread(plugin);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stop = true;
  audio.join();
  EXPECT_EQ(p.curFactor.load(), 4);
  EXPECT_EQ(bad, 0);
  EXPECT_GT(blocks, 0);
}

}  // namespace
