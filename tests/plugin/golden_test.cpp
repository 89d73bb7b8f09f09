// The plug-in's output for a few signals and settings, recorded once and kept in golden/: any
// rework of the engine, the model or the shell for speed must leave the sound where it was.
// Each file holds the output channels one after another as little-endian 32-bit floats.
//
// To record anew (only when the sound is meant to change): bash tools/rerecord.sh, which records
// these and the saved work's renders; then commit the files with the reason.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/plugin/audio.h"
#include "tests/plugin/fixture.h"

namespace {

constexpr double RATE = 48000;
constexpr uint32_t BLOCK = 256;
constexpr int BLOCKS = 47;  // 0.25 s

// Parameter ids.
enum : clap_id {
  VOLUME = 0, TREBLE = 1, MIDDLE = 2, BASS = 3, EQ1_LEVEL = 4, EQ1_FREQ = 6, EQ1_ON = 8,
  EQ2_LEVEL = 9, EQ2_FREQ = 11, EQ2_ON = 13, POWER_AMP = 14, INSTRUMENT = 15, OVERSAMPLING = 16,
  TAPER = 18, REFERENCE = 19
};

struct Change {
  int block;
  clap_id id;
  double value;
};

struct Case {
  const char* name;
  std::vector<Change> before;  // set before activation
  std::vector<Change> during;  // sent as events at the start of the given block
  bool stereo;
  double level;  // input peak
};

// A bass note with its octave, and on the right channel of a stereo case a different one.
float input(bool right, double level, size_t k) {
  const double t = double(k) / RATE;
  const double f = right ? 146.83 : 82.41;
  const double a = right ? 0.55 * level : level;
  return static_cast<float>(a * (0.8 * std::sin(2 * 3.141592653589793 * f * t) +
                                 0.2 * std::sin(2 * 3.141592653589793 * 2 * f * t + 0.4)));
}

const Case kCases[] = {
    {"steady", {}, {}, false, 0.5},
    {"gliding",
     {},
     {{8, VOLUME, 8}, {8, BASS, 4}, {8, TREBLE, -3}, {24, EQ1_LEVEL, 4}, {24, EQ2_FREQ, 2}, {30, MIDDLE, -5}},
     false,
     0.5},
    {"switching", {}, {{8, EQ1_ON, 0}, {20, TAPER, 2}, {28, EQ2_ON, 0}, {36, EQ1_ON, 1}}, false, 0.5},
    {"clipping at 4x",
     {{0, OVERSAMPLING, 1}, {0, INSTRUMENT, 2000}, {0, VOLUME, 9}, {0, EQ2_LEVEL, 5}},
     {{20, POWER_AMP, 0}},
     false,
     0.9},
    {"stereo", {{0, VOLUME, 7}, {0, EQ1_FREQ, 3}}, {{16, BASS, -3}}, true, 0.6},
};

std::string fileOf(const Case& c) {
  std::string name = c.name;
  for (char& ch : name)
    if (ch == ' ') ch = '_';
  return std::string(Q3_GOLDEN_DIR) + "/" + name + ".f32";
}

class Golden : public PluginTest {};

TEST_F(Golden, OutputMatchesTheRecordedSound) {
  const bool record = std::getenv("Q3_GOLDEN_RECORD") != nullptr;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SetUp();  // a fresh instance per case
    setValue(REFERENCE, 1);  // a fixed input reference: no dependence on earlier peaks
    for (const Change& ch : c.before) setValue(ch.id, ch.value);
    ASSERT_TRUE(plugin()->activate(plugin(), RATE, 1, BLOCK));
    ASSERT_TRUE(plugin()->start_processing(plugin()));
    const uint32_t channels = c.stereo ? 2 : 1;
    std::vector<std::vector<float>> out(channels);
    for (int b = 0; b < BLOCKS; ++b) {
      std::vector<Signal> in(channels, Signal(BLOCK));
      for (uint32_t ch = 0; ch < channels; ++ch)
        for (uint32_t k = 0; k < BLOCK; ++k) in[ch][k] = input(ch == 1, c.level, size_t(b) * BLOCK + k);
      testhost::InputEvents events;
      for (const Change& ch : c.during)
        if (ch.block == b) events.paramValue(ch.id, ch.value);
      const Channels o = processBlock(plugin(), in, channels, {}, events.list());
      for (uint32_t ch = 0; ch < channels; ++ch) out[ch].insert(out[ch].end(), o[ch].begin(), o[ch].end());
    }
    plugin()->stop_processing(plugin());
    plugin()->deactivate(plugin());

    std::vector<float> got;
    for (const auto& ch : out) got.insert(got.end(), ch.begin(), ch.end());
    if (record) {
      std::ofstream f(fileOf(c), std::ios::binary);
      f.write(reinterpret_cast<const char*>(got.data()), std::streamsize(got.size() * sizeof(float)));
      ASSERT_TRUE(f.good()) << fileOf(c);
      continue;
    }
    std::ifstream f(fileOf(c), std::ios::binary);
    ASSERT_TRUE(f.good()) << "missing " << fileOf(c);
    const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), got.size() * sizeof(float));
    std::vector<float> want(got.size());
    std::memcpy(want.data(), bytes.data(), bytes.size());
    // Relative to the loudest recorded sample: a per-sample ratio means nothing at a zero crossing.
    double peak = 0.0;
    for (float w : want) peak = std::max(peak, double(std::fabs(w)));
    ASSERT_GT(peak, 0.05) << "a recording of near silence proves nothing";
    double worst = 0.0;
    size_t at = 0;
    for (size_t k = 0; k < got.size(); ++k) {
      const double d = std::fabs(double(got[k]) - double(want[k]));
      if (!(d <= worst)) {
        worst = d;
        at = k;
      }
    }
    EXPECT_LE(worst / peak, 1e-6) << "sample " << at << " of " << got.size() << ": " << got[at] << " against "
                                  << want[at] << " (peak " << peak << ")";
  }
}

}  // namespace
