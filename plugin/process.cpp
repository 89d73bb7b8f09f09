// Audio processing: the CLAP process callback, the block it runs, and the mapping of the parameter
// values onto an amplifier.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>

#include "model/amp.h"
#include "model/response.h"
#include "model/ftz.h"
#include "plugin/handover.h"
#include "plugin/q3plugin.h"

namespace {

constexpr double SILENT_IN = 1e-6;      // input peak below which a block counts as silent
constexpr double SILENT_OUT = 3e-4;     // output peak below which a block counts as silent
constexpr double IDLE_AFTER_S = 2.0;    // silence before processing is suspended
constexpr double GAP_MIN_S = 0.2;       // host pause that resets the amplifier state
constexpr double RENDER_IDLE = 0.25;    // host idle between calls below this share of a block: a render
constexpr double CONVERGED = 1e-7;      // channel outputs this close count as the same
constexpr double MAX_IN_PEAK = 1000.0;  // cap of the held input peak
constexpr double QUIET_PEAK = 0.01;     // below this held peak the input is raised by 100 only
constexpr double QUIET_FACTOR = 100.0;
constexpr int ID_CLIP = 14, ID_INSTRUMENT = 15, ID_REFERENCE = 19;

int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Whether the host paused longer than a few blocks before this one. The host's steady_time, where
// it gives one, tells: a jump forward beyond the last block's end by more than the pause. A
// counter that stands still or runs back is a host's quirk, not a pause (a real restart comes with
// start_processing, which resets anyway). Only without steady_time does the wall clock decide, and
// never offline, where a stall of the host (a slow disk, a stopped process) says nothing about the
// audio: a render must not depend on how fast it ran. Nor when the host called again at once after
// the block before, without waiting for its next period: that is a render the host did not announce
// (a bounce that does not free-wheel), and a stall of it is no pause either.
bool hostPaused(const Plugin* p, const clap_process_t* pr) {
  const double pause = std::max(3.0 * pr->frames_count, GAP_MIN_S * p->sampleRate);  // samples
  if (pr->steady_time >= 0)
    return p->nextSteadyTime >= 0 && double(pr->steady_time - p->nextSteadyTime) > pause;
  if (p->offline.load() || p->lastProcessEnd == 0 || !p->hostPaced) return false;
  return double(steadyNs() - p->lastProcessEnd) / 1e9 * p->sampleRate > pause;
}

// Whether the host waited a fair share of the last block's duration between that block's end and
// this call: a host that plays in real time waits for its next period, one that renders calls again
// at once, however long the plug-in itself took.
bool pacedCall(const Plugin* p, int64_t start) {
  if (p->lastProcessEnd == 0) return true;
  return double(start - p->lastProcessEnd) / 1e9 >= RENDER_IDLE * double(p->lastFrames) / p->sampleRate;
}

// Copies samples at .. at + n - 1 of channel ch of an input port into dst as float; zeros where
// the host gave no data.
void stageInput(const clap_audio_buffer_t* in, uint32_t ch, float* dst, uint32_t at, uint32_t n) {
  if (in && ch < in->channel_count) {
    if (in->data32) {
      if (const float* s = in->data32[ch]) {
        std::memcpy(dst, s + at, n * sizeof(float));
        return;
      }
    } else if (in->data64) {
      if (const double* s = in->data64[ch]) {
        for (uint32_t j = 0; j < n; ++j) dst[j] = static_cast<float>(s[at + j]);
        return;
      }
    }
  }
  std::fill(dst, dst + n, 0.0f);
}

void writeZeros(const clap_audio_buffer_t& b, uint32_t at, uint32_t n) {
  for (uint32_t k = 0; k < b.channel_count; ++k) {
    if (b.data32) {
      if (float* d = b.data32[k]) std::fill(d + at, d + at + n, 0.0f);
    } else if (b.data64) {
      if (double* d = b.data64[k]) std::fill(d + at, d + at + n, 0.0);
    }
  }
}

// Output ports after the first are not the plug-in's; they get silence rather than whatever the
// host left in them.
void zeroOtherPorts(const clap_process_t* pr, uint32_t at, uint32_t n) {
  for (uint32_t port = 1; port < pr->audio_outputs_count; ++port) writeZeros(pr->audio_outputs[port], at, n);
}

}  // namespace

// Divides the input by the loudest peak played so far, so that it reaches 1.0.
double normaliseInput(Plugin* p, bool stereo, int n, double& peak) {
  const double seen = p->inPeak.load();
  peak = seen;
  float* l = p->bufL.data();
  float* r = p->bufR.data();
  for (int j = 0; j < n; ++j) {
    const double x = stereo ? std::max(std::fabs(l[j]), std::fabs(r[j])) : std::fabs(l[j]);
    double f;
    if (std::isfinite(x) && x > peak && x > MAX_IN_PEAK) {
      peak = MAX_IN_PEAK;
      f = 1.0 / MAX_IN_PEAK;
    } else {
      if (std::isfinite(x) && x > peak) peak = x;
      f = peak < QUIET_PEAK ? QUIET_FACTOR : 1.0 / peak;
    }
    l[j] = static_cast<float>(l[j] * f);
    if (stereo) r[j] = static_cast<float>(r[j] * f);
  }
  return seen;
}

// One compare-and-swap, not a loop: a value the main thread stored meanwhile may be lower than the
// block's (a load of a quieter state, the editor's reset) and must stay so. Storing the very value
// the block started from cannot be told apart and gives what a store just before the block would.
static_assert(std::atomic<double>::is_always_lock_free, "the audio thread's peak update must not lock");
void commitPeak(Plugin* p, double seen, double peak) { p->inPeak.compare_exchange_strong(seen, peak); }

bool channelsConverged(const float* l, const float* r, int n) {
  for (int j = 0; j < n; ++j)
    if (!(std::fabs(double(l[j]) - double(r[j])) <= CONVERGED)) return false;
  return true;
}

namespace {

// Reads and clears the five held peaks of an amplifier as drive read-outs (fraction of the op-amp
// rail) and the output power in watts (V_peak^2 / (2 R_load)), keeping the larger of each.
void readMeters(q3::Amp& a, double out[5]) {
  for (int k = 0; k < 4; ++k) out[k] = std::max(out[k], a.peak[k] / a.parts.opRail);
  out[4] = std::max(out[4], a.peak[4] * a.peak[4] * 0.5 / a.parts.paLoad);
  for (double& v : a.peak) v = 0.0;
}

// The input of one block and the work buffers it is processed in: samples at .. at + n - 1 of the
// host's buffers.
struct Block {
  const clap_audio_buffer_t* in;   // input port 0 (the only one read); may be null
  const clap_audio_buffer_t* out;  // output port 0
  uint32_t at;                     // first sample within the host's buffers
  uint32_t n32;                    // samples
  int n;
  bool stereo;  // two input channels and more than one output channel: channel 2 is processed
  float* l;     // work buffer of channel 1
  float* r;     // work buffer of channel 2 (a copy of channel 1 in a mono block)
};

// How channel 2 is produced in this block.
enum class Second {
  copy,     // as a copy of channel 1: the channels are the same
  run,      // by amp2: the inputs differ
  compare,  // by amp2 on the same input, compared afterwards: they may have converged
};

// Channel 2 gets an amplifier of its own when its input differs from channel 1's, continuing from
// channel 1's exact state, and keeps it until the outputs converge again.
Second secondChannel(Plugin* p, const Block& b) {
  if (!b.stereo) {
    p->chanSame = true;
    p->amp2Stale = true;
    return Second::copy;
  }
  if (std::memcmp(b.l, b.r, b.n32 * sizeof(float)) != 0) {
    p->chanSame = false;
    if (p->amp2Stale) {
      *p->amp2 = *p->amp;
      p->amp2Stale = false;
    }
    return Second::run;
  }
  return p->chanSame ? Second::copy : Second::compare;
}

// Idle processing wakes within the block whose input is no longer silent; true while it stays idle.
bool staysIdle(Plugin* p, double inPeak) {
  if (p->idle.load() && inPeak >= SILENT_IN) {
    p->idle.store(false);
    p->silentSamples = 0;
  }
  return p->idle.load();
}

// Runs the amplifiers over the block, applying a waiting switch change at its switch point;
// returns the switch point (-1 none) for the gain stage.
int runAmps(Plugin* p, const Block& b, bool two) {
  auto run = [&](int start, int len) {
    if (two)
      q3::Amp::processPair(*p->amp, *p->amp2, b.l + start, b.r + start, len);
    else
      p->amp->process(b.l + start, len);
  };
  const int split = switchPoint(p, b.n);
  if (split < 0) {
    run(0, b.n);
    return -1;
  }
  if (split > 0) run(0, split);
  applySwitch(p);
  run(split, b.n - split);
  return split;
}

// Port 0: channel 2 from r in a stereo block, every other channel from l (so a mono block feeds
// every output channel). The input was copied first, so in-place buffers are safe.
void writeOutput(const Block& b) {
  for (uint32_t k = 0; k < b.out->channel_count; ++k) {
    const float* src = k == 1 && b.stereo ? b.r : b.l;
    if (b.out->data32) {
      if (float* d = b.out->data32[k]) std::memcpy(d + b.at, src, b.n32 * sizeof(float));
    } else if (b.out->data64) {
      if (double* d = b.out->data64[k])
        for (uint32_t j = 0; j < b.n32; ++j) d[b.at + j] = src[j];
    }
  }
}

// Meters, every 100 ms.
void updateMeters(Plugin* p, int n, bool two) {
  if (p->meterCount + int64_t{n} >= p->sampleRate / 10.0) {
    p->meterCount = 0;
    double m[5] = {0, 0, 0, 0, 0};
    readMeters(*p->amp, m);
    if (two) readMeters(*p->amp2, m);
    for (int k = 0; k < 5; ++k) p->meter[k].store(m[k]);
  } else {
    p->meterCount += n;
  }
}

// After two seconds of silence in and out the amplifiers stop until sound returns; never while
// a rebuild is in flight, whose swap needs blocks to run.
void countSilence(Plugin* p, double inPeak, double outPeak, int n) {
  if (inPeak < SILENT_IN && outPeak < SILENT_OUT)
    p->silentSamples = p->rebuilding.load() ? 0 : p->silentSamples + n;
  else
    p->silentSamples = 0;
  if (p->silentSamples >= static_cast<int64_t>(IDLE_AFTER_S * p->sampleRate) && !p->idle.load()) {
    p->idle.store(true);
    p->cpuLoad.store(0.0);
    for (auto& m : p->meter) m.store(0.0);
  }
}

double peakOf(const float* x, int n, double peak) {
  for (int j = 0; j < n; ++j) peak = std::max(peak, double(std::fabs(x[j])));
  return peak;
}

// One block of at most the work buffers' length: samples at .. at + n32 - 1 of the host's block.
// Per-sample code: no allocation, no lock but the editor queue's, no virtual call.
void processPart(Plugin* p, const clap_process_t* pr, uint32_t at, uint32_t n32, bool paused) {
  const clap_audio_buffer_t* in = pr->audio_inputs;
  const clap_audio_buffer_t* out = &pr->audio_outputs[0];
  const Block b{in, out, at, n32, static_cast<int>(n32), in && in->channel_count >= 2 && out->channel_count > 1,
                p->bufL.data(), p->bufR.data()};

  double inPeak = 0.0;
  int64_t t0 = 0;
  Second second = Second::copy;
  int split = -1;
  try {
    beginBlock(p, paused);
    t0 = steadyNs();
    stageInput(in, 0, b.l, at, n32);
    stageInput(in, in && in->channel_count > 1 ? 1 : 0, b.r, at, n32);
    second = secondChannel(p, b);
    for (int j = 0; j < b.n; ++j)
      inPeak = std::max({inPeak, double(std::fabs(b.l[j])), double(std::fabs(b.r[j]))});
    if (staysIdle(p, inPeak)) {
      writeZeros(*out, at, n32);
      zeroOtherPorts(pr, at, n32);
      return;
    }
    if (p->param[ID_REFERENCE].load() < 0.5) {
      double peak = 0.0;
      const double seen = normaliseInput(p, b.stereo, b.n, peak);
      commitPeak(p, seen, peak);
    }
    split = runAmps(p, b, second != Second::copy);
    if (second == Second::compare && channelsConverged(b.l, b.r, b.n)) {
      p->chanSame = true;
      p->amp2Stale = true;
    }
  } catch (...) {
    // An amplifier interrupted half-way (out of memory inside a setting change or a copy) is in no
    // state to run again: the next block starts it from the prototype.
    p->resetAsked.store(true);
    throw;
  }
  if (b.stereo && second == Second::copy) std::memcpy(b.r, b.l, n32 * sizeof(float));

  const int64_t t1 = steadyNs();
  p->cpuLoad.store(0.9 * p->cpuLoad.load() + 0.1 * ((t1 - t0) / 1e9) / (b.n / p->sampleRate));
  const double outPeak = b.stereo ? peakOf(b.r, b.n, peakOf(b.l, b.n, 0.0)) : peakOf(b.l, b.n, 0.0);

  applyGain(p, b.l, b.stereo ? b.r : nullptr, b.n, split);
  writeOutput(b);
  zeroOtherPorts(pr, at, n32);
  updateMeters(p, b.n, second != Second::copy);
  countSilence(p, inPeak, outPeak, b.n);
}

// One host block. A block longer than activation promised is processed in pieces of the work
// buffers' length, each as a block of its own, so that nothing grows on the audio thread; the
// events and the host's pause belong to the first piece.
void pl_process_impl(Plugin* p, const clap_process_t* pr) {
  apply_events(p, pr->in_events);
  emit_gui(p, pr->out_events);
  if (!p->amp || !p->amp2 || !p->proto || pr->audio_inputs_count == 0 || pr->audio_outputs_count == 0 ||
      !pr->audio_outputs || pr->frames_count > INT_MAX || p->bufL.empty() || p->bufR.empty()) {
    zeroOut(pr);
    return;
  }
  const uint32_t piece = static_cast<uint32_t>(std::min({p->bufL.size(), p->bufR.size(), size_t{INT_MAX}}));
  bool paused = !p->idle.load() && hostPaused(p, pr);
  for (uint32_t at = 0; at < pr->frames_count; at += piece) {
    processPart(p, pr, at, std::min(piece, pr->frames_count - at), paused);
    paused = false;
  }
}

}  // namespace

q3::Setting settingOf(const Plugin& p) {
  double v[N_PARAMS];
  for (int id = 0; id < N_PARAMS; ++id) v[id] = p.param[id].load();
  return q3::settingFromParams(v);
}

// Audio thread. No allocation: the amplifiers were prepared for every setting.
void Plugin::applyTo(q3::Amp* a, bool force) const {
  a->inGain = param[ID_INSTRUMENT].load() / 1000.0;
  a->clip = param[ID_CLIP].load() > 0.5;
  const q3::Setting t = settingOf(*this);
  a->target = t;
  // Switches act at once; knobs glide from where the core is.
  if (!t.sameSwitches(a->core.setting)) {
    q3::Setting s = a->core.setting;
    s.eq1On = t.eq1On;
    s.eq2On = t.eq2On;
    s.taper = t.taper;
    a->core.apply(s);
  }
  if (force) {
    a->core.apply(t);
    a->tick = 0;
  }
}

// Audio thread: writes only the host's buffers.
void zeroOut(const clap_process_t* process) {
  if (!process->audio_outputs) return;
  for (uint32_t port = 0; port < process->audio_outputs_count; ++port)
    writeZeros(process->audio_outputs[port], 0, process->frames_count);
}

void ask_main(Plugin* p) {
  if (!p->callbackAsked.exchange(true) && p->host && p->host->request_callback)
    p->host->request_callback(p->host);
}

// Audio thread: no allocation (offline, a changed oversampling choice builds its set here), no lock
// but the editor queue's, no virtual call; an exception of the block is caught here and turns the
// block into silence.
clap_process_status pl_process(const clap_plugin_t* plugin, const clap_process_t* process) {
  Plugin* p = self(plugin);
  if (!p || !process) return CLAP_PROCESS_ERROR;
  DenormalsOff ftz;
  const bool paced = pacedCall(p, steadyNs());
  try {
    pl_process_impl(p, process);
  } catch (...) {
    zeroOut(process);
  }
  p->hostPaced = paced;
  p->lastFrames = process->frames_count;
  p->lastProcessEnd = steadyNs();
  p->nextSteadyTime = process->steady_time >= 0 ? process->steady_time + process->frames_count : -1;
  return CLAP_PROCESS_CONTINUE;
}

namespace {

bool rn_hard_realtime(const clap_plugin_t*) { return false; }

bool rn_set(const clap_plugin_t* plugin, clap_plugin_render_mode mode) {
  Plugin* p = self(plugin);
  if (!p || (mode != CLAP_RENDER_REALTIME && mode != CLAP_RENDER_OFFLINE)) return false;
  p->offline.store(mode == CLAP_RENDER_OFFLINE);
  return true;
}

}  // namespace

const clap_plugin_render_t EXT_RENDER = {
    .has_hard_realtime_requirement = rn_hard_realtime,
    .set = rn_set,
};
