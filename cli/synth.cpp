// The demo's bass line: a waveguide string per note (a delay line closed through a first-order
// allpass for the fraction of a sample in the period and a one-pole loss filter), excited by a pulse
// shaped by the plucking point, heard through a pickup (a comb for its place on the string, then
// a resonant low-pass for its coil and the cable). Played as a four-bar groove in E and A.
#include "cli/synth.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace q3amp {
namespace {

constexpr double kPi = 3.14159265358979323846;

// A fixed generator of its own: the standard library's distributions differ between
// implementations, and the demo must be the same everywhere.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : s_(seed) {}
  double uniform() {  // [0, 1)
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return static_cast<double>(s_ >> 11) * (1.0 / 9007199254740992.0);
  }
  double symmetric() { return 2 * uniform() - 1; }  // [-1, 1)

 private:
  std::uint64_t s_;
};

struct Note {
  double beat;      // onset, quarter notes from the start of the groove
  double length;    // quarter notes until the fretting hand damps it
  int midi;         // 28 is the open E string
  double velocity;  // 0..1
  bool slap;        // thumb slap over the end of the neck instead of a finger pluck
};

// Four bars in E minor pentatonic, the third moving to A: root notes held, lighter eighths between,
// an octave slap in the first and third bar, the last note left ringing before it is damped.
constexpr Note kGroove[] = {
    {0.0, 1.40, 28, 0.90, false},   // E1
    {1.5, 0.45, 28, 0.55, false},   // E1
    {2.0, 0.40, 40, 0.90, true},    // E2, slapped
    {2.5, 0.45, 38, 0.70, false},   // D2
    {3.0, 0.45, 35, 0.75, false},   // B1
    {3.5, 0.45, 33, 0.60, false},   // A1
    {4.0, 1.40, 28, 0.85, false},   // E1
    {5.5, 0.45, 31, 0.65, false},   // G1
    {6.0, 0.90, 33, 0.80, false},   // A1
    {7.0, 0.45, 35, 0.70, false},   // B1
    {7.5, 0.45, 38, 0.60, false},   // D2
    {8.0, 1.40, 33, 0.90, false},   // A1
    {9.5, 0.45, 33, 0.55, false},   // A1
    {10.0, 0.40, 45, 0.90, true},   // A2, slapped
    {10.5, 0.45, 43, 0.70, false},  // G2
    {11.0, 0.45, 40, 0.65, false},  // E2
    {11.5, 0.45, 31, 0.75, false},  // G1
    {12.0, 2.60, 28, 0.95, false},  // E1, let ring
};
constexpr double kBeatSeconds = 0.625;  // 96 beats a minute
constexpr double kLeadIn = 0.1;         // silence before the first note
constexpr double kTail = 0.7;           // after the last note-off: its damping, then silence
constexpr double kPeak = 0.707;         // -3 dBFS
constexpr double kSlapStrike = 0.35;    // a slap's push, relative to its displacement

// Coefficient of the one-pole low-pass (1 - a) / (1 - a z^-1) whose power gain at w, relative to
// DC, is r (0 < r < 1): the smaller root of (1 - r) a^2 - 2 (1 - r cos w) a + (1 - r) = 0.
double onePoleFor(double w, double r) {
  const double c = std::cos(w);
  const double b = 1 - r * c;
  const double q = 1 - r;
  return (b - std::sqrt(std::max(b * b - q * q, 0.0))) / q;
}

// The loop's loss for a string ringing for t60Low seconds at its fundamental and t60High at
// 1 kHz: a one-pole low-pass for the frequency dependence and a gain for the level.
struct Loss {
  double a, g;
};
Loss lossFor(double rate, double f0, double t60Low, double t60High) {
  const double w0 = 2 * kPi * f0 / rate;
  const double w1 = 2 * kPi * std::min(1000.0, 0.4 * rate) / rate;
  // dB lost per round trip at each frequency; the low-pass carries the difference.
  const double lossLow = 60 / (f0 * t60Low), lossHigh = 60 / (f0 * t60High);
  const double a = onePoleFor(w1, std::pow(10.0, -(lossHigh - lossLow) / 10));
  const double lpAtF0 = (1 - a) / std::sqrt(1 - 2 * a * std::cos(w0) + a * a);
  return {a, std::pow(10.0, -lossLow / 20) / lpAtF0};
}

// A one-pole low-pass's phase delay at w, samples: it counts in the loop's period.
double onePoleDelay(double a, double w) { return std::atan2(a * std::sin(w), 1 - a * std::cos(w)) / w; }

// A biquad (direct form I), for the pickup's resonance and the slap's click.
struct Biquad {
  double b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  double run(double x) {
    const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
  }
};
Biquad lowPass(double rate, double f, double q) {
  const double w = 2 * kPi * std::min(f, 0.45 * rate) / rate, al = std::sin(w) / (2 * q), c = std::cos(w);
  const double n = 1 + al;
  Biquad b;
  b.b0 = b.b2 = (1 - c) / 2 / n;
  b.b1 = (1 - c) / n;
  b.a1 = -2 * c / n;
  b.a2 = (1 - al) / n;
  return b;
}
Biquad bandPass(double rate, double f, double q) {
  const double w = 2 * kPi * std::min(f, 0.45 * rate) / rate, al = std::sin(w) / (2 * q), c = std::cos(w);
  const double n = 1 + al;
  Biquad b;
  b.b0 = al / n;
  b.b2 = -al / n;
  b.a1 = -2 * c / n;
  b.a2 = (1 - al) / n;
  return b;
}

// Renders one note into out (added), from its onset until it has died away after the note-off.
void renderNote(const Note& note, double rate, double onsetSeconds, Rng& rng, std::vector<double>& out) {
  const double f0 = 440 * std::pow(2.0, (note.midi - 69) / 12.0);
  const double period = rate / f0;
  const double w0 = 2 * kPi * f0 / rate;
  const double v = note.velocity;

  // A harder pluck rings brighter; a slap brighter still, the string hitting the frets.
  const double t60Low = 5.5 - 0.02 * (f0 - 41);
  const double t60High = note.slap ? 1.2 : 0.35 + 0.5 * v;
  const Loss ringing = lossFor(rate, f0, t60Low, t60High);
  // The fretting hand lifting: the note dies within a tenth of a second, its highs first.
  const Loss damped = lossFor(rate, f0, 0.09, 0.025);

  // Period = delay line + allpass + loss filter. The allpass takes 0.1 .. 1.1 samples, where its
  // phase delay is smooth; the loss filter's delay is evaluated at the fundamental, which is the
  // harmonic that sets the pitch.
  const double lossDelay = onePoleDelay(ringing.a, w0);
  const int length = static_cast<int>(std::floor(period - lossDelay - 0.1));
  const double frac = period - lossDelay - length;
  const double ap = (1 - frac) / (1 + frac);

  // Excitation: the string let go from a displacement, shaped as the plucking point asks. The
  // finger lets go over about a millisecond, so the release is a raised-cosine step, with a little
  // noise for the skin and the winding; the comb then makes it a pulse as long as the way to the
  // plucking point and back, which leaves out the harmonics with a node there. A slap is a strike
  // as well: the thumb throws the string within a fraction of a millisecond, a short push on top of
  // the displacement that brings the highs up.
  const double releaseSeconds = note.slap ? 0.0004 : 0.0016 - 0.0008 * v;
  const int release = std::max(2, static_cast<int>(std::lround(releaseSeconds * rate)));
  const double pluckPoint = note.slap ? 0.27 : 0.22;  // of the string, from the bridge
  const int pluckDelay = std::max(1, static_cast<int>(std::lround(pluckPoint * period)));
  std::vector<double> pluck(static_cast<std::size_t>(release + pluckDelay), 0.0);
  double step = 0;
  for (int i = 0; i < release + pluckDelay; ++i) {
    if (i < release) {
      const double shape = 1 - std::cos(2 * kPi * (i + 0.5) / release);
      step += v * shape / release * (1 + 0.1 * rng.symmetric());
      if (note.slap) pluck[i] = kSlapStrike * v * shape;
    }
    pluck[i] += step;
  }
  for (int i = release + pluckDelay - 1; i >= pluckDelay; --i) pluck[i] -= pluck[i - pluckDelay];

  // The neck pickup, a fifth of the string from the bridge: its place is a comb too (harmonics with
  // a node under it are not heard), and its coil with the cable makes a resonance.
  const int pickupDelay = std::max(1, static_cast<int>(std::lround(0.19 * period)));
  Biquad coil = lowPass(rate, 3200, 1.3);

  // The slap's click: the string snapping onto the frets, a short band of noise in the upper mids.
  Biquad click = bandPass(rate, 2600, 0.9);
  const double clickDecay = std::exp(-1 / (0.006 * rate));
  double clickLevel = note.slap ? 0.5 * v : 0;

  const long start = std::max(0L, std::lround(onsetSeconds * rate));
  const long off = start + std::lround(note.length * kBeatSeconds * rate);
  // Coefficients glide to the damped ones over a few milliseconds: a step in the loop would click.
  const double glide = 1 - std::exp(-1 / (0.004 * rate));

  std::vector<double> line(static_cast<std::size_t>(length), 0.0);
  std::vector<double> picked(static_cast<std::size_t>(pickupDelay), 0.0);
  int pos = 0, pickPos = 0;
  double apX = 0, apY = 0, lp = 0;
  double a = ringing.a, g = ringing.g;
  long quiet = 0;  // samples in a row below audibility after the note-off
  for (long n = start; n < static_cast<long>(out.size()); ++n) {
    const long i = n - start;
    if (n >= off) {
      a += glide * (damped.a - a);
      g += glide * (damped.g - g);
    }
    const double back = line[pos];
    const double y = ap * back + apX - ap * apY;
    apX = back;
    apY = y;
    lp = (1 - a) * y + a * lp;
    const double s = g * lp + (i < static_cast<long>(pluck.size()) ? pluck[i] : 0.0);
    line[pos] = s;
    if (++pos == length) pos = 0;

    double o = s - picked[pickPos];
    picked[pickPos] = s;
    if (++pickPos == pickupDelay) pickPos = 0;
    if (clickLevel > 1e-5) {
      o += click.run(clickLevel * rng.symmetric());
      clickLevel *= clickDecay;
    }
    o = coil.run(o);
    out[n] += o;

    if (n >= off) {
      quiet = std::fabs(o) < 1e-7 ? quiet + 1 : 0;
      if (quiet > period) break;  // a whole period of near-silence: the string has stopped
    }
  }
}

}  // namespace

std::vector<float> bassLine(double rate) {
  // Below 8 kHz the highest note's period would be too short for its string.
  if (!(rate >= 8000) || !std::isfinite(rate)) return {};
  double lastOff = 0;
  for (const Note& n : kGroove) lastOff = std::max(lastOff, n.beat + n.length);
  std::vector<double> mix(static_cast<std::size_t>(std::lround((kLeadIn + lastOff * kBeatSeconds + kTail) * rate)),
                          0.0);
  Rng rng(0x5eed0bA55ull);
  for (const Note& n : kGroove) {
    // A player is never quite on the grid: a few milliseconds either way, a little later on the
    // offbeats.
    const bool offbeat = std::fmod(n.beat, 1.0) != 0;
    const double push = 0.004 * rng.symmetric() + (offbeat ? 0.006 : 0);
    renderNote(n, rate, kLeadIn + n.beat * kBeatSeconds + push, rng, mix);
  }

  double peak = 0;
  for (double x : mix) peak = std::max(peak, std::fabs(x));
  std::vector<float> out(mix.size());
  const double scale = peak > 0 ? kPeak / peak : 0;
  for (std::size_t i = 0; i < mix.size(); ++i) out[i] = static_cast<float>(mix[i] * scale);
  return out;
}

}  // namespace q3amp
