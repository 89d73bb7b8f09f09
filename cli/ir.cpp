// Cabinet impulse responses: loading through libsndfile, resampling through libsamplerate,
// normalisation at 1 kHz, and the partitioned FFT convolver (FFTW, single precision).
#include "cli/ir.h"

#include <fftw3.h>
#include <samplerate.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <numbers>

namespace q3amp {

namespace {

// FFTW's planner keeps global state: plans are made and destroyed one at a time, process-wide.
std::mutex& fftwPlannerMutex() {
  static std::mutex m;
  return m;
}

// Seconds as the length message shows them: one decimal, more when one decimal would round a
// too-long response down to the limit itself.
std::string seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", s);
  if (std::strtod(buf, nullptr) <= kIrMaxSeconds) std::snprintf(buf, sizeof buf, "%.4f", s);
  return buf;
}

// Spectra are stored in chunks of kLanes bins: kLanes real parts, then kLanes imaginary parts.
// A spectrum store holds, chunk after chunk, the chunk of every row (a partition or a frame), so
// the sums below read memory in order.
constexpr int kLanes = 16;
constexpr int kChunk = 2 * kLanes;  // floats per chunk of one row

// The sums for G consecutive blocks: out[i] = sum over partitions p in [from, to) of frame
// (first + i - p) times partition p. H has `partitions` rows; the frame ring has `slots` rows,
// frame b in row b mod slots. The running sums of a chunk stay in registers over all partitions;
// a partition's chunk is read once for all G blocks, and the G frames it meets are neighbours in
// the ring, so a long response costs one pass over its spectra per G blocks - the pass over
// memory being what bounds the speed. Every bin is computed by the same operations in the same
// order whatever the lanes, so the sums are the same whichever version the processor runs.
template <int G>
__attribute__((always_inline)) inline void spectralSumBody(float* __restrict out, const float* __restrict X,
                                                           const float* __restrict H, int slots,
                                                           int partitions, int from, int to, long long first,
                                                           int chunks) {
  for (int c = 0; c < chunks; ++c) {
    const float* xc = X + std::ptrdiff_t(c) * slots * kChunk;
    const float* hc = H + std::ptrdiff_t(c) * partitions * kChunk;
    float sr[G][kLanes] = {}, si[G][kLanes] = {};
    int slot0 = int(((first - from) % slots + slots) % slots);
    for (int p = from; p < to; ++p) {
      const float* h = hc + std::ptrdiff_t(p) * kChunk;
      int slot = slot0;
      for (int i = 0; i < G; ++i) {
        const float* x = xc + std::ptrdiff_t(slot) * kChunk;
        for (int l = 0; l < kLanes; ++l) {
          sr[i][l] += x[l] * h[l] - x[kLanes + l] * h[kLanes + l];
          si[i][l] += x[l] * h[kLanes + l] + x[kLanes + l] * h[l];
        }
        slot = slot + 1 == slots ? 0 : slot + 1;
      }
      slot0 = slot0 == 0 ? slots - 1 : slot0 - 1;
    }
    for (int i = 0; i < G; ++i) {
      float* o = out + std::ptrdiff_t(i) * chunks * kChunk + std::ptrdiff_t(c) * kChunk;
      for (int l = 0; l < kLanes; ++l) o[l] = sr[i][l], o[kLanes + l] = si[i][l];
    }
  }
}

// Blocks summed together. Two keep all the running sums of the wider lanes in registers.
constexpr int kGroup = 2;

template <int G>
void spectralSumFor(float* out, const float* X, const float* H, int slots, int partitions, int from, int to,
                    long long first, int chunks) {
  spectralSumBody<G>(out, X, H, slots, partitions, from, to, first, chunks);
}

// The same sums compiled for AVX2's wider lanes. Chosen at run time rather than through an ifunc
// resolver, which runs before a sanitizer's runtime is ready.
template <int G>
__attribute__((target("avx2"))) void spectralSumAvx2(float* out, const float* X, const float* H, int slots,
                                                     int partitions, int from, int to, long long first,
                                                     int chunks) {
  spectralSumBody<G>(out, X, H, slots, partitions, from, to, first, chunks);
}

using SumFn = void (*)(float*, const float*, const float*, int, int, int, int, long long, int);

struct SumKernels {
  SumFn one, two;
};

const SumKernels& sumKernels() {
  static const SumKernels k = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return SumKernels{spectralSumAvx2<1>, spectralSumAvx2<2>};
    return SumKernels{spectralSumFor<1>, spectralSumFor<2>};
  }();
  return k;
}

void spectralSum(int group, float* out, const float* X, const float* H, int slots, int partitions, int from,
                 int to, long long first, int chunks) {
  static_assert(kGroup == 2);
  const SumKernels& k = sumKernels();
  (group == 1 ? k.one : k.two)(out, X, H, slots, partitions, from, to, first, chunks);
}

}  // namespace

bool loadIr(const std::string& path, double rate, int outputs, Ir& out, std::string& error) {
  const std::string name = "IR " + path;
  if (!(rate > 0.0)) {
    error = "cannot load " + name + " for a rate of " + std::to_string(rate) + " Hz";
    return false;
  }
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) {
    error = "cannot read " + name + ": " + sf_strerror(nullptr);
    return false;
  }
  struct Closer {
    SNDFILE* f;
    ~Closer() { sf_close(f); }
  } closer{file};

  if (info.samplerate <= 0) {
    error = "cannot read " + name + ": it has no sample rate";
    return false;
  }
  if (info.channels > 2) {
    error = name + " has " + std::to_string(info.channels) + " channels; at most 2 are supported";
    return false;
  }
  if (info.frames <= 0) {
    error = name + " is empty";
    return false;
  }
  const double fileRate = info.samplerate;
  if (double(info.frames) > kIrMaxSeconds * fileRate) {
    error = name + " is " + seconds(double(info.frames) / fileRate) + " s long; at most " +
            std::to_string(int(kIrMaxSeconds)) + " s are accepted";
    return false;
  }

  std::vector<float> interleaved(std::size_t(info.frames) * std::size_t(info.channels));
  sf_count_t frames = sf_readf_float(file, interleaved.data(), info.frames);
  if (frames <= 0) {
    error = name + " is empty";
    return false;
  }
  // The channels the render applies: the level at 1 kHz is set on those, and no others are
  // resampled.
  const int channels = std::min(info.channels, std::max(outputs, 1));
  for (sf_count_t i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c)
      interleaved[std::size_t(i) * std::size_t(channels) + std::size_t(c)] =
          interleaved[std::size_t(i) * std::size_t(info.channels) + std::size_t(c)];
  interleaved.resize(std::size_t(frames) * std::size_t(channels));

  if (fileRate != rate) {
    const double ratio = rate / fileRate;
    if (!src_is_valid_ratio(ratio)) {
      error = "cannot resample " + name + " from " + std::to_string(info.samplerate) + " Hz to " +
              std::to_string(int(std::lround(rate))) + " Hz";
      return false;
    }
    // The response keeps its duration: the resampler's output is cut or padded to exactly the
    // scaled length, so a file's length maps to the same taps on every run.
    const long want = std::max(1L, std::lround(double(frames) * ratio));
    std::vector<float> resampled(std::size_t(want + 64) * std::size_t(channels), 0.0f);
    SRC_DATA d{};
    d.data_in = interleaved.data();
    d.input_frames = long(frames);
    d.data_out = resampled.data();
    d.output_frames = want + 64;
    d.src_ratio = ratio;
    if (const int e = src_simple(&d, SRC_SINC_BEST_QUALITY, channels)) {
      error = "cannot resample " + name + ": " + src_strerror(e);
      return false;
    }
    resampled.resize(std::size_t(want) * std::size_t(channels));
    interleaved = std::move(resampled);
    frames = want;
  }

  Ir ir;
  ir.rate = rate;
  ir.taps.assign(std::size_t(channels), std::vector<float>(std::size_t(frames)));
  for (sf_count_t i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c)
      ir.taps[std::size_t(c)][std::size_t(i)] =
          interleaved[std::size_t(i) * std::size_t(channels) + std::size_t(c)];

  // The response at 1 kHz, channel by channel, in double: a long response sums millions of taps.
  const double w = 2.0 * std::numbers::pi * 1000.0 / rate;
  double meanMagnitude = 0.0;
  for (const auto& ch : ir.taps) {
    std::complex<double> h = 0.0;
    for (std::size_t j = 0; j < ch.size(); ++j) {
      const double phase = w * double(j);
      h += double(ch[j]) * std::complex<double>(std::cos(phase), -std::sin(phase));
    }
    meanMagnitude += std::abs(h);
  }
  meanMagnitude /= double(channels);
  if (!(meanMagnitude >= 1e-9)) {
    error = name + " is silent at 1 kHz";
    return false;
  }
  ir.gain = 1.0 / meanMagnitude;
  for (auto& ch : ir.taps)
    for (float& t : ch) t = float(double(t) * ir.gain);
  out = std::move(ir);
  return true;
}

// Overlap-save on frames of two blocks: the previous block and the current one. Partition p of
// the taps meets the frame that ended p blocks ago, kept as a spectrum in a ring (the frequency-
// domain delay line). Partitions 1 and up only involve finished blocks, so their sum (the tail)
// is known as soon as a block begins; partition 0 needs the current block. Blocks that a call
// brings whole go through the FFT with all partitions at once, a few blocks together. When a
// call stops inside a block, its samples still have to come out now: partition 0 runs either
// directly in the time domain (few samples) or through the FFT with the missing part of the block
// taken as zeros - causality makes the outputs so far exact either way - and the tail is added.
struct Convolver::Impl {
  int B = 0;                   // block and partition length
  int N = 0;                   // FFT length, 2 B
  int K = 0;                   // bins, B + 1
  int chunks = 0;              // chunks of kLanes bins covering K
  int P = 0;                   // partitions
  int R = 0;                   // frame ring rows: P + kGroup - 1, so a group overwrites no frame it reads
  int directMax = 0;           // most samples of a partial block worth computing directly
  std::vector<float> H;        // P partitions, scaled by 1 / N, chunk-major
  std::vector<float> X;        // R frames, chunk-major; frame b (ending with block b) in row b mod R
  long long current = 0;       // index of the block being received
  int fill = 0;                // samples of the current block received
  std::vector<float> frame;    // 2 B: previous block, current block
  std::vector<float> headRev;  // B: taps 0 .. B - 1 reversed, for the direct path
  std::vector<float> tail;     // B: the current block's output from partitions 1 and up
  bool tailReady = false;
  std::vector<float> sums;           // kGroup spectra, chunk-major
  float* fftIn = nullptr;            // N reals
  fftwf_complex* fftBins = nullptr;  // K bins
  float* fftOut = nullptr;           // N reals
  fftwf_plan forward = nullptr, inverse = nullptr;

  static std::size_t at(int k) { return std::size_t(k / kLanes) * kChunk + std::size_t(k % kLanes); }

  // The spectrum of fftIn into the ring as frame `block`.
  void storeFrame(long long block) {
    fftwf_execute(forward);
    const std::size_t row = std::size_t(block % R) * kChunk;
    for (int k = 0; k < K; ++k) {
      float* x = &X[std::size_t(k / kLanes) * std::size_t(R) * kChunk + row + std::size_t(k % kLanes)];
      x[0] = fftBins[k][0], x[kLanes] = fftBins[k][1];
    }
  }

  // fftOut <- the time signal of sum i.
  void inverseSum(int i) {
    const float* s = sums.data() + std::size_t(i) * std::size_t(chunks) * kChunk;
    for (int k = 0; k < K; ++k) fftBins[k][0] = s[at(k)], fftBins[k][1] = s[at(k) + kLanes];
    fftwf_execute(inverse);
  }

  // Partition 0 at current-block position i, straight from the taps.
  float direct(int i) const {
    const float* x = &frame[std::size_t(i + 1)];
    const float* h = headRev.data();
    // Eight running sums so the compiler may keep them in vector lanes.
    float s[8] = {};
    int k = 0;
    for (; k + 8 <= B; k += 8)
      for (int l = 0; l < 8; ++l) s[l] += h[k + l] * x[k + l];
    float r = 0.0f;
    for (; k < B; ++k) r += h[k] * x[k];
    return r + ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
  }

  // `count` (<= kGroup) whole blocks from in, starting at a block boundary; out may be in.
  void wholeBlocks(const float* in, float* out, int count) {
    for (int i = 0; i < count; ++i) {
      const float* previous = i == 0 ? frame.data() : in + std::ptrdiff_t(i - 1) * B;
      std::copy(previous, previous + B, fftIn);
      std::copy(in + std::ptrdiff_t(i) * B, in + std::ptrdiff_t(i + 1) * B, fftIn + B);
      storeFrame(current + i);
    }
    // The last block is the next frame's first half: saved before out, which may be in, is written.
    std::copy(in + std::ptrdiff_t(count - 1) * B, in + std::ptrdiff_t(count) * B, frame.begin());
    spectralSum(count, sums.data(), X.data(), H.data(), R, P, 0, P, current, chunks);
    for (int i = 0; i < count; ++i) {
      inverseSum(i);
      std::copy(fftOut + B, fftOut + N, out + std::ptrdiff_t(i) * B);
    }
    current += count;
  }

  // The current block has received samples up to `upto` (<= B), and those before fill have come
  // out; out receives positions fill .. upto - 1: partition 0 in the time or the frequency
  // domain, plus the tail.
  void restOfBlock(int upto, float* out) {
    if (!tailReady) {
      if (P > 1) {
        spectralSum(1, sums.data(), X.data(), H.data(), R, P, 1, P, current, chunks);
        inverseSum(0);
        std::copy(fftOut + B, fftOut + N, tail.begin());
      } else {
        std::fill(tail.begin(), tail.end(), 0.0f);
      }
      tailReady = true;
    }
    if (upto < B && upto - fill <= directMax) {
      for (int i = fill; i < upto; ++i) out[i - fill] = tail[std::size_t(i)] + direct(i);
    } else {
      std::copy(frame.begin(), frame.begin() + B + upto, fftIn);
      std::fill(fftIn + B + upto, fftIn + N, 0.0f);
      // A block still arriving takes its frame's row provisionally; completing it rewrites it.
      storeFrame(current);
      spectralSum(1, sums.data(), X.data(), H.data(), R, P, 0, 1, current, chunks);
      inverseSum(0);
      for (int i = fill; i < upto; ++i) out[i - fill] = fftOut[B + i] + tail[std::size_t(i)];
    }
    fill = upto;
    if (fill == B) {
      std::copy(frame.begin() + B, frame.end(), frame.begin());
      fill = 0;
      tailReady = false;
      ++current;
    }
  }
};

Convolver::Convolver(const std::vector<float>& taps, int block) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.B = std::max(1, block);
  m.N = 2 * m.B;
  m.K = m.B + 1;
  m.chunks = (m.K + kLanes - 1) / kLanes;
  m.P = std::max<int>(1, int((taps.size() + std::size_t(m.B) - 1) / std::size_t(m.B)));
  m.R = m.P + kGroup - 1;
  // A direct sample costs B multiply-adds, an FFT pass about two transforms of N points; the
  // crossover is where B * n reaches a few N log2 N.
  m.directMax = std::max(1, int(4.0 * m.N * std::log2(double(m.N)) / m.B));
  const std::size_t spectrum = std::size_t(m.chunks) * kChunk;
  m.H.assign(std::size_t(m.P) * spectrum, 0.0f);
  m.X.assign(std::size_t(m.R) * spectrum, 0.0f);
  m.sums.assign(kGroup * spectrum, 0.0f);
  m.frame.assign(std::size_t(m.N), 0.0f);
  m.headRev.assign(std::size_t(m.B), 0.0f);
  m.tail.assign(std::size_t(m.B), 0.0f);
  {
    std::lock_guard<std::mutex> lock(fftwPlannerMutex());
    m.fftIn = fftwf_alloc_real(std::size_t(m.N));
    m.fftOut = fftwf_alloc_real(std::size_t(m.N));
    m.fftBins = fftwf_alloc_complex(std::size_t(m.K));
    m.forward = fftwf_plan_dft_r2c_1d(m.N, m.fftIn, m.fftBins, FFTW_ESTIMATE);
    m.inverse = fftwf_plan_dft_c2r_1d(m.N, m.fftBins, m.fftOut, FFTW_ESTIMATE);
  }
  const float scale = 1.0f / float(m.N);
  for (int p = 0; p < m.P; ++p) {
    std::fill(m.fftIn, m.fftIn + m.N, 0.0f);
    const std::size_t begin = std::size_t(p) * std::size_t(m.B);
    const std::size_t end = std::min(taps.size(), begin + std::size_t(m.B));
    for (std::size_t j = begin; j < end; ++j) m.fftIn[j - begin] = taps[j];
    fftwf_execute(m.forward);
    for (int k = 0; k < m.K; ++k) {
      float* h = &m.H[std::size_t(k / kLanes) * std::size_t(m.P) * kChunk + std::size_t(p) * kChunk +
                      std::size_t(k % kLanes)];
      h[0] = m.fftBins[k][0] * scale, h[kLanes] = m.fftBins[k][1] * scale;
    }
  }
  for (int j = 0; j < m.B && std::size_t(j) < taps.size(); ++j)
    m.headRev[std::size_t(m.B - 1 - j)] = taps[std::size_t(j)];
}

Convolver::~Convolver() {
  std::lock_guard<std::mutex> lock(fftwPlannerMutex());
  fftwf_destroy_plan(impl_->forward);
  fftwf_destroy_plan(impl_->inverse);
  fftwf_free(impl_->fftIn);
  fftwf_free(impl_->fftOut);
  fftwf_free(impl_->fftBins);
}

void Convolver::process(const float* in, float* out, int n) {
  Impl& m = *impl_;
  while (n > 0) {
    int take;
    if (m.fill == 0 && n >= m.B) {
      const int blocks = std::min(n / m.B, kGroup);
      take = blocks * m.B;
      m.wholeBlocks(in, out, blocks);
    } else {
      take = std::min(n, m.B - m.fill);
      // The input goes into the frame before any output is written: in and out may alias.
      std::copy(in, in + take, m.frame.begin() + m.B + m.fill);
      m.restOfBlock(m.fill + take, out);
    }
    in += take, out += take, n -= take;
  }
}

}  // namespace q3amp
