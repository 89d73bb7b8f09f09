// Amplifier provisioning: the prototype cache shared by every instance, and the rebuild that an
// oversampling change starts while audio runs: built on the worker, delivered without waiting,
// swapped in under a fade, and stopped cleanly by deactivation. Each test uses a rate of its own,
// so that its first build at a factor is a real one (ctest runs every test in its own process).
#include <cmath>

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
  constexpr double RATE = 88200;  // 4x here is a long build: 0.3 s at 352.8 kHz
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
  EXPECT_EQ(p.fadeDir, 0);
  EXPECT_FALSE(p.switchPending);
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

}  // namespace
