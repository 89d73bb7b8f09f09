// The LV2 edition's threads: an oversampling change made through a control port is rebuilt by the
// adapter's own service thread (LV2 gives a plug-in no main-thread callback) and reaches the
// audio, while the host saves the state from its own thread as run() goes on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/lv2/lv2host.h"
#include "tests/plugin/audio.h"

namespace {

constexpr double RATE = 48000.0;
constexpr size_t BLOCK = 256;
constexpr int ID_OVERSAMPLING = 16;

TEST(Lv2Threads, AnOversamplingPortChangeIsRebuiltAndHeardWhileTheStateIsSaved) {
  auto changed = lv2host::Plugin::create(2);
  auto kept = lv2host::Plugin::create(2);
  ASSERT_TRUE(changed && kept);
  for (auto* p : {changed.get(), kept.get()}) {
    p->control[0] = 9.0f;  // driven: 4x sounds different from 2x
    p->control[15] = 1500.0f;
  }

  std::atomic<bool> done{false};
  std::atomic<int> saves{0};
  std::thread host([&] {
    while (!done.load()) {
      if (changed->save().status == LV2_STATE_SUCCESS) saves.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int firstDifferent = -1;
  for (int b = 0; firstDifferent < 0 && std::chrono::steady_clock::now() < deadline; ++b) {
    if (b == 20) changed->control[ID_OVERSAMPLING] = 1.0f;
    const Signal l = sine(0.8, 82.4, RATE, BLOCK, size_t(b) * BLOCK);
    const Signal r = sine(0.5, 82.4, RATE, BLOCK, size_t(b) * BLOCK);
    const auto a = changed->render({l, r}, BLOCK);
    const auto k = kept->render({l, r}, BLOCK);
    if (a != k) {
      firstDifferent = b;
      ASSERT_GE(b, 20) << "the outputs differed before the change";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  done.store(true);
  host.join();
  EXPECT_GE(firstDifferent, 20) << "the 4x amplifier never arrived";
  EXPECT_GT(saves.load(), 0);
}

}  // namespace
