// Levels of what q3amp writes, and what they mean for the file.
#include "cli/levels.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace q3amp {

// Totals carry over from call to call, so a stream can be fed block by block; n counts single
// samples across channels, not frames.
void Levels::add(const float* x, int64_t n) {
  constexpr double kFullScale = 8388607.0 / 8388608.0;
  for (int64_t k = 0; k < n; ++k) {
    const double a = std::fabs(static_cast<double>(x[k]));
    peak = std::max(peak, a);
    sumSquares += a * a;
    fullScale += a >= kFullScale;
  }
  samples += n;
}

// The floor turns silence into -240 dB instead of minus infinity.
double Levels::peakDb() const { return 20.0 * std::log10(std::max(peak, 1e-12)); }
double Levels::rmsDb() const {
  const double rms = samples > 0 ? std::sqrt(sumSquares / double(samples)) : 0.0;
  return 20.0 * std::log10(std::max(rms, 1e-12));
}

// The advised cut is at least 0.1 dB: a peak of 1.26 is about 2.007 dB over and gives 2.1, while a
// peak of exactly 1.0 gives 0.1.
std::string clippingNote(const Levels& out, bool floatFile) {
  if (out.fullScale == 0) return {};
  // The decibels the output must come down for its peak to fit, rounded up to a tenth.
  const double over = std::max(0.1, std::ceil(out.peakDb() * 10.0) / 10.0);
  char line[320];
  if (floatFile) {
    // Samples are counted from just below 1.0, so the count can be nonzero although the peak needs
    // no note in a float file.
    if (out.peak <= 1.0) return {};
    std::snprintf(line, sizeof line,
                  "peak +%.1f dBFS, above full scale: kept in this float file, but lower Output level (dB) by %.1f dB "
                  "before you convert it to a fixed-point format",
                  out.peakDb(), over);
  } else {
    std::snprintf(line, sizeof line,
                  "CLIPPED: %lld sample%s (%.2g %%) reached full scale and %s cut off; lower Output level (dB) by at "
                  "least %.1f dB, or write a float WAV",
                  static_cast<long long>(out.fullScale), out.fullScale == 1 ? "" : "s",
                  100.0 * double(out.fullScale) / double(std::max<int64_t>(out.samples, 1)),
                  out.fullScale == 1 ? "was" : "were", over);
  }
  return line;
}

}  // namespace q3amp
