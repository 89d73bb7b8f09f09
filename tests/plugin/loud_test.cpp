// A loud but sane signal is never cut to silence: whatever the setting, an amplifier that is not
// diverging passes every sample it makes, however far beyond full scale the linear power amplifier
// takes it. What a dropout looks like from outside: a run of exact zeros in the middle of a note.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "tests/plugin/audio.h"
#include "tests/plugin/fixture.h"
#include "tests/support/preset_files.h"

namespace {

constexpr double RATE = 48000.0;
constexpr size_t LEN = 24000;  // half a second: a dozen cycles of the lowest note

// A plucked E1 (41.2 Hz) on a bass DI: a bright attack of many harmonics that decay faster than the
// fundamental, peaking at -12 dBFS.
Signal bassDi() {
  Signal s(LEN);
  double peak = 0;
  for (size_t k = 0; k < LEN; ++k) {
    const double t = double(k) / RATE;
    double v = 0;
    for (int h = 1; h <= 12; ++h) v += std::exp(-t * (1.5 + 2.0 * h)) / h * std::sin(2.0 * M_PI * 41.2 * h * t);
    s[k] = float(v);
    peak = std::max(peak, std::fabs(v));
  }
  for (float& v : s) v = float(v * 0.25 / peak);
  return s;
}

struct Dropouts {
  size_t runs = 0;     // runs of exact zeros longer than 20 samples
  double peak = 0.0;
  bool finite = true;
};

Dropouts dropoutsOf(const std::vector<double>& y, size_t from) {
  Dropouts d;
  size_t zeros = 0;
  for (size_t k = from; k < y.size(); ++k) {
    d.finite = d.finite && std::isfinite(y[k]);
    d.peak = std::max(d.peak, std::fabs(y[k]));
    if (y[k] == 0.0) {
      if (++zeros == 21) ++d.runs;
    } else {
      zeros = 0;
    }
  }
  return d;
}

// The setting given as a state text (ids and values), activated at 48 kHz, one channel of input
// played in 256-sample blocks.
std::vector<double> render(const std::string& stateText, const Signal& in) {
  testhost::Host host;
  auto inst = testhost::Instance::create(builtModule(), host);
  EXPECT_TRUE(inst);
  if (!inst) return {};
  const clap_plugin_t* pl = inst->plugin();
  testhost::IStream text(stateText);
  EXPECT_TRUE(inst->ext<clap_plugin_state_t>(CLAP_EXT_STATE)->load(pl, text.stream()));
  EXPECT_TRUE(pl->activate(pl, RATE, 1, 256));
  EXPECT_TRUE(pl->start_processing(pl));
  const Channels out = processBlocks(pl, {in}, 1, 256);
  pl->stop_processing(pl);
  pl->deactivate(pl);
  return out.at(0);
}

struct Setting {
  std::string name;
  std::string state;  // a state text
};

std::vector<Setting> settingsToTry() {
  std::vector<Setting> all;
  for (const presetfiles::PresetFile& x : presetfiles::presetFiles(Q3_PRESETS_DIR))
    all.push_back({"preset " + x.name, presetfiles::readText(std::string(Q3_PRESETS_DIR) + "/" + x.file)});
  // The hottest position of each control that can make the amplifier louder, one at a time, with the
  // power amplifier linear: Volume, the tone and EQ levels, the EQ Qs (a resonance), the
  // instrument level, the output level and the fixed input reference.
  const struct {
    int id;
    double value;
  } hottest[] = {{0, 10}, {1, 5}, {2, 5}, {3, 5}, {4, 5}, {5, 10}, {7, 5}, {9, 5}, {10, 10}, {12, 5},
                 {15, 5000}, {17, 24}, {19, 1}};
  for (const auto& h : hottest)
    all.push_back({"id " + std::to_string(h.id) + " at " + std::to_string(h.value),
                   "14=0\n" + std::to_string(h.id) + "=" + std::to_string(h.value) + "\n"});
  return all;
}

TEST(LoudSignals, PassEverySampleOfEveryPresetAndEveryHottestControl) {
  const Signal inputs[] = {bassDi(), sine(1.0, 110.0, RATE, LEN)};
  const char* inputNames[] = {"plucked bass DI at -12 dBFS", "full-scale 110 Hz sine"};
  for (const Setting& s : settingsToTry()) {
    SCOPED_TRACE(s.name);
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(inputNames[i]);
      const Dropouts d = dropoutsOf(render(s.state, inputs[i]), 2048);  // past the latency and the first fade-in
      EXPECT_TRUE(d.finite);
      EXPECT_EQ(d.runs, 0u);
      EXPECT_GT(d.peak, 1e-3);  // the note did sound
    }
  }
}

}  // namespace
