// Speaker-cabinet impulse responses for the command-line host: loading (any rate and format
// libsndfile reads, mono or stereo), resampling to the render's rate, normalisation at 1 kHz,
// and a uniformly partitioned FFT convolver that keeps a long response fast.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace q3amp {

// The longest impulse response accepted, seconds.
inline constexpr double kIrMaxSeconds = 20.0;

// An impulse response ready to convolve at one rate: one or two channels of taps.
struct Ir {
  double rate = 0.0;                       // Hz, the render's rate
  std::vector<std::vector<float>> taps;    // [channel][tap], 1 or 2 channels, equal lengths
  double gain = 1.0;                       // the normalising factor that was applied
};

// Loads path for a render of `outputs` channels (1 or 2), resamples it to rate and normalises it:
// the channels the render applies (a mono render takes a stereo response's first channel only,
// and only that one is kept) are scaled by one factor so that their magnitude at 1 kHz (the mean
// over them) is 1, so the cabinet leaves the level at 1 kHz where the amplifier put it and shapes
// the rest relative to it. False with a one-line reason in error for an unreadable file, more
// than two channels, an empty response or one longer than kIrMaxSeconds, or a response that is
// silent at 1 kHz.
bool loadIr(const std::string& path, double rate, int outputs, Ir& out, std::string& error);

// Convolves one channel with an impulse response by uniformly partitioned FFT convolution
// (overlap-save, partitions of `block` taps, FFTW plans made once). Output sample k is
// sum_j taps[j] * in[k - j], with the input before the first sample taken as silence: no latency.
class Convolver {
 public:
  Convolver(const std::vector<float>& taps, int block = 512);
  ~Convolver();
  Convolver(const Convolver&) = delete;
  Convolver& operator=(const Convolver&) = delete;
  // Any number of samples per call; in and out may be the same buffer.
  void process(const float* in, float* out, int n);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace q3amp
