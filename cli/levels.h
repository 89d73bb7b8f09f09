// Levels of what q3amp writes: peak, RMS and how many samples reached full scale, measured on the
// floating-point output before it is stored, and the words that tell the user what they mean.
#pragma once

#include <cstdint>
#include <string>

namespace q3amp {

// Peak and RMS of a stream of samples, and how many reached full scale.
struct Levels {
  double peak = 0.0;
  double sumSquares = 0.0;
  int64_t samples = 0;
  int64_t fullScale = 0;  // |x| at or above the largest 24-bit code
  void add(const float* x, int64_t n);
  double peakDb() const;
  double rmsDb() const;
};

// What became of the loudest samples in a file of that kind, as one line without its end: for a
// fixed-point or lossy file, how many reached full scale and were cut off (and their share), and by
// how much to lower the output; for a float file, a peak above full scale, which it keeps. Empty
// when nothing reached full scale.
std::string clippingNote(const Levels& out, bool floatFile);

}  // namespace q3amp
