// What no CLAP call can reach yet: the editor's event queue on its way to the host, and the host
// timer the editor registers. The shell's objects are linked into this test; the instance is
// created and driven through the same entry as the module's.
#include <atomic>
#include <chrono>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugin/q3plugin.h"
#include "tests/plugin/fixture.h"

extern "C" const clap_plugin_entry_t clap_entry;

namespace {

class Shell : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    module = testhost::Module::adopt(&clap_entry, "linked shell", error);
    ASSERT_TRUE(module) << error;
    inst = testhost::Instance::create(*module, host);
    ASSERT_TRUE(inst);
    params = inst->ext<clap_plugin_params_t>(CLAP_EXT_PARAMS);
    ASSERT_TRUE(params);
  }
  Plugin& record() { return *static_cast<Plugin*>(inst->plugin()->plugin_data); }
  void queue(std::initializer_list<Plugin::GuiEv> evs) {
    std::lock_guard<std::mutex> lock(record().guiEvM);
    for (const auto& e : evs) record().guiEv.push(e);
  }
  size_t queued() {
    std::lock_guard<std::mutex> lock(record().guiEvM);
    return record().guiEv.size();
  }

  testhost::Host host;
  std::unique_ptr<testhost::Module> module;
  std::unique_ptr<testhost::Instance> inst;
  const clap_plugin_params_t* params = nullptr;
};

TEST_F(Shell, FlushDrainsTheEditorQueueInOrder) {
  queue({{3, 0, 1}, {3, -2.5, 0}, {3, 0, 2}, {16, 1, 0}});
  testhost::OutputEvents out;
  params->flush(inst->plugin(), nullptr, out.list());
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(queued(), 0u);

  struct Want {
    uint16_t type;
    clap_id id;
    double value;
  };
  const Want want[] = {{CLAP_EVENT_PARAM_GESTURE_BEGIN, 3, 0},
                       {CLAP_EVENT_PARAM_VALUE, 3, -2.5},
                       {CLAP_EVENT_PARAM_GESTURE_END, 3, 0},
                       {CLAP_EVENT_PARAM_VALUE, 16, 1}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const clap_event_header_t& h = out.header(i);
    EXPECT_EQ(h.time, 0u);
    EXPECT_EQ(h.space_id, CLAP_CORE_EVENT_SPACE_ID);
    EXPECT_EQ(h.type, want[i].type);
    EXPECT_EQ(h.flags, 0u);
    if (h.type == CLAP_EVENT_PARAM_VALUE) {
      ASSERT_EQ(h.size, sizeof(clap_event_param_value_t));
      const auto& e = out.as<clap_event_param_value_t>(i);
      EXPECT_EQ(e.param_id, want[i].id);
      EXPECT_EQ(e.cookie, nullptr);
      EXPECT_EQ(e.note_id, -1);
      EXPECT_EQ(e.port_index, -1);
      EXPECT_EQ(e.channel, -1);
      EXPECT_EQ(e.key, -1);
      EXPECT_EQ(e.value, want[i].value);
    } else {
      ASSERT_EQ(h.size, sizeof(clap_event_param_gesture_t));
      EXPECT_EQ(out.as<clap_event_param_gesture_t>(i).param_id, want[i].id);
    }
  }
}

TEST_F(Shell, ANullOutputListDiscardsTheQueue) {
  queue({{0, 0, 1}, {0, 7, 0}, {0, 0, 2}});
  params->flush(inst->plugin(), nullptr, nullptr);
  EXPECT_EQ(queued(), 0u);
  testhost::OutputEvents out;
  params->flush(inst->plugin(), nullptr, out.list());
  EXPECT_EQ(out.size(), 0u);
  EXPECT_EQ(out.attempts, 0);
}

// A host whose output list is bounded takes what fits; the rest stays queued in order and goes
// at the next flush: no gesture end and no last value is lost, and nothing is offered twice.
TEST_F(Shell, RecordsTheHostRefusesWaitForTheNextFlush) {
  queue({{0, 0, 1}, {0, 7, 0}, {0, 0, 2}, {5, 3, 0}});
  struct Flush {
    size_t accepts;       // what the host's list takes this time
    int attempts;         // pushes tried: up to and including the first refusal
    std::vector<uint16_t> types;  // what arrives, in order
    size_t left;                  // records still queued
  };
  const Flush flushes[] = {
      {1, 2, {CLAP_EVENT_PARAM_GESTURE_BEGIN}, 3},
      {0, 1, {}, 3},
      {2, 3, {CLAP_EVENT_PARAM_VALUE, CLAP_EVENT_PARAM_GESTURE_END}, 1},
      {SIZE_MAX, 1, {CLAP_EVENT_PARAM_VALUE}, 0},
      {SIZE_MAX, 0, {}, 0},
  };
  for (size_t f = 0; f < std::size(flushes); ++f) {
    SCOPED_TRACE("flush " + std::to_string(f));
    const Flush& want = flushes[f];
    testhost::OutputEvents out;
    out.acceptLimit = want.accepts;
    params->flush(inst->plugin(), nullptr, out.list());
    EXPECT_EQ(out.attempts, want.attempts);
    EXPECT_EQ(queued(), want.left);
    ASSERT_EQ(out.size(), want.types.size());
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out.header(i).type, want.types[i]) << i;
  }
}

// The audio thread never waits for the main thread: while the editor holds the queue, a block
// runs without it, and the next block takes the records.
TEST_F(Shell, ABlockNeverWaitsForTheEditorQueue) {
  ASSERT_TRUE(inst->plugin()->activate(inst->plugin(), 48000, 1, 64));
  queue({{5, 2, 0}});
  testhost::OutputEvents out;
  clap_process_t proc{};
  proc.steady_time = -1;
  proc.frames_count = 64;
  proc.out_events = out.list();
  std::atomic<bool> returned{false};
  {
    std::unique_lock<std::mutex> held(record().guiEvM);
    std::thread audio([&] {
      inst->plugin()->process(inst->plugin(), &proc);
      returned = true;
    });
    for (int k = 0; k < 2000 && !returned; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool waited = !returned;
    held.unlock();  // lets a waiting block finish either way
    audio.join();
    EXPECT_FALSE(waited) << "the block waited for the editor queue";
  }
  EXPECT_EQ(out.size(), 0u);
  EXPECT_EQ(queued(), 1u);
  inst->plugin()->process(inst->plugin(), &proc);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out.as<clap_event_param_value_t>(0).value, 2.0);
  EXPECT_EQ(queued(), 0u);
  inst->plugin()->deactivate(inst->plugin());
}

TEST_F(Shell, ProcessDrainsTheQueueAtTheStartOfABlock) {
  ASSERT_TRUE(inst->plugin()->activate(inst->plugin(), 48000, 1, 64));
  queue({{5, 2, 0}});
  testhost::OutputEvents out;
  clap_process_t proc{};
  proc.frames_count = 64;
  proc.out_events = out.list();
  EXPECT_EQ(inst->plugin()->process(inst->plugin(), &proc), CLAP_PROCESS_CONTINUE);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out.as<clap_event_param_value_t>(0).value, 2.0);
  inst->plugin()->deactivate(inst->plugin());
}

// Activation prepares everything the first block relies on, at the new rate and for the factor
// the oversampling choice asks for.
TEST_F(Shell, ActivationPreparesTheRecordForTheFirstBlock) {
  struct Case {
    double rate;
    uint32_t maxFrames;
    double oversampling;
    int factor;
  };
  const Case cases[] = {{44100, 512, 0, 2}, {96000, 64, 1, 4}, {48000, 1, 0, 2}};
  Plugin& p = record();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    testhost::InputEvents in;
    in.paramValue(16, c.oversampling);
    params->flush(inst->plugin(), in.list(), nullptr);
    // What a previous run may have left behind.
    p.paramsDirty = false;
    p.chanSame = p.amp2Stale = false;
    p.silentSamples = 12345;
    p.idle = true;
    p.resetAsked = false;
    p.lastProcessEnd = 99;
    p.phase = Phase::switchOut;
    p.fadeLen = p.fadePos = 144;

    ASSERT_TRUE(inst->plugin()->activate(inst->plugin(), c.rate, 1, c.maxFrames));
    EXPECT_TRUE(p.active);
    EXPECT_EQ(p.sampleRate, c.rate);
    EXPECT_EQ(p.curFactor, c.factor);
    EXPECT_TRUE(p.paramsDirty);
    EXPECT_TRUE(p.chanSame);
    EXPECT_TRUE(p.amp2Stale);
    EXPECT_EQ(p.silentSamples, 0);
    EXPECT_FALSE(p.idle);
    EXPECT_TRUE(p.resetAsked);
    EXPECT_EQ(p.lastProcessEnd, 0);
    EXPECT_EQ(p.phase, Phase::fresh);  // no fade, no switch change waiting
    EXPECT_EQ(p.fadeLen, 0);
    EXPECT_EQ(p.bufL.size(), c.maxFrames + 16u);
    EXPECT_EQ(p.bufR.size(), c.maxFrames + 16u);
    inst->plugin()->deactivate(inst->plugin());
    EXPECT_FALSE(p.active);
  }
}

// Sets in flight between the worker, the audio thread and the main thread are all freed when the
// plug-in stops (the leak checker sees any that is not).
TEST_F(Shell, DeactivationFreesEverySetInFlight) {
  ASSERT_TRUE(inst->plugin()->activate(inst->plugin(), 48000, 1, 64));
  Plugin& p = record();
  p.ready = new Plugin::AmpSet;
  auto* second = new Plugin::AmpSet;
  second->next = new Plugin::AmpSet;
  p.retired = second;
  p.staged = new Plugin::AmpSet;
  p.rebuilding = true;
  inst->plugin()->deactivate(inst->plugin());
  EXPECT_EQ(p.ready.load(), nullptr);
  EXPECT_EQ(p.retired.load(), nullptr);
  EXPECT_EQ(p.staged, nullptr);
  EXPECT_FALSE(p.rebuilding);
}

// on_main_thread takes the retired list and lets the next request through.
TEST_F(Shell, MainThreadCallbackFreesRetiredSets) {
  Plugin& p = record();
  p.retired = new Plugin::AmpSet;
  p.callbackAsked = true;
  inst->plugin()->on_main_thread(inst->plugin());
  EXPECT_EQ(p.retired.load(), nullptr);
  EXPECT_FALSE(p.callbackAsked);
}

TEST_F(Shell, DestroyUnregistersTheEditorsTimer) {
  const auto* timers = static_cast<const clap_host_timer_support_t*>(
      host.clap()->get_extension(host.clap(), CLAP_EXT_TIMER_SUPPORT));
  ASSERT_TRUE(timers);
  clap_id id = CLAP_INVALID_ID;
  ASSERT_TRUE(timers->register_timer(host.clap(), 33, &id));
  record().timerId = id;
  inst.reset();
  EXPECT_EQ(host.unregistered, std::vector<clap_id>{id});
  EXPECT_TRUE(host.timers.empty());
}

TEST_F(Shell, DestroyWithoutTimerSupportLeavesTheHostAlone) {
  host.offerTimers = false;
  record().timerId = 4;
  inst.reset();
  EXPECT_TRUE(host.unregistered.empty());
}

}  // namespace
