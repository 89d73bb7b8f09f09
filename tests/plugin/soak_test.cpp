// A long session as a DAW and a player make it, faster than real time: ten minutes at 48 kHz in
// blocks of random length, two different channels, knobs gliding, foot switches and the taper
// flipping, the oversampling changing, states loading, and the input going silent (long enough to
// idle) and loud again every few seconds. The host's main thread is played by the test between
// blocks. Under a sanitizer the session is one minute and memory is not judged (the sanitizer's
// own bookkeeping grows).
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>
#include <unistd.h>

#include "model/amp.h"
#include "tests/plugin/audio.h"
#include "tests/plugin/linked.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SANITIZED 1
constexpr double kSessionSeconds = 60.0;
#else
#define SANITIZED 0
constexpr double kSessionSeconds = 600.0;
#endif

namespace {

// Resident set size of this process, KiB.
long residentKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

std::string saveState(const clap_plugin_state_t* state, const clap_plugin_t* pl) {
  testhost::OStream out;
  EXPECT_TRUE(state->save(pl, out.stream()));
  return out.data;
}

class Soak : public LinkedTest {};

TEST_F(Soak, TenMinutesOfKnobsSwitchesRebuildsStatesAndSilence) {
  const double rate = 48000.0;
  const uint32_t maxBlock = 1024;
  const long total = long(kSessionSeconds * rate);
  std::mt19937 rng(20261215);
  auto uniform = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };

  setValue(19, 1);  // fixed input reference: full-scale input drives the amplifier hard
  ASSERT_TRUE(plugin()->activate(plugin(), rate, 1, maxBlock));
  ASSERT_TRUE(plugin()->start_processing(plugin()));
  // Two states to load later: the defaults at 2x, and a setting far from them at 4x.
  const std::string plain = saveState(state, plugin());
  for (clap_id id : {0u, 1u, 2u, 3u, 4u, 9u}) setValue(id, id == 0 ? 9.0 : -4.0);
  setValue(16, 1);
  setValue(8, 0);
  const std::string wild = saveState(state, plugin());
  ASSERT_TRUE(load(plain));

  testhost::AudioPort in(2, maxBlock), out(2, maxBlock);
  clap_process_t proc{};
  proc.audio_inputs = &in.buffer;
  proc.audio_outputs = &out.buffer;
  proc.audio_inputs_count = proc.audio_outputs_count = 1;

  long samples = 0, nextScene = long(rate), recoveries = 0, rebuildsAsked = 0, loads = 0, glides = 0, flips = 0, idleBlocks = 0, silences = 0, rssAtOneMinute = 0;
  double worst = 0.0, busySeconds = 0.0;
  bool loud = true, recovering = false;
  int wantFactor = 2, lastFactor = 2;
  long delivered = 0;
  double phase = 0.0;
  while (samples < total) {
    const uint32_t n = 1 + rng() % maxBlock;
    testhost::InputEvents events;
    if (samples >= nextScene) {
      nextScene = samples + long(uniform(1.0, 5.0) * rate);
      unsigned kind = rng() % 6;
      // While a rebuild is on its way, another factor change or a load waits for a later scene.
      if (record().curFactor.load() != wantFactor && (kind == 3 || kind == 4)) kind = 0;
      switch (kind) {
        case 0:
        case 1:  // a few knobs glide somewhere
          for (int k = 0; k < 3; ++k) {
            const clap_id id = std::array<clap_id, 12>{0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12}[rng() % 12];
            const double lo = (id == 0 || id == 5 || id == 6 || id == 10 || id == 11) ? 0.0 : -5.0;
            events.paramValue(id, uniform(lo, lo + 10.0));
          }
          ++glides;
          break;
        case 2:  // a foot switch or the taper
        {
          const clap_id id = std::array<clap_id, 3>{8, 13, 18}[rng() % 3];
          events.paramValue(id, id == 18 ? double(rng() % 3) : double(rng() % 2));
          ++flips;
          break;
        }
        case 3:  // the oversampling changes
          wantFactor = wantFactor == 2 ? 4 : 2;
          events.paramValue(16, wantFactor == 4 ? 1 : 0);
          ++rebuildsAsked;
          break;
        case 4:  // a state loads (on the main thread, between blocks)
          ASSERT_TRUE(load(rng() % 2 ? plain : wild));
          wantFactor = record().param[16].load() > 0.5 ? 4 : 2;
          if (wantFactor != record().curFactor.load()) ++rebuildsAsked;
          ++loads;
          break;
        default:  // the player stops (long enough to idle) or plays again
          loud = !loud;
          if (!loud) {
            ++silences;
            nextScene = samples + long(uniform(2.5, 4.0) * rate);
          }
          break;
      }
    }
    // Two different channels: a plucked-string-like tone near full scale, and another note.
    for (uint32_t k = 0; k < n; ++k) {
      phase += 2.0 * M_PI * 55.0 / rate;
      const double env = loud ? 0.95 * std::exp(-std::fmod(double(samples + k), rate) / rate * 2.0) + 0.05 : 0.0;
      in.f32[0][k] = float(env * std::sin(phase));
      in.f32[1][k] = float(env * std::sin(1.5 * phase + 0.3));
    }
    proc.frames_count = n;
    proc.in_events = events.list();
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(plugin()->process(plugin(), &proc), CLAP_PROCESS_CONTINUE);
    busySeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (uint32_t c = 0; c < 2; ++c)
      for (uint32_t k = 0; k < n; ++k) {
        const double y = out.f32[c][k];
        ASSERT_TRUE(std::isfinite(y)) << "at " << (samples + k) / rate << " s";
        worst = std::max(worst, std::fabs(y));
      }
    // A recovery holds the amplifier off for a while: count each start.
    const bool now = record().amp->holdoff > 0 || record().amp2->holdoff > 0;
    recoveries += now && !recovering;
    recovering = now;
    idleBlocks += record().idle.load();
    plugin()->on_main_thread(plugin());  // frees what the audio thread retired, starts rebuilds
    const int factor = record().curFactor.load();
    delivered += factor != lastFactor;
    lastFactor = factor;
    const long before = samples;
    samples += n;
    if (before < long(60 * rate) && samples >= long(60 * rate)) rssAtOneMinute = residentKiB();
  }
  // The last rebuild arrives while the host goes on calling with silence.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (int k = 0; k < 4; ++k) in.f32[0][k] = in.f32[1][k] = 0.0f;
  while (record().curFactor.load() != wantFactor && std::chrono::steady_clock::now() < until) {
    proc.frames_count = 4;
    proc.in_events = nullptr;
    plugin()->process(plugin(), &proc);
    plugin()->on_main_thread(plugin());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(record().curFactor.load(), wantFactor) << "the last rebuild never arrived";
  delivered += record().curFactor.load() != lastFactor;
  const long rssAtEnd = residentKiB();
  const double seconds = double(samples) / rate;
  std::printf(
      "soak: %.0f s at 48 kHz in %.1f s of processing (%.1fx real time); %ld glides, %ld switch flips, "
      "%ld oversampling changes (%ld rebuilds delivered), %ld state loads, %ld silences (%ld idle blocks); %ld recoveries; "
      "largest output %.3f; resident %ld KiB after one minute, %ld KiB at the end\n",
      seconds, busySeconds, seconds / busySeconds, glides, flips, rebuildsAsked, delivered, loads, silences, idleBlocks, recoveries,
      worst, rssAtOneMinute, rssAtEnd);
  EXPECT_EQ(recoveries, 0) << "the circuit blew up";
  EXPECT_GT(delivered, 0);
  EXPECT_GT(loads, 0);
  EXPECT_GT(idleBlocks, 0) << "the silences never reached idle";
  // The power amplifier clips softly towards 44 V (0.88 of full scale) at the oversampled rate; the
  // decimation filter's overshoot on the flattened peaks stays within full scale at 0 dB output.
  EXPECT_LE(worst, 1.0);
#if !SANITIZED
  if (seconds > 120.0) {
    EXPECT_LE(rssAtEnd - rssAtOneMinute, 1024) << "resident memory grew after the first minute";
  }
#endif
  plugin()->stop_processing(plugin());
  plugin()->deactivate(plugin());
}

}  // namespace
