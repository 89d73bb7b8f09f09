// Amplifier provisioning: the prototype cache shared by every instance, and the rebuild that an
// oversampling change starts while audio runs: built on the worker, delivered without waiting,
// swapped in under a fade, and stopped cleanly by deactivation. Each test uses a rate of its own,
// so that its first build at a factor is a real one (ctest runs every test in its own process).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "tests/plugin/audio.h"
#include "tests/plugin/linked.h"

namespace {

constexpr uint32_t BLOCK = 256;

double raised(double t) { return 0.5 - 0.5 * std::cos(3.141592653589793 * t); }

class Provision : public LinkedTest {
 protected:
  void TearDown() override {
    if (inst) {
      plugin()->stop_processing(plugin());
      plugin()->deactivate(plugin());
    }
  }
  // One mono block with the given events; channel 0 of the output.
  std::vector<double> block(const Signal& in, const testhost::InputEvents* events = nullptr) {
    return processBlock(plugin(), {in}, 1, {}, events ? events->list() : nullptr)[0];
  }
  void request(double oversampling) {
    testhost::InputEvents ev;
    ev.paramValue(16, oversampling);
    block(Signal(BLOCK, 0.0f), &ev);
  }
};

TEST_F(Provision, InstancesShareOnePrototypePerRateAndFactor) {
  constexpr double RATE = 46000;
  testhost::Host otherHost;
  auto other = testhost::Instance::create(*module, otherHost);
  ASSERT_TRUE(other);
  struct Step {
    const char* name;
    const clap_plugin_t* who;
    double oversampling;
    long builds;  // amplifiers built (not copied) by this activation
  };
  const Step steps[] = {
      {"first activation at a new rate builds", plugin(), 0, 1},
      {"a second instance copies", other->plugin(), 0, 0},
      {"re-activation copies", plugin(), 0, 0},
      {"a new factor builds", plugin(), 1, 1},
      {"the earlier factor again copies", plugin(), 0, 0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    testhost::InputEvents in;
    in.paramValue(16, s.oversampling);
    params->flush(s.who, in.list(), nullptr);
    const long before = ampBuildCount();
    ASSERT_TRUE(s.who->activate(s.who, RATE, 1, BLOCK));
    EXPECT_EQ(ampBuildCount() - before, s.builds);
    const Plugin& p = *static_cast<Plugin*>(s.who->plugin_data);
    EXPECT_EQ(p.curFactor, s.oversampling > 0 ? 4 : 2);
    // Three amplifiers of the instance's own, none of them the cached prototype itself.
    ASSERT_TRUE(p.amp && p.amp2 && p.proto);
    EXPECT_NE(p.amp.get(), p.proto.get());
    EXPECT_NE(p.amp2.get(), p.amp.get());
    EXPECT_EQ(p.proto->os, p.curFactor);
    s.who->deactivate(s.who);
  }
}

// The rebuild runs while audio goes on with the old amplifier; once delivered, the old sound
// fades out over 3 ms, the new amplifier takes over at the next block boundary and fades in.
TEST_F(Provision, AnOversamplingChangeIsBuiltOnTheWorkerAndSwappedUnderAFade) {
  constexpr double RATE = 88200;
  setValue(19, 1);                // fixed input reference: the references see the same input
  ASSERT_TRUE(plugin()->activate(plugin(), RATE, 1, BLOCK));
  ASSERT_TRUE(plugin()->start_processing(plugin()));
  Plugin& p = record();
  Reference old(RATE, 2), fresh(RATE, 4);
  old.set(q3::Setting());
  size_t at = 0;
  auto next = [&] {
    const Signal in = sine(0.8, 200.0, RATE, BLOCK, at);
    at += BLOCK;
    return in;
  };

  const int callbacks = host.callbacks;
  {
    const Signal in = next();
    testhost::InputEvents ev;
    ev.paramValue(16, 1);
    ASSERT_EQ(firstDifference(block(in, &ev), old.run(in)), -1);
  }
  EXPECT_EQ(host.callbacks, callbacks + 1);  // the audio thread asked for the main thread
  plugin()->on_main_thread(plugin());
  EXPECT_TRUE(p.rebuilding);

  // Blocks come back while the set is still being built: the audio thread does not wait for it.
  // The block that finds the delivery stages it and starts the fade-out at its first sample.
  int whileBuilding = 0;
  std::vector<double> got;
  Signal want;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "no delivery";
    const Signal in = next();
    const std::vector<double> o = block(in);
    const Signal w = old.run(in);
    if (p.staged) {
      got = o;
      want = w;
      break;
    }
    ASSERT_EQ(firstDifference(o, w), -1);
    EXPECT_EQ(p.curFactor, 2);
    ++whileBuilding;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GT(whileBuilding, 0);

  // 3 ms at 88.2 kHz is 265 samples: the fade-out spans that block and 9 samples of the next,
  // which stays silent to its end; the swap comes at the start of the block after.
  const int fade = 265;
  {
    const Signal in = next();
    const std::vector<double> o = block(in);
    got.insert(got.end(), o.begin(), o.end());
    const Signal w = old.run(in);
    want.insert(want.end(), w.begin(), w.end());
  }
  for (size_t j = 0; j < want.size(); ++j) want[j] = static_cast<float>(want[j] * (j < fade ? 1.0 - raised(double(j) / fade) : 0.0));
  EXPECT_EQ(firstDifference(got, want), -1);
  EXPECT_EQ(p.curFactor, 2);
  EXPECT_NE(p.staged, nullptr);

  const int beforeSwap = host.callbacks;
  got.clear();
  want.clear();
  for (int b = 0; b < 3; ++b) {
    const Signal in = next();
    const std::vector<double> o = block(in);
    got.insert(got.end(), o.begin(), o.end());
    const Signal w = fresh.run(in);
    want.insert(want.end(), w.begin(), w.end());
  }
  for (size_t j = 0; j < want.size(); ++j) want[j] = static_cast<float>(want[j] * (j < fade ? raised(double(j) / fade) : 1.0));
  EXPECT_EQ(firstDifference(got, want), -1);
  EXPECT_EQ(p.curFactor, 4);
  EXPECT_FALSE(p.rebuilding);
  EXPECT_EQ(p.staged, nullptr);
  // The old amplifier and prototype wait on the retired list for the main thread, which frees
  // them and starts nothing new.
  EXPECT_EQ(host.callbacks, beforeSwap + 1);
  ASSERT_NE(p.retired.load(), nullptr);
  EXPECT_EQ(p.retired.load()->amp->os, 2);
  plugin()->on_main_thread(plugin());
  EXPECT_EQ(p.retired.load(), nullptr);
  EXPECT_FALSE(p.rebuilding);
}

TEST_F(Provision, FlippingBackBeforeTheBuildEndsStartsNoSecondBuild) {
  constexpr double RATE = 47000;
  setValue(19, 1);
  ASSERT_TRUE(plugin()->activate(plugin(), RATE, 1, BLOCK));
  ASSERT_TRUE(plugin()->start_processing(plugin()));
  Plugin& p = record();
  Reference ref(RATE, 2);
  ref.set(q3::Setting());
  const Signal x = sine(0.8, 200.0, RATE, BLOCK);

  const long builds = ampBuildCount();
  testhost::InputEvents to4, to2;
  to4.paramValue(16, 1);
  to2.paramValue(16, 0);
  ASSERT_EQ(firstDifference(block(x, &to4), ref.run(x)), -1);
  plugin()->on_main_thread(plugin());
  ASSERT_TRUE(p.rebuilding);
  const int callbacks = host.callbacks;
  ASSERT_EQ(firstDifference(block(x, &to2), ref.run(x)), -1);
  EXPECT_EQ(host.callbacks, callbacks);  // 2x runs already: nothing to ask for

  // Audio goes on until the 4x set arrives; it no longer matches the request and is retired at
  // once, with no fade: the sound goes on as it was.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (p.rebuilding) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "no delivery";
    ASSERT_EQ(firstDifference(block(x), ref.run(x)), -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(ampBuildCount() - builds, 1);
  EXPECT_EQ(p.staged, nullptr);
  ASSERT_NE(p.retired.load(), nullptr);
  EXPECT_EQ(host.callbacks, callbacks + 1);
  plugin()->on_main_thread(plugin());
  EXPECT_EQ(p.retired.load(), nullptr);
  EXPECT_FALSE(p.rebuilding);  // no second build
  EXPECT_EQ(p.curFactor, 2);
  ASSERT_EQ(firstDifference(block(x), ref.run(x)), -1);
  EXPECT_EQ(ampBuildCount() - builds, 1);
}

TEST_F(Provision, DeactivationDuringABuildWaitsForTheWorkerAndLeavesNothingBehind) {
  constexpr double RATE = 49000;
  ASSERT_TRUE(plugin()->activate(plugin(), RATE, 1, BLOCK));
  ASSERT_TRUE(plugin()->start_processing(plugin()));
  Plugin& p = record();
  request(1);
  plugin()->on_main_thread(plugin());
  ASSERT_TRUE(p.rebuilding);
  plugin()->stop_processing(plugin());
  plugin()->deactivate(plugin());
  EXPECT_FALSE(p.worker.joinable());
  EXPECT_FALSE(p.rebuilding);
  EXPECT_FALSE(p.workerAbort);
  EXPECT_EQ(p.ready.load(), nullptr);
  EXPECT_EQ(p.retired.load(), nullptr);
  EXPECT_EQ(p.staged, nullptr);
  EXPECT_FALSE(p.amp || p.amp2 || p.proto);
  EXPECT_EQ(p.phase, Phase::fresh);  // no fade, no switch change waiting
}

// The first block after start_processing resets the amplifier and takes every parameter at once;
// an oversampling change among them still reaches the main thread.
TEST_F(Provision, AChangeInTheFirstBlockAfterAResetIsNotLost) {
  ASSERT_TRUE(plugin()->activate(plugin(), 48000, 1, BLOCK));
  ASSERT_TRUE(plugin()->start_processing(plugin()));
  const int callbacks = host.callbacks;
  request(1);
  EXPECT_EQ(host.callbacks, callbacks + 1);
  plugin()->on_main_thread(plugin());
  EXPECT_TRUE(record().rebuilding);
}

TEST_F(Provision, AChangeWhileInactiveStartsNoWorkerAndTheNextActivationUsesIt) {
  const int callbacks = host.callbacks;
  setValue(16, 1);
  EXPECT_EQ(host.callbacks, callbacks);
  plugin()->on_main_thread(plugin());
  EXPECT_FALSE(record().rebuilding);
  EXPECT_FALSE(record().worker.joinable());
  ASSERT_TRUE(plugin()->activate(plugin(), 48000, 1, BLOCK));
  EXPECT_EQ(record().curFactor, 4);
  EXPECT_EQ(record().amp->os, 4);
}

// A delivered set the audio thread never takes is freed by the next delivery, and the last one by
// deactivation (the leak checker of the sanitizer build sees any that is not).
TEST_F(Provision, AnUntakenDeliveryIsReplacedByTheNext) {
  constexpr double RATE = 50000;
  ASSERT_TRUE(plugin()->activate(plugin(), RATE, 1, BLOCK));
  Plugin& p = record();
  setValue(16, 1);  // no block runs: nobody takes what the worker delivers
  plugin()->on_main_thread(plugin());
  ASSERT_TRUE(waitFor([&] { return p.ready.load() != nullptr; }));
  Plugin::AmpSet* first = p.ready.load();
  p.rebuilding = false;  // as if the audio thread had taken the set; it did not
  plugin()->on_main_thread(plugin());
  ASSERT_TRUE(waitFor([&] { return p.ready.load() != first; }));  // the first was freed by the worker
  p.joinWorker();
  EXPECT_EQ(p.ready.load(), nullptr);
}

// Output of a copy of amp over x: amplifiers are compared by what they play.
Signal play(const q3::Amp& amp, Signal x) {
  q3::Amp a(amp);
  DenormalsOff ftz;
  a.process(x.data(), static_cast<int>(x.size()));
  return x;
}

std::vector<double> widen(const Signal& s) { return std::vector<double>(s.begin(), s.end()); }

// A build whose abort flag was raised is not wanted any more. Whether the flag comes through a
// caller of newAmp or through the worker (as deactivation raises it), such an amplifier must never
// become the prototype: the next request for that rate and factor builds again (the build count
// shows it), and the prototype it leaves is a complete amplifier.
TEST_F(Provision, AnAbortedBuildNeverBecomesThePrototype) {
  const Signal x = sine(0.8, 200.0, 48000, 512);
  struct Case {
    const char* name;
    double rate;
    bool viaWorker;
  };
  const Case cases[] = {{"newAmp with its flag raised", 52000, false}, {"the worker's build aborted", 53000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    long before = ampBuildCount();
    if (!c.viaWorker) {
      const std::atomic<bool> stop{true};
      EXPECT_EQ(newAmp(c.rate, 4, &stop), nullptr);
    } else {
      ASSERT_TRUE(plugin()->activate(plugin(), c.rate, 1, BLOCK));
      before = ampBuildCount();  // the activation built its 2x amplifier
      Plugin& p = record();
      p.workerAbort = true;  // raised the moment the build starts
      setValue(16, 1);  // a flush on the main thread starts the rebuild; a second start would build twice
      ASSERT_TRUE(waitFor([&] { return !p.rebuilding.load() || p.ready.load(); }));
      EXPECT_EQ(p.ready.load(), nullptr);  // nothing delivered
      EXPECT_FALSE(p.rebuilding);
      p.workerAbort = false;
      p.worker.join();
      plugin()->deactivate(plugin());
    }
    EXPECT_EQ(ampBuildCount() - before, 1);  // it did build, up to the flag
    before = ampBuildCount();
    const AmpPtr again = newAmp(c.rate, 4, nullptr);
    ASSERT_TRUE(again);
    EXPECT_EQ(ampBuildCount() - before, 1) << "the aborted amplifier was cached";
    Reference ref(c.rate, 4);
    EXPECT_EQ(firstDifference(widen(play(*again, x)), ref.run(x)), -1);
    // The settled one is the prototype now: later requests copy it.
    const AmpPtr copy = newAmp(c.rate, 4, nullptr);
    EXPECT_EQ(ampBuildCount() - before, 1);
    Reference ref2(c.rate, 4);
    EXPECT_EQ(firstDifference(widen(play(*copy, x)), ref2.run(x)), -1);
  }
  // An aborted worker clears its busy flag, so the next on_main_thread tries again and delivers.
  Plugin& p = record();
  setValue(16, 0);
  ASSERT_TRUE(plugin()->activate(plugin(), 54000, 1, BLOCK));
  p.workerAbort = true;
  setValue(16, 1);
  plugin()->on_main_thread(plugin());
  ASSERT_TRUE(waitFor([&] { return !p.rebuilding.load(); }));
  p.workerAbort = false;
  plugin()->on_main_thread(plugin());
  EXPECT_TRUE(p.rebuilding);
  ASSERT_TRUE(waitFor([&] { return p.ready.load() != nullptr; }));
  Reference ref(54000, 4);
  EXPECT_EQ(firstDifference(widen(play(*p.ready.load()->amp, x)), ref.run(x)), -1);
}

// A reset that is pending when a delivered set is waiting (just taken from the worker, or staged
// and half faded out) swaps the set in at once, and the reset then starts from the new set's
// prototype with every parameter at once: the block plays the new factor's amplifier from its
// first sample, without a fade. The reset comes from the host's reset call or from a host gap.
TEST_F(Provision, APendingResetSwapsInTheWaitingSetFirst) {
  struct Case {
    const char* name;
    double rate;
    bool stageFirst;  // a short block stages the set and starts its fade-out before the reset
    bool gap;         // the reset comes from a host gap instead of the host's reset call
  };
  const Case cases[] = {
      {"reset call, set in ready", 55000, false, false},
      {"reset call, set staged", 56000, true, false},
      {"host gap, set in ready", 57000, false, true},
      {"host gap, set staged", 58000, true, true},
  };
  // The plug-in reaches the knob setting through a second, incremental compilation, the
  // reference through one: the system matrices differ in their last bits, a couple of float ulps
  // at the output. A glide from the defaults, or any fade, is orders of magnitude more.
  constexpr double TOL = 2.4e-7;
  q3::Setting s;  // volume 7 and bass +3: a glide from the defaults would show
  s.volume = 0.7;
  s.bass = 0.8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setValue(19, 1);
    setValue(0, 7);
    setValue(3, 3);
    setValue(16, 0);
    ASSERT_TRUE(plugin()->activate(plugin(), c.rate, 1, BLOCK));
    ASSERT_TRUE(plugin()->start_processing(plugin()));
    Plugin& p = record();
    block(sine(0.5, 100.0, c.rate, BLOCK));
    request(1);
    plugin()->on_main_thread(plugin());
    ASSERT_TRUE(waitFor([&] { return p.ready.load() != nullptr; }));
    // The wait for the worker is no host gap, however long a slow build (a sanitizer's) took.
    p.lastProcessEnd = 0;
    if (c.stageFirst) {
      block(sine(0.5, 100.0, c.rate, 16));
      ASSERT_NE(p.staged, nullptr);
      ASSERT_EQ(p.phase, Phase::swapOut);
      ASSERT_LT(p.fadePos, p.fadeLen);
    }
    if (c.gap) {
      p.lastProcessEnd = 1;  // the last block ended long ago,
      p.hostPaced = true;    // after blocks that came at a real-time pace
    } else {
      plugin()->reset(plugin());
    }
    Reference fresh(c.rate, 4);
    fresh.set(s);
    for (int b = 0; b < 3; ++b) {
      const Signal in = sine(0.5, 100.0, c.rate, BLOCK, size_t(b) * BLOCK);
      ASSERT_EQ(firstDifference(block(in), fresh.run(in), TOL), -1) << "block " << b;
      EXPECT_EQ(p.staged, nullptr);
      EXPECT_EQ(p.curFactor, 4);
    }
    EXPECT_EQ(p.amp->os, 4);
    EXPECT_EQ(p.proto->os, 4);
    EXPECT_FALSE(p.rebuilding);
    // The old amplifier waits on the retired list for the main thread.
    ASSERT_NE(p.retired.load(), nullptr);
    EXPECT_EQ(p.retired.load()->amp->os, 2);
    plugin()->on_main_thread(plugin());
    EXPECT_EQ(p.retired.load(), nullptr);
    EXPECT_FALSE(p.rebuilding);
    plugin()->stop_processing(plugin());
    plugin()->deactivate(plugin());
  }
}

// The test host never answers request_callback, as some real hosts do not. An oversampling change
// must still take effect, whichever way it arrives: through flush on the main thread, through a
// state load, or as an event inside a block (whose rebuild the instance's own timer then starts).
// The instance holds one timer while active, editor or not.
TEST_F(Provision, AnOversamplingChangeTakesEffectWithoutTheHostsCallback) {
  enum class Route { flush, stateLoad, blockEvent };
  struct Case {
    const char* name;
    Route route;
    bool threadCheck;  // the host offers "clap.thread-check"
    double rate;
  };
  const Case cases[] = {
      {"flush on the main thread", Route::flush, false, 45000},
      {"flush, the host tells the main thread", Route::flush, true, 45100},
      {"state load", Route::stateLoad, false, 45200},
      {"event in a block", Route::blockEvent, false, 45300},
  };
  const auto* timer = inst->ext<clap_plugin_timer_support_t>(CLAP_EXT_TIMER_SUPPORT);
  ASSERT_TRUE(timer);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.offerThreadCheck = c.threadCheck;
    setValue(16, 0);
    setValue(19, 1);
    ASSERT_TRUE(plugin()->activate(plugin(), c.rate, 1, BLOCK));
    ASSERT_TRUE(plugin()->start_processing(plugin()));
    ASSERT_EQ(host.timers.size(), 1u) << "no timer while active without an editor";
    Plugin& p = record();
    ASSERT_EQ(p.curFactor, 2);
    block(sine(0.5, 100.0, c.rate, BLOCK));
    switch (c.route) {
      case Route::flush:
        setValue(16, 1);
        break;
      case Route::stateLoad:
        ASSERT_TRUE(load("16=1\n19=1\n"));
        break;
      case Route::blockEvent:
        request(1);
        break;
    }
    // Blocks and timer ticks, as a host gives them, until the new factor runs.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int ticks = 0;
    while (p.curFactor != 4 && std::chrono::steady_clock::now() < until) {
      block(sine(0.5, 100.0, c.rate, BLOCK));
      ASSERT_LE(host.timers.size(), 1u);
      for (const auto& t : std::vector<testhost::Host::Timer>(host.timers)) timer->on_timer(plugin(), t.id);
      ++ticks;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(p.curFactor, 4) << "the change never took effect (" << ticks << " ticks)";
    EXPECT_EQ(p.amp->os, 4);
    plugin()->stop_processing(plugin());
    plugin()->deactivate(plugin());
    EXPECT_TRUE(host.timers.empty()) << "a timer kept after deactivation without an editor";
  }
}

// Silence has nothing to fade: a set delivered while processing idles on silent input runs at the
// next block, so that the running factor (and the editor's lever and status line with it) follows
// the choice whether or not sound ever comes back.
TEST_F(Provision, AnOversamplingChangeFinishesInSilence) {
  constexpr double RATE = 46000;
  ASSERT_TRUE(plugin()->activate(plugin(), RATE, 1, BLOCK));
  ASSERT_TRUE(plugin()->start_processing(plugin()));
  Plugin& p = record();
  const Signal quiet(BLOCK, 0.0f);
  block(sine(0.5, 100.0, RATE, BLOCK));
  for (int b = 0; b < int(2.5 * RATE / BLOCK); ++b) block(quiet);
  ASSERT_TRUE(p.idle) << "2.5 s of silence should have made the instance idle";

  setValue(16, 1);
  plugin()->on_main_thread(plugin());
  ASSERT_TRUE(waitFor([&] { return p.ready.load() != nullptr; }));
  for (int b = 0; b < 2; ++b) EXPECT_TRUE(processBlock(plugin(), {quiet}, 1)[0] == std::vector<double>(BLOCK, 0.0));
  EXPECT_EQ(p.curFactor, 4);
  EXPECT_EQ(p.amp->os, 4);
  EXPECT_FALSE(p.rebuilding);
  EXPECT_EQ(p.staged, nullptr);
  // The sound comes back at the new factor.
  bool sounded = false;
  for (int b = 0; b < 4; ++b)
    for (double v : block(sine(0.5, 100.0, RATE, BLOCK, size_t(b) * BLOCK))) sounded = sounded || std::fabs(v) > 1e-3;
  EXPECT_TRUE(sounded);
}

// An offline render has no deadline: a changed oversampling choice is built before the block that
// follows it and switches there, whenever a worker would have finished. Two renders of the same
// input and automation are the same bits, and they equal a real-time render whose rebuild was
// delivered in time; none waits for the host's main-thread callback.
TEST_F(Provision, AnOfflineRenderSwitchesWhereTheChangeWasMade) {
  constexpr double RATE = 44000;
  constexpr int BLOCKS = 40, CHANGE = 12;  // the change comes with block CHANGE
  const auto* render = inst->ext<clap_plugin_render_t>(CLAP_EXT_RENDER);
  ASSERT_TRUE(render);
  const Signal in = sine(0.7, 87.0, RATE, size_t(BLOCKS) * BLOCK);
  Plugin& p = record();

  enum class Mode { offline, offlineWithCallbacks, realtimeDeliveredInTime };
  auto play = [&](Mode mode, int& switchedAt) {
    setValue(16, 0);
    setValue(19, 1);
    EXPECT_TRUE(render->set(plugin(), mode == Mode::realtimeDeliveredInTime ? CLAP_RENDER_REALTIME : CLAP_RENDER_OFFLINE));
    EXPECT_TRUE(plugin()->activate(plugin(), RATE, 1, BLOCK));
    EXPECT_TRUE(plugin()->start_processing(plugin()));
    std::vector<double> out;
    switchedAt = -1;
    for (int b = 0; b < BLOCKS; ++b) {
      if (b == CHANGE) {
        // The host's automation, flushed on the main thread before the block it belongs to.
        setValue(16, 1);
        if (mode == Mode::realtimeDeliveredInTime) {
          EXPECT_TRUE(waitFor([&] { return p.ready.load() != nullptr; }));
        }
      }
      if (mode == Mode::offlineWithCallbacks) plugin()->on_main_thread(plugin());
      // The host's clock runs with the blocks: waiting for the worker is no pause in the audio.
      const std::vector<double> o =
          processBlock(plugin(), {slice(in, size_t(b) * BLOCK, BLOCK)}, 1, {}, nullptr, int64_t(b) * BLOCK)[0];
      out.insert(out.end(), o.begin(), o.end());
      if (switchedAt < 0 && p.curFactor == 4) switchedAt = b;
    }
    plugin()->stop_processing(plugin());
    plugin()->deactivate(plugin());
    return out;
  };
  int at[3];
  const std::vector<double> first = play(Mode::offline, at[0]);
  const std::vector<double> second = play(Mode::offlineWithCallbacks, at[1]);
  const std::vector<double> live = play(Mode::realtimeDeliveredInTime, at[2]);
  // The fade-out starts with the change's block and the swap comes at the start of the next.
  EXPECT_EQ(at[0], CHANGE + 1);
  EXPECT_EQ(at[1], CHANGE + 1);
  EXPECT_EQ(at[2], CHANGE + 1);
  EXPECT_TRUE(first == second);
  EXPECT_TRUE(first == live);
  double peak = 0;
  for (double v : first) peak = std::max(peak, std::fabs(v));
  EXPECT_GT(peak, 0.05);
}

// After a swap the second channel has no history of its own: when the channels next differ, it
// continues from the first channel's state as it is then, not from the new set's resting copy.
TEST_F(Provision, AfterASwapTheSecondChannelStartsFromTheFirstOnesState) {
  constexpr double RATE = 43000;
  setValue(19, 1);
  ASSERT_TRUE(plugin()->activate(plugin(), RATE, 1, BLOCK));
  ASSERT_TRUE(plugin()->start_processing(plugin()));
  Plugin& p = record();
  size_t at = 0;
  auto stereo = [&](double apart) {
    const Signal l = sine(0.6, 110.0, RATE, BLOCK, at);
    Signal r = l;
    for (size_t k = 0; k < r.size(); ++k) r[k] = float(r[k] + apart * std::sin(0.05 * double(at + k)));
    at += BLOCK;
    return processBlock(plugin(), {l, r}, 2);
  };
  // The channels differ while the new set is built, so the second amplifier runs and is current.
  for (int b = 0; b < 8; ++b) stereo(0.01);
  setValue(16, 1);
  plugin()->on_main_thread(plugin());
  ASSERT_TRUE(waitFor([&] { return p.ready.load() != nullptr; }));
  stereo(0.01);  // staged: the fade-out
  ASSERT_NE(p.staged, nullptr);
  // Equal channels from the swap on: one amplifier plays, the second waits.
  for (int b = 0; b < 20; ++b) stereo(0.0);
  ASSERT_EQ(p.curFactor, 4);
  // The channels part by a hair: their outputs must stay a hair apart from the first sample.
  const Channels o = stereo(1e-4);
  double apart = 0, level = 0;
  for (size_t k = 0; k < BLOCK; ++k) {
    apart = std::max(apart, std::fabs(o[0][k] - o[1][k]));
    level = std::max(level, std::fabs(o[0][k]));
  }
  EXPECT_GT(level, 0.05);
  EXPECT_LT(apart, 0.01 * level);
}

}  // namespace
