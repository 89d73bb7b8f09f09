// The audio thread and the main thread at work on one instance at the same time: the editor queue
// hands every edit over in order, and parameter values stay whole and in range while both threads
// write them. Run under ThreadSanitizer, these also show that the hand-overs are free of races.
#include <atomic>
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
  std::thread editor([&] {
    for (int i = 0; i < N; ++i) {
      std::lock_guard<std::mutex> lock(p.guiEvM);
      p.guiEv.push_back({i % 20, static_cast<double>(i), 0});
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
  // The audio thread's blocks, until every edit has arrived.
  for (int block = 0; events.size() < N && block < 1000000; ++block) {
    // Failing here must still reach the join below.
    if (plugin->process(plugin, &proc) != CLAP_PROCESS_CONTINUE) {
      ADD_FAILURE() << "process failed in block " << block;
      break;
    }
    if (block % 2) params->flush(plugin, nullptr, events.list());
  }
  editor.join();
  ASSERT_EQ(events.size(), size_t{N});
  for (int i = 0; i < N; ++i) {
    const auto& e = events.as<clap_event_param_value_t>(i);
    ASSERT_EQ(e.param_id, static_cast<clap_id>(i % 20)) << i;
    ASSERT_EQ(e.value, i) << i;
  }
}

TEST_F(Threads, ValuesStayInRangeWhileAudioAndMainThreadWriteThem) {
  std::atomic<bool> done{false};
  std::thread audio([&] {
    testhost::InputEvents in;
    for (clap_id id = 0; id < 20; ++id) in.paramValue(id, id % 2 ? 1e9 : -1e9);
    clap_process_t proc{};
    proc.frames_count = 0;
    proc.in_events = in.list();
    for (int i = 0; i < 2000; ++i) plugin->process(plugin, &proc);
    done = true;
  });
  int loads = 0, outside = 0;
  while (!done) {
    testhost::IStream text("0=2\n1=-1\n15=300\n17=-6\n999=0.5\n");
    loads += state->load(plugin, text.stream());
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
  EXPECT_GT(loads, 0);
}

}  // namespace
