// The editor open and pumping on the main thread while the audio thread processes, and the
// oversampling flipped from the editor in between: the rebuilt amplifier reaches the audio, the
// meters and status follow it, and (under ThreadSanitizer) nothing races.
#include <atomic>
#include <thread>

#include "tests/plugin/linked.h"
#include "tests/plugin/xhost.h"

namespace {

TEST_F(EditorTest, PumpsWhileAudioRunsAndTheOversamplingFlips) {
  ASSERT_TRUE(plugin()->activate(plugin(), 48000, 1, 128));
  ASSERT_TRUE(plugin()->start_processing(plugin()));
  open(1400);
  std::atomic<bool> stop{false};
  std::atomic<long> blocks{0};
  std::thread audio([&] {
    testhost::AudioPort in(2, 128), out(2, 128);
    for (uint32_t c = 0; c < 2; ++c)
      for (uint32_t k = 0; k < 128; ++k) in.f32[c][k] = 0.3f * std::sin(0.05 * k + c);
    testhost::OutputEvents events;
    clap_process_t proc{};
    proc.frames_count = 128;
    proc.audio_inputs = &in.buffer;
    proc.audio_outputs = &out.buffer;
    proc.audio_inputs_count = proc.audio_outputs_count = 1;
    proc.out_events = events.list();
    while (!stop) {
      if (plugin()->process(plugin(), &proc) != CLAP_PROCESS_CONTINUE) break;
      ++blocks;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  const double x = 60 * 1400 / 1200.0, y = 240 * 0.7 + 100 * 1400 / 1200.0;  // OVERSAMPLING
  for (int flip = 0; flip < 2; ++flip) {
    const int want = flip == 0 ? 4 : 2;
    moveTo(x, y);
    button(flip == 0 ? 5 : 4, true);
    button(flip == 0 ? 5 : 4, false);
    // The host's main thread: timer ticks and the callbacks the plug-in asks for.
    const bool reached = waitFor([&] {
      XSync(dpy, False);
      tick();
      plugin()->on_main_thread(plugin());
      return record().curFactor.load() == want && editor().running4x == (want == 4);
    });
    EXPECT_TRUE(reached) << "factor " << record().curFactor.load() << " after the flip to " << want;
  }
  stop = true;
  audio.join();
  EXPECT_GT(blocks.load(), 0);
  EXPECT_NE(record().status.find("2x oversampling"), std::string::npos) << record().status;
  plugin()->stop_processing(plugin());
  plugin()->deactivate(plugin());
  plugin()->on_main_thread(plugin());
}

}  // namespace
