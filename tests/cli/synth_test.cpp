// The demo's synthesised bass line: the groove's notes at their pitches, a playable length and
// level, dynamics and slaps that can be told from the rest, and no clicks or leftover ringing at the ends.
#include "cli/synth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

// Magnitude of a Hann-windowed DFT of x[a, b) at frequency f (not restricted to bins).
double dftMagnitude(const std::vector<float>& x, double rate, long a, long b, double f) {
  const long n = b - a;
  const std::complex<double> turn = std::polar(1.0, -2 * kPi * f / rate);
  std::complex<double> phasor = 1, sum = 0;
  for (long i = 0; i < n; ++i) {
    const double w = 0.5 - 0.5 * std::cos(2 * kPi * (i + 0.5) / n);
    sum += w * static_cast<double>(x[a + i]) * phasor;
    phasor *= turn;
  }
  return std::abs(sum);
}

// The frequency of the strongest component between lo and hi Hz: a 0.5 Hz scan, then 0.01 Hz
// around the best.
double strongestBetween(const std::vector<float>& x, double rate, double t0, double t1, double lo, double hi) {
  const long a = std::lround(t0 * rate), b = std::lround(t1 * rate);
  auto best = [&](double from, double to, double step) {
    double bestF = from, bestM = -1;
    for (double f = from; f <= to; f += step) {
      const double m = dftMagnitude(x, rate, a, b, f);
      if (m > bestM) bestM = m, bestF = f;
    }
    return bestF;
  };
  const double coarse = best(lo, hi, 0.5);
  return best(coarse - 0.5, coarse + 0.5, 0.01);
}

double peakBetween(const std::vector<float>& x, double rate, double t0, double t1) {
  float p = 0;
  for (long i = std::lround(t0 * rate); i < std::lround(t1 * rate); ++i) p = std::max(p, std::fabs(x[i]));
  return p;
}

// The groove at 96 beats a minute after 0.1 s of silence: beat b starts at 0.1 + 0.625 b s. The
// pitches are equal-tempered, A4 = 440 Hz: E1 = 440 x 2^(-29/12) and so on.
struct Played {
  const char* name;
  double onset;    // s, as written; the player may be a few ms off
  double seconds;  // until the note-off
  double hz;
};
constexpr Played kNotes[] = {
    {"E1 on beat 1", 0.1, 0.875, 41.2034},
    {"E2 slapped", 1.35, 0.25, 82.4069},
    {"D2", 1.6625, 0.28125, 73.4162},
    {"B1", 1.975, 0.28125, 61.7354},
    {"G1", 3.5375, 0.28125, 48.9994},
    {"A1", 3.85, 0.5625, 55.0},
    {"A2 slapped", 6.35, 0.25, 110.0},
    {"G2", 6.6625, 0.28125, 97.9989},
    {"E1 let ring", 7.6, 1.625, 41.2034},
};

TEST(Q3ampSynth, PlaysTheGroovesNotesAtTheirPitches) {
  for (double rate : {44100.0, 48000.0}) {
    const std::vector<float> x = q3amp::bassLine(rate);
    std::vector<double> found;
    for (const Played& p : kNotes) {
      SCOPED_TRACE(std::string(p.name) + " at " + std::to_string(rate) + " Hz");
      // From 60 ms in, past the attack and the previous note's damping, to just before the
      // note-off. Up to 1.6 times the pitch the strongest component is the fundamental: a note
      // played an octave off or on the wrong string would show elsewhere.
      const double f = strongestBetween(x, rate, p.onset + 0.06, p.onset + p.seconds - 0.01, 30, 1.6 * p.hz);
      // Within a cent: the string is tuned to a fraction of a sample (a whole sample is 1.5 to 4
      // cents for these notes).
      EXPECT_NEAR(1200 * std::log2(f / p.hz), 0.0, 1.0) << "found " << f << " Hz";
      found.push_back(f);
    }
    // Not one tone: at least five pitches, each more than a semitone above the last.
    std::sort(found.begin(), found.end());
    int distinct = 1;
    for (std::size_t i = 1; i < found.size(); ++i) distinct += found[i] > found[i - 1] * 1.05 ? 1 : 0;
    EXPECT_GE(distinct, 5) << "at " << rate;
  }
}

TEST(Q3ampSynth, IsAboutTenSecondsPeakingNearMinus3dBFSFromSilenceToSilence) {
  for (double rate : {44100.0, 48000.0}) {
    SCOPED_TRACE(rate);
    const std::vector<float> x = q3amp::bassLine(rate);
    ASSERT_GE(x.size(), 9.5 * rate);
    ASSERT_LE(x.size(), 11 * rate);
    EXPECT_TRUE(std::all_of(x.begin(), x.end(), [](float v) { return std::isfinite(v); }));
    const double seconds = x.size() / rate;
    const double peak = peakBetween(x, rate, 0, seconds);
    EXPECT_GE(peak, 0.65);
    EXPECT_LE(peak, 0.75);
    // It starts from silence and the last note is damped to silence before the end: -80 dBFS in
    // the first 50 ms, -60 dBFS in the last 100 ms.
    EXPECT_LT(peakBetween(x, rate, 0, 0.05), 1e-4);
    EXPECT_LT(peakBetween(x, rate, seconds - 0.1, seconds), 1e-3);
  }
}

TEST(Q3ampSynth, IsTheSameEveryTime) {
  const std::vector<float> a = q3amp::bassLine(48000), b = q3amp::bassLine(48000);
  ASSERT_FALSE(a.empty());
  EXPECT_TRUE(a == b);
}

TEST(Q3ampSynth, HasDynamicsAndBrightSlaps) {
  const double rate = 48000;
  const std::vector<float> x = q3amp::bassLine(rate);

  // The eighth after the first downbeat is played softly: 3 dB or more below it.
  const double downbeat = peakBetween(x, rate, 0.1, 0.25), ghost = peakBetween(x, rate, 1.0375, 1.19);
  EXPECT_LT(20 * std::log10(ghost / downbeat), -3.0);

  // The slapped E2 against the fingered one in bar 3: in their first 80 ms the slap has far more of
  // its energy above 1 kHz.
  auto shareAbove1k = [&](double onset) {
    const long a = std::lround((onset + 0.002) * rate), b = a + std::lround(0.08 * rate);
    double high = 0, all = 0;
    for (double f = 25; f < 8000; f += 12.5) {
      const double m = dftMagnitude(x, rate, a, b, f);
      all += m * m;
      if (f >= 1000) high += m * m;
    }
    return high / all;
  };
  const double slap = shareAbove1k(1.35), finger = shareAbove1k(6.975);
  EXPECT_GT(slap, 10 * finger) << "slap " << slap << ", finger " << finger;
}

TEST(Q3ampSynth, HasNoClicks) {
  const double rate = 48000;
  const std::vector<float> x = q3amp::bassLine(rate);
  // The sharpest edge the strings make, a slap's, rises over a few tenths of a millisecond; a
  // discontinuity (a voice cut off) jumps much further at once.
  double jump = 0;
  for (std::size_t i = 1; i < x.size(); ++i) jump = std::max(jump, std::fabs(double(x[i]) - x[i - 1]));
  EXPECT_LT(jump, 0.2);

  // A note-off damps the string without a click: the highest frequencies (a third difference,
  // 18 dB an octave) are no stronger while the note dies than while it rang just before. Looked at
  // after the first and the last note, where no attack follows within 50 ms.
  auto highs = [&](double t0, double t1) {
    double e = 0;
    const long a = std::lround(t0 * rate), b = std::lround(t1 * rate);
    for (long i = a; i < b; ++i) {
      const double d = double(x[i]) - 3.0 * x[i - 1] + 3.0 * x[i - 2] - x[i - 3];
      e += d * d;
    }
    return std::sqrt(e / (b - a));
  };
  for (double off : {0.975, 9.225}) {
    SCOPED_TRACE(off);
    EXPECT_LT(highs(off - 0.01, off + 0.04), 1.5 * highs(off - 0.06, off - 0.01));
  }
}

}  // namespace
