// Cabinet impulse responses: the partitioned convolver against a plain direct convolution, and
// loading files (channels, resampling, normalisation at 1 kHz, the refusals).
#include "cli/ir.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using q3amp::Convolver;

// Deterministic noise in [-1, 1).
std::vector<float> noise(std::size_t n, std::uint32_t seed) {
  std::vector<float> v(n);
  for (auto& x : v) {
    seed = seed * 1664525u + 1013904223u;
    x = float(seed >> 8) / float(1u << 23) - 1.0f;
  }
  return v;
}

// A response shaped like a cabinet's: noise under an exponential decay.
std::vector<float> decayingNoise(std::size_t n, std::uint32_t seed) {
  auto v = noise(n, seed);
  for (std::size_t j = 0; j < n; ++j) v[j] *= float(std::exp(-double(j) / (0.25 * double(n) + 1.0)));
  return v;
}

// y[k] = sum_j h[j] x[k - j], the input before x[0] being silence.
std::vector<double> directConvolution(const std::vector<float>& x, const std::vector<float>& h) {
  std::vector<double> y(x.size(), 0.0);
  for (std::size_t j = 0; j < h.size(); ++j)
    for (std::size_t k = j; k < x.size(); ++k) y[k] += double(h[j]) * double(x[k - j]);
  return y;
}

// Runs x through a convolver in calls whose sizes cycle through `sizes`.
std::vector<float> convolveInCalls(Convolver& c, const std::vector<float>& x, const std::vector<int>& sizes,
                                   bool inPlace) {
  std::vector<float> y(x.size(), 0.0f);
  if (inPlace) y = x;
  std::size_t at = 0;
  for (std::size_t call = 0; at < x.size(); ++call) {
    const int n = std::min<int>(sizes[call % sizes.size()], int(x.size() - at));
    if (inPlace)
      c.process(y.data() + at, y.data() + at, n);
    else
      c.process(x.data() + at, y.data() + at, n);
    at += std::size_t(n);
  }
  return y;
}

double norm2(const std::vector<float>& v) {
  double s = 0.0;
  for (float x : v) s += double(x) * double(x);
  return std::sqrt(s);
}

// The largest deviation from the reference, relative to the size an output of this response and
// input can have (the response's energy times the input's peak).
double relativeError(const std::vector<float>& y, const std::vector<double>& ref, const std::vector<float>& h,
                     const std::vector<float>& x) {
  double worst = 0.0;
  for (std::size_t k = 0; k < y.size(); ++k) worst = std::max(worst, std::abs(double(y[k]) - ref[k]));
  double peak = 0.0;
  for (float v : x) peak = std::max(peak, double(std::abs(v)));
  return worst / (norm2(h) * peak);
}

TEST(Convolver, EqualsDirectConvolution) {
  for (const int b : {64, 512}) {
    const std::size_t block = std::size_t(b);
    const std::size_t lengths[] = {1, 2, block - 1, block, block + 1, 3 * block + 17, 48000};
    const std::vector<std::vector<int>> callSizes = {
        {1}, {7}, {b}, {3 * b + 5}, {5, b - 6, 1, 2 * b + 9, 0, b, b / 2 + 3, b - 1, 1, 7}};
    for (const std::size_t length : lengths) {
      const auto h = decayingNoise(length, std::uint32_t(length * 7 + 1));
      const auto x = noise(length + 3 * 512 + 100, std::uint32_t(length + 99));
      const auto ref = directConvolution(x, h);
      for (std::size_t s = 0; s < callSizes.size(); ++s) {
        for (const bool inPlace : {false, true}) {
          if (inPlace && s + 1 != callSizes.size()) continue;  // in place: the mixed sizes suffice
          SCOPED_TRACE(testing::Message() << "block " << block << ", IR length " << length << ", call sizes #"
                                          << s << (inPlace ? ", in place" : ""));
          Convolver c(h, b);
          const auto y = convolveInCalls(c, x, callSizes[s], inPlace);
          EXPECT_LT(relativeError(y, ref, h, x), 1e-5);
        }
      }
    }
  }
}

TEST(Convolver, UnitImpulseIsTheIdentity) {
  const auto x = noise(5000, 3);
  for (const std::size_t length : {std::size_t(1), std::size_t(3 * 64 + 17)}) {
    SCOPED_TRACE(length);
    std::vector<float> h(length, 0.0f);
    h[0] = 1.0f;
    Convolver c(h, 64);
    const auto y = convolveInCalls(c, x, {13, 64, 1, 200}, false);
    for (std::size_t k = 0; k < x.size(); ++k) ASSERT_NEAR(y[k], x[k], 1e-6) << "at " << k;
  }
}

TEST(Convolver, TwoTapsGiveTheirWeightedSum) {
  std::vector<float> h(11, 0.0f);
  h[0] = 0.5f;
  h[10] = 0.25f;
  const auto x = noise(3000, 11);
  // Blocks on both sides of the second tap: in the first partition, at a partition's start, inside
  // a later one.
  for (const int block : {512, 10, 4}) {
    SCOPED_TRACE(block);
    Convolver c(h, block);
    const auto y = convolveInCalls(c, x, {1, 3, 100}, false);
    for (std::size_t k = 0; k < x.size(); ++k) {
      const double want = 0.5 * x[k] + (k >= 10 ? 0.25 * x[k - 10] : 0.0);
      ASSERT_NEAR(y[k], want, 1e-6) << "at " << k;
    }
  }
}

TEST(Convolver, NoTapsGiveSilence) {
  Convolver c({}, 64);
  const auto x = noise(300, 5);
  const auto y = convolveInCalls(c, x, {7, 100}, false);
  for (float v : y) ASSERT_EQ(v, 0.0f);
}

// The response of taps at rate, at frequency f: sum_j taps[j] e^{-i 2 pi f j / rate}.
std::complex<double> responseAt(const std::vector<float>& taps, double rate, double f) {
  std::complex<double> s = 0.0;
  for (std::size_t j = 0; j < taps.size(); ++j)
    s += double(taps[j]) * std::polar(1.0, -2.0 * std::numbers::pi * f * double(j) / rate);
  return s;
}

class LoadIr : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("q3amp_ir_test_" + std::to_string(getpid()) + "_" +
                                       testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Writes interleaved float samples as a WAV file and returns its path.
  std::string wav(const std::string& name, int rate, int channels, const std::vector<float>& interleaved) {
    const std::string path = (dir / name).string();
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
    if (!f) return path;
    EXPECT_EQ(sf_writef_float(f, interleaved.data(), sf_count_t(interleaved.size()) / channels),
              sf_count_t(interleaved.size()) / channels);
    sf_close(f);
    return path;
  }

  fs::path dir;
  q3amp::Ir ir;
  std::string error;
};

// h[j] = 0.5 * 0.9^j for j < 200, and its response at 1 kHz in closed form.
constexpr int kGeomLength = 200;
std::vector<float> geometric() {
  std::vector<float> h(kGeomLength);
  for (int j = 0; j < kGeomLength; ++j) h[std::size_t(j)] = float(0.5 * std::pow(0.9, j));
  return h;
}
double geometricMagnitudeAt1k(double rate) {
  const std::complex<double> z = std::polar(0.9, -2.0 * std::numbers::pi * 1000.0 / rate);
  return std::abs(0.5 * (1.0 - std::pow(z, kGeomLength)) / (1.0 - z));
}

TEST_F(LoadIr, MonoIsScaledToUnitMagnitudeAt1kHz) {
  const auto h = geometric();
  ASSERT_TRUE(q3amp::loadIr(wav("mono.wav", 48000, 1, h), 48000.0, 1, ir, error)) << error;
  const double gain = 1.0 / geometricMagnitudeAt1k(48000.0);
  EXPECT_NEAR(ir.gain, gain, 1e-6 * gain);
  EXPECT_EQ(ir.rate, 48000.0);
  ASSERT_EQ(ir.taps.size(), 1u);
  ASSERT_EQ(ir.taps[0].size(), h.size());
  for (std::size_t j = 0; j < h.size(); ++j)
    EXPECT_NEAR(ir.taps[0][j], h[j] * gain, 1e-6 * gain) << "at " << j;
}

TEST_F(LoadIr, StereoChannelsShareOneFactorFromTheirMeanMagnitude) {
  // Right: the left response doubled and three samples later, so |H_right| = 2 |H_left|.
  const auto h = geometric();
  std::vector<float> lr(2 * h.size(), 0.0f);
  for (std::size_t j = 0; j < h.size(); ++j) {
    lr[2 * j] = h[j];
    if (j + 3 < h.size()) lr[2 * (j + 3) + 1] = 2.0f * h[j];
  }
  ASSERT_TRUE(q3amp::loadIr(wav("stereo.wav", 48000, 2, lr), 48000.0, 2, ir, error)) << error;
  ASSERT_EQ(ir.taps.size(), 2u);
  ASSERT_EQ(ir.taps[0].size(), h.size());
  ASSERT_EQ(ir.taps[1].size(), h.size());
  const double left1k = std::abs(responseAt(h, 48000.0, 1000.0));
  std::vector<float> rightTaps(h.size());
  for (std::size_t j = 0; j < h.size(); ++j) rightTaps[j] = lr[2 * j + 1];
  const double right1k = std::abs(responseAt(rightTaps, 48000.0, 1000.0));
  const double gain = 2.0 / (left1k + right1k);
  EXPECT_NEAR(ir.gain, gain, 1e-6 * gain);
  for (std::size_t j = 0; j < h.size(); ++j) {
    EXPECT_NEAR(ir.taps[0][j], h[j] * gain, 1e-6 * gain) << "left at " << j;
    EXPECT_NEAR(ir.taps[1][j], rightTaps[j] * gain, 1e-6 * gain) << "right at " << j;
  }
}

TEST_F(LoadIr, ResampledResponseKeepsItsDurationShapeAndLevelAt1kHz) {
  // 50 ms at 44.1 kHz: a short smooth pulse and a damped resonance at 3 kHz, both with soft
  // onsets, so that nothing reaches towards the Nyquist frequency where resampling must cut.
  const double fileRate = 44100.0;
  std::vector<float> h(2205);
  for (std::size_t j = 0; j < h.size(); ++j) {
    const double t = double(j);
    const double pulse = j < 16 ? 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * t / 16.0)) : 0.0;
    const double ring = (1.0 - std::exp(-t / 8.0)) * std::exp(-t / 200.0) *
                        std::sin(2.0 * std::numbers::pi * 3000.0 * t / fileRate);
    h[j] = float(0.5 * pulse + ring);
  }
  ASSERT_TRUE(q3amp::loadIr(wav("cab44k.wav", 44100, 1, h), 48000.0, 1, ir, error)) << error;
  ASSERT_EQ(ir.taps.size(), 1u);
  EXPECT_EQ(ir.taps[0].size(), 2400u);  // 2205 * 48000 / 44100

  // The shape relative to 1 kHz is the file's, frequencies kept where they were.
  const double file1k = std::abs(responseAt(h, fileRate, 1000.0));
  const double loaded1k = std::abs(responseAt(ir.taps[0], 48000.0, 1000.0));
  EXPECT_NEAR(loaded1k, 1.0, 1e-5);
  for (const double f : {200.0, 2000.0, 3000.0, 6000.0}) {
    SCOPED_TRACE(f);
    const double file = std::abs(responseAt(h, fileRate, f)) / file1k;
    const double loaded = std::abs(responseAt(ir.taps[0], 48000.0, f)) / loaded1k;
    EXPECT_NEAR(loaded / file, 1.0, 1e-3);
  }

  // A 1 kHz sine through the loaded response comes out at its own level once the response has
  // filled: 48 samples per period, amplitude from the projection on sine and cosine.
  std::vector<float> x(9600);
  for (std::size_t k = 0; k < x.size(); ++k)
    x[k] = float(0.5 * std::sin(2.0 * std::numbers::pi * double(k) / 48.0));
  Convolver c(ir.taps[0]);
  const auto y = convolveInCalls(c, x, {256}, false);
  double s = 0.0, co = 0.0;
  const std::size_t from = 4800;  // whole periods after the response's length
  for (std::size_t k = from; k < y.size(); ++k) {
    const double phase = 2.0 * std::numbers::pi * double(k) / 48.0;
    s += y[k] * std::sin(phase), co += y[k] * std::cos(phase);
  }
  const double amplitude = 2.0 * std::hypot(s, co) / double(y.size() - from);
  EXPECT_NEAR(amplitude, 0.5, 0.5e-4);
}

TEST_F(LoadIr, AcceptsExactlyTheLongestResponse) {
  std::vector<float> h(std::size_t(8000 * q3amp::kIrMaxSeconds), 0.0f);
  h[0] = 0.25f;
  ASSERT_TRUE(q3amp::loadIr(wav("20s.wav", 8000, 1, h), 8000.0, 1, ir, error)) << error;
  EXPECT_EQ(ir.taps[0].size(), h.size());
  EXPECT_NEAR(ir.gain, 4.0, 1e-6);
}

TEST_F(LoadIr, RefusesWithAReason) {
  std::vector<float> silentAt1k(64, 0.0f);  // at 8 kHz, 1 + a delay of half a period cancels
  silentAt1k[0] = 1.0f, silentAt1k[4] = 1.0f;
  const std::string text = (dir / "notes.wav").string();
  std::ofstream(text) << "not a sound file, just words\n";
  struct Case {
    std::string path;
    std::string message;  // after "IR <path>"
  };
  const Case cases[] = {
      {wav("three.wav", 8000, 3, noise(300, 1)), " has 3 channels; at most 2 are supported"},
      {wav("empty.wav", 8000, 1, {}), " is empty"},
      {wav("21s.wav", 8000, 1, noise(21 * 8000, 2)), " is 21.0 s long; at most 20 s are accepted"},
      {wav("zeros.wav", 8000, 1, std::vector<float>(100, 0.0f)), " is silent at 1 kHz"},
      {wav("notch.wav", 8000, 1, silentAt1k), " is silent at 1 kHz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    error.clear();
    EXPECT_FALSE(q3amp::loadIr(c.path, 8000.0, 1, ir, error));
    EXPECT_EQ(error, "IR " + c.path + c.message);
  }
  for (const std::string& unreadable : {text, (dir / "missing.wav").string()}) {
    SCOPED_TRACE(unreadable);
    error.clear();
    EXPECT_FALSE(q3amp::loadIr(unreadable, 8000.0, 1, ir, error));
    const std::string prefix = "cannot read IR " + unreadable + ": ";
    EXPECT_EQ(error.substr(0, prefix.size()), prefix);
    EXPECT_GT(error.size(), prefix.size());  // libsndfile's reason follows
  }
}

}  // namespace
