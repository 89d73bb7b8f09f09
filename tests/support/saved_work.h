// Work saved with version 1.12, kept in tests/saved/1.12 exactly as that version wrote it: a CLAP
// state text, an LV2 state folder as lilv writes it, a preset file and a session of a third-party
// host. Every later version must load each to the same 20 values (values.txt, written by hand from
// the settings that were saved) and the same sound: a short render of a fixed bass note, compared
// at the golden recordings' tolerance. The fixtures are never re-made; a later format change needs a
// migration that keeps them loading. The renders follow the arithmetic: a deliberate change of it
// re-records them with the golden recordings (tools/rerecord.sh, which sets Q3_GOLDEN_RECORD).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace savedwork {

constexpr double kRate = 48000.0;
constexpr unsigned kBlock = 256;
constexpr size_t kFrames = 47 * 256;  // 0.25 s
constexpr int kParams = 20;

inline std::string dir() { return Q3_SAVED_DIR; }

// The bass note the renders play: E1 with its octave, peak 0.4 (the CLAP state learned a louder
// player, 0.5, and keeps its level; the LV2 state a quieter one, 0.3, and learns on).
inline std::vector<float> input() {
  std::vector<float> s(kFrames);
  for (size_t k = 0; k < kFrames; ++k) {
    const double t = double(k) / kRate;
    s[k] = static_cast<float>(0.4 * (0.8 * std::sin(2 * 3.141592653589793 * 82.41 * t) +
                                     0.2 * std::sin(2 * 3.141592653589793 * 164.82 * t + 0.4)));
  }
  return s;
}

// The values each fixture must give, by its file name: "NAME v0 v1 ... v19" lines.
inline std::array<double, kParams> values(const std::string& fixture) {
  std::ifstream f(dir() + "/values.txt");
  for (std::string line; std::getline(f, line);) {
    std::istringstream in(line);
    std::string name;
    if (!(in >> name) || name != fixture) continue;
    std::array<double, kParams> v{};
    for (double& x : v) in >> x;
    if (in) return v;
  }
  ADD_FAILURE() << "values.txt has no line for " << fixture;
  return {};
}

// The loaded values against the fixture's (an LV2 port holds a float).
inline void expectValues(const std::string& fixture, const std::array<double, kParams>& got) {
  const std::array<double, kParams> want = values(fixture);
  for (int id = 0; id < kParams; ++id)
    EXPECT_NEAR(got[size_t(id)], want[size_t(id)], 1e-6 * std::max(1.0, std::fabs(want[size_t(id)])))
        << fixture << ": parameter " << id;
}

// The render against the one recorded for the fixture (NAME.f32, little-endian floats), within
// 1e-6 of the recording's peak; recorded anew under Q3_GOLDEN_RECORD.
inline void expectRender(const std::string& fixture, const std::vector<float>& got) {
  const std::string file = dir() + "/" + fixture + ".f32";
  if (std::getenv("Q3_GOLDEN_RECORD")) {
    std::ofstream f(file, std::ios::binary);
    f.write(reinterpret_cast<const char*>(got.data()), std::streamsize(got.size() * sizeof(float)));
    ASSERT_TRUE(f.good()) << file;
    return;
  }
  std::ifstream f(file, std::ios::binary);
  ASSERT_TRUE(f.good()) << "missing " << file;
  const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), got.size() * sizeof(float)) << file;
  std::vector<float> want(got.size());
  std::memcpy(want.data(), bytes.data(), bytes.size());
  double peak = 0.0, worst = 0.0;
  size_t at = 0;
  for (float w : want) peak = std::max(peak, double(std::fabs(w)));
  ASSERT_GT(peak, 0.05) << "a recording of near silence proves nothing";
  for (size_t k = 0; k < got.size(); ++k)
    if (const double d = std::fabs(double(got[k]) - double(want[k])); !(d <= worst)) {
      worst = d;
      at = k;
    }
  EXPECT_LE(worst / peak, 1e-6) << fixture << ": sample " << at << ": " << got[at] << " against " << want[at];
}

}  // namespace savedwork
