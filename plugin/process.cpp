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
#include "plugin/q3plugin.h"

namespace {

constexpr double PI = 3.141592653589793;
constexpr double SWAP_FADE_S = 0.003;   // fade-out before and fade-in after an amplifier swap
constexpr double SWITCH_FADE_S = 0.004; // fade-in after a switch change
constexpr int SWITCH_HOLD = 30;         // zeros held after the switch sample, before its fade-in
constexpr double GAIN_TAU_S = 0.02;     // output-gain smoother
constexpr double SILENT_IN = 1e-6;      // input peak below which a block counts as silent
constexpr double SILENT_OUT = 3e-4;     // output peak below which a block counts as silent
constexpr double IDLE_AFTER_S = 2.0;    // silence before processing is suspended
constexpr double GAP_MIN_S = 0.2;       // host pause that resets the amplifier state
constexpr double CONVERGED = 1e-7;      // channel outputs this close count as the same
constexpr double MAX_IN_PEAK = 1000.0;  // cap of the held input peak
constexpr double QUIET_PEAK = 0.01;     // below this held peak the input is raised by 100 only
constexpr double QUIET_FACTOR = 100.0;
// The choice parameters that change the circuit or the power amplifier while audio runs, and so
// switch under a fade: EQ 1 on, EQ 2 on, power amp, pot taper.
constexpr int SWITCH_IDS[] = {8, 13, 14, 18};
constexpr int ID_CLIP = 14, ID_INSTRUMENT = 15, ID_OUTPUT = 17, ID_REFERENCE = 19;

int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Length in samples of a fade of the given seconds at the current rate, at least 1.
int fadeSamples(const Plugin* p, double seconds) {
  const double n = seconds * p->sampleRate;
  return n < 1.0 ? 1 : n > 1e9 ? 1000000000 : static_cast<int>(std::lround(n));
}

void startFade(Plugin* p, int dir, double seconds) {
  p->fadeLen = fadeSamples(p, seconds);
  p->fadePos = 0;
  p->fadeDir = dir;
  p->fadeHold = 0;
}

// The fade-out before a swap. When a fade-in (or the silence before one) is still running, the
// fade-out starts from the gain the output has now instead of from full gain, which would click:
// the raised cosine is symmetric, so a fade-in at t continues as a fade-out at 1 - t.
void startSwapFadeOut(Plugin* p) {
  const bool fadingIn = p->fadeDir > 0;
  const double t = p->fadeHold > 0 || p->fadeLen <= 0 ? 0.0 : double(p->fadePos) / p->fadeLen;
  startFade(p, -1, SWAP_FADE_S);
  if (fadingIn) p->fadePos = static_cast<int>(std::lround((1.0 - std::min(t, 1.0)) * p->fadeLen));
}

// Lock-free push onto the retired list; the main thread takes the whole list at once.
void retire(Plugin* p, Plugin::AmpSet* set) {
  set->next = p->retired.load();
  while (!p->retired.compare_exchange_weak(set->next, set)) {
  }
}

double outputGain(const Plugin* p) { return std::pow(10.0, p->param[ID_OUTPUT].load() / 20.0); }

// The parameter values become the amplifiers' setting now; remembered as applied.
void applyNow(Plugin* p) {
  for (int id = 0; id < N_PARAMS; ++id) p->applied[id] = p->param[id].load();
  p->applyTo(p->amp.get(), false);
  if (!p->amp2Stale && p->amp2) p->applyTo(p->amp2.get(), false);
}

// Step 5: a set delivered by the worker is staged under a fade-out and swapped in once the output
// is silent (or at once before a reset). Never frees an amplifier: old ones go to `retired`.
void handOver(Plugin* p) {
  if (!p->staged && !p->switchPending) {
    if (Plugin::AmpSet* set = p->ready.exchange(nullptr)) {
      if (set->amp && set->amp2 && set->proto && set->amp->os == requestedFactor(*p)) {
        p->staged = set;
        startSwapFadeOut(p);
      } else {
        // The choice changed again while this was built; the main thread frees it and builds
        // anew if the running factor still differs from the request.
        retire(p, set);
        p->rebuilding.store(false);
        ask_main(p);
      }
    }
  }
  if (!p->staged) return;
  const bool fadedOut = p->fadeDir < 0 && p->fadePos >= p->fadeLen;
  if (!fadedOut && !p->resetAsked.load()) return;
  Plugin::AmpSet* set = p->staged;
  p->staged = nullptr;
  std::swap(p->amp, set->amp);
  std::swap(p->amp2, set->amp2);
  std::swap(p->proto, set->proto);
  retire(p, set);  // now holding the old amplifier and prototype
  p->curFactor.store(p->amp->os);
  p->chanSame = true;
  p->amp2Stale = true;
  p->paramsDirty.store(true);
  p->silentSamples = 0;
  p->rebuilding.store(false);
  startFade(p, +1, SWAP_FADE_S);
  ask_main(p);
}

// Step 7: the amplifier restarts from the pristine prototype with every parameter at once.
void resetAmp(Plugin* p) {
  *p->amp = *p->proto;
  p->applyTo(p->amp.get(), true);
  p->paramsDirty.store(false);
  p->switchPending = false;
  p->fadeLen = p->fadePos = p->fadeDir = p->fadeHold = 0;
  for (int id = 0; id < N_PARAMS; ++id) p->applied[id] = p->param[id].load();
  p->chanSame = true;
  p->amp2Stale = true;
  p->silentSamples = 0;
  p->idle.store(false);
  p->gainTarget = outputGain(p);
  p->gain = -1.0;  // the smoother starts at the target, without a ramp
  // The reset took the parameter change with it; an oversampling choice that arrived in the same
  // block would otherwise wait for the next unrelated change.
  if (p->curFactor.load() != requestedFactor(*p)) ask_main(p);
}

// Step 8: knob changes go to the amplifiers' targets; a switch change while audio runs waits for
// a fade-out; a changed oversampling choice asks the main thread for a rebuild.
void applyParams(Plugin* p) {
  if (!p->switchPending) {
    bool fade = false;
    if (p->fadeDir == 0 && p->gain >= 0.0 && !p->idle.load())
      for (int id : SWITCH_IDS) fade = fade || p->param[id].load() != p->applied[id];
    if (fade) {
      p->switchPending = true;
      startFade(p, -1, SWAP_FADE_S);
    } else {
      applyNow(p);
    }
  }
  p->gainTarget = outputGain(p);
  p->silentSamples = 0;
  if (p->curFactor.load() != requestedFactor(*p)) ask_main(p);
}

// Whether the host paused longer than a few blocks before this one. The host's steady_time, where
// it gives one, tells: a jump forward beyond the last block's end by more than the pause. A
// counter that stands still or runs back is a host's quirk, not a pause (a real restart comes with
// start_processing, which resets anyway). Only without steady_time does the wall clock decide, and
// never offline, where a stall of the host (a slow disk, a stopped process) says nothing about the
// audio: a render must not depend on how fast it ran.
bool hostPaused(const Plugin* p, const clap_process_t* pr) {
  const double pause = std::max(3.0 * pr->frames_count, GAP_MIN_S * p->sampleRate);  // samples
  if (pr->steady_time >= 0)
    return p->nextSteadyTime >= 0 && double(pr->steady_time - p->nextSteadyTime) > pause;
  if (p->offline.load() || p->lastProcessEnd == 0) return false;
  return double(steadyNs() - p->lastProcessEnd) / 1e9 * p->sampleRate > pause;
}

// Copies channel ch of an input port into dst as float; zeros where the host gave no data.
void stageInput(const clap_audio_buffer_t* in, uint32_t ch, float* dst, uint32_t n) {
  if (in && ch < in->channel_count) {
    if (in->data32) {
      if (const float* s = in->data32[ch]) {
        std::memcpy(dst, s, n * sizeof(float));
        return;
      }
    } else if (in->data64) {
      if (const double* s = in->data64[ch]) {
        for (uint32_t j = 0; j < n; ++j) dst[j] = static_cast<float>(s[j]);
        return;
      }
    }
  }
  std::fill(dst, dst + n, 0.0f);
}

void writeZeros(const clap_audio_buffer_t& b, uint32_t n) {
  for (uint32_t k = 0; k < b.channel_count; ++k) {
    if (b.data32) {
      if (float* d = b.data32[k]) std::fill(d, d + n, 0.0f);
    } else if (b.data64) {
      if (double* d = b.data64[k]) std::fill(d, d + n, 0.0);
    }
  }
}

// Output ports after the first are not the plug-in's; they get silence rather than whatever the
// host left in them.
void zeroOtherPorts(const clap_process_t* pr) {
  for (uint32_t port = 1; port < pr->audio_outputs_count; ++port) writeZeros(pr->audio_outputs[port], pr->frames_count);
}

}  // namespace

// Step 12: divides the input by the loudest peak played so far, so that it reaches 1.0.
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

namespace {

// Reads and clears the five held peaks of an amplifier as drive read-outs (fraction of the op-amp
// rail) and the output power in watts (V_peak^2 / (2 R_load)), keeping the larger of each.
void readMeters(q3::Amp& a, double out[5]) {
  for (int k = 0; k < 4; ++k) out[k] = std::max(out[k], a.peak[k] / a.parts.opRail);
  out[4] = std::max(out[4], a.peak[4] * a.peak[4] * 0.5 / a.parts.paLoad);
  for (double& v : a.peak) v = 0.0;
}

// One block. Per-sample code: no allocation beyond a host block longer than activation promised;
// no lock but the editor queue's; no virtual call.
void pl_process_impl(Plugin* p, const clap_process_t* pr) {
  apply_events(p, pr->in_events);
  emit_gui(p, pr->out_events);
  if (!p->amp || !p->amp2 || !p->proto || pr->audio_inputs_count == 0 || pr->audio_outputs_count == 0 ||
      !pr->audio_outputs || pr->frames_count > INT_MAX) {
    zeroOut(pr);
    return;
  }
  if (pr->frames_count == 0) return;
  const uint32_t n32 = pr->frames_count;
  const int n = static_cast<int>(n32);
  if (p->bufL.size() < n32 || p->bufR.size() < n32) {
    p->bufL.assign(size_t{n32} + 16, 0.0f);
    p->bufR.assign(size_t{n32} + 16, 0.0f);
  }
  const clap_audio_buffer_t* in = pr->audio_inputs;  // port 0 only
  const clap_audio_buffer_t& out = pr->audio_outputs[0];
  const bool stereo = in && in->channel_count >= 2 && out.channel_count > 1;
  float* l = p->bufL.data();
  float* r = p->bufR.data();

  double inPeak = 0.0;
  int64_t t0 = 0;
  bool ran2 = false;  // channel 2 had an amplifier of its own in this block
  int split = -1;     // sample at which the fade-in after a switch change begins
  try {
    // A host that paused longer than a few blocks gets a fresh start. Asked before the hand-over,
    // so that a set waiting there is swapped in first and the reset starts from its prototype; a
    // reset after the hand-over would end the set's fade-out and leave it staged for good.
    if (!p->idle.load() && hostPaused(p, pr)) p->resetAsked.store(true);
    handOver(p);
    if (p->resetAsked.exchange(false)) resetAmp(p);
    if (p->paramsDirty.exchange(false)) applyParams(p);

    t0 = steadyNs();
    stageInput(in, 0, l, n32);
    stageInput(in, in && in->channel_count > 1 ? 1 : 0, r, n32);
    bool compare = false;
    if (!stereo) {
      p->chanSame = true;
      p->amp2Stale = true;
    } else if (std::memcmp(l, r, n32 * sizeof(float)) != 0) {
      p->chanSame = false;
      if (p->amp2Stale) {
        *p->amp2 = *p->amp;  // channel 2 continues from channel 1's exact state
        p->amp2Stale = false;
      }
      ran2 = true;
    } else {
      ran2 = compare = !p->chanSame;
    }
    for (int j = 0; j < n; ++j) inPeak = std::max({inPeak, double(std::fabs(l[j])), double(std::fabs(r[j]))});

    if (p->idle.load() && inPeak >= SILENT_IN) {
      p->idle.store(false);
      p->silentSamples = 0;
    }
    if (p->idle.load()) {
      writeZeros(out, n32);
      zeroOtherPorts(pr);
      return;
    }

    if (p->param[ID_REFERENCE].load() < 0.5) {
      double peak = 0.0;
      const double seen = normaliseInput(p, stereo, n, peak);
      commitPeak(p, seen, peak);
    }

    auto run = [&](int start, int len) {
      if (ran2)
        q3::Amp::processPair(*p->amp, *p->amp2, l + start, r + start, len);
      else
        p->amp->process(l + start, len);
    };
    auto applySwitch = [&] {
      p->switchPending = false;
      applyNow(p);
    };
    if (!p->switchPending) {
      run(0, n);
    } else {
      const int q = std::min(n, p->fadeLen - p->fadePos);  // samples left in the fade-out
      if (q > 0) {
        run(0, q);
        if (q < n) {
          applySwitch();
          run(q, n - q);
          split = q;
        }
      } else {
        applySwitch();
        run(0, n);
        split = 0;
      }
    }

    if (compare) {
      bool same = true;
      for (int j = 0; j < n && same; ++j) same = std::fabs(double(l[j]) - double(r[j])) <= CONVERGED;
      if (same) {
        p->chanSame = true;
        p->amp2Stale = true;
      }
    }
  } catch (...) {
    // An amplifier interrupted half-way (out of memory inside a setting change or a copy) is in no
    // state to run again: the next block starts it from the prototype.
    p->resetAsked.store(true);
    throw;
  }
  if (stereo && !ran2) std::memcpy(r, l, n32 * sizeof(float));

  const int64_t t1 = steadyNs();
  p->cpuLoad.store(0.9 * p->cpuLoad.load() + 0.1 * ((t1 - t0) / 1e9) / (n / p->sampleRate));

  double outPeak = 0.0;
  for (int j = 0; j < n; ++j) outPeak = std::max(outPeak, double(std::fabs(l[j])));
  if (stereo)
    for (int j = 0; j < n; ++j) outPeak = std::max(outPeak, double(std::fabs(r[j])));

  // Output gain (a 20 ms one-pole smoother) and the fades, sample by sample.
  double w = p->gain < 0.0 ? p->gainTarget : p->gain;
  const double a = std::exp(-1.0 / (GAIN_TAU_S * p->sampleRate));
  for (int j = 0; j < n; ++j) {
    w += (p->gainTarget - w) * (1.0 - a);
    double g;
    if (j == split) {
      p->fadeLen = fadeSamples(p, SWITCH_FADE_S);
      p->fadePos = 0;
      p->fadeDir = +1;
      p->fadeHold = SWITCH_HOLD;
      g = 0.0;
    } else if (p->fadeDir == 0) {
      g = w;
    } else if (p->fadeHold > 0) {
      --p->fadeHold;
      g = 0.0;
    } else {
      // Raised cosine: c = 0.5 - 0.5 cos(pi t), t = fadePos / fadeLen.
      const double t = double(p->fadePos) / p->fadeLen;
      const double c = t < 1.0 ? 0.5 - 0.5 * std::cos(PI * t) : 1.0;
      if (p->fadePos < p->fadeLen) ++p->fadePos;
      if (p->fadeDir < 0) {
        g = (1.0 - c) * w;
      } else {
        g = c * w;
        if (p->fadePos >= p->fadeLen) p->fadeDir = 0;
      }
    }
    l[j] = static_cast<float>(l[j] * g);
    if (stereo) r[j] = static_cast<float>(r[j] * g);
  }
  p->gain = w;

  // Port 0: channel 2 from bufR in a stereo block, every other channel from bufL (so a mono block
  // feeds every output channel). The input was copied first, so in-place buffers are safe.
  for (uint32_t k = 0; k < out.channel_count; ++k) {
    const float* src = k == 1 && stereo ? r : l;
    if (out.data32) {
      if (float* d = out.data32[k]) std::memcpy(d, src, n32 * sizeof(float));
    } else if (out.data64) {
      if (double* d = out.data64[k])
        for (uint32_t j = 0; j < n32; ++j) d[j] = src[j];
    }
  }
  zeroOtherPorts(pr);

  // Meters, every 100 ms.
  if (p->meterCount + int64_t{n} >= p->sampleRate / 10.0) {
    p->meterCount = 0;
    double m[5] = {0, 0, 0, 0, 0};
    readMeters(*p->amp, m);
    if (ran2) readMeters(*p->amp2, m);
    for (int k = 0; k < 5; ++k) p->meter[k].store(m[k]);
  } else {
    p->meterCount += n;
  }

  // After two seconds of silence in and out the amplifiers stop until sound returns; never while
  // a rebuild is in flight, whose swap needs blocks to run.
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
    writeZeros(process->audio_outputs[port], process->frames_count);
}

void ask_main(Plugin* p) {
  if (!p->callbackAsked.exchange(true) && p->host && p->host->request_callback)
    p->host->request_callback(p->host);
}

// Audio thread: no allocation in steady state, no lock but the editor queue's, no virtual call;
// an exception of the block is caught here and turns the block into silence.
clap_process_status pl_process(const clap_plugin_t* plugin, const clap_process_t* process) {
  Plugin* p = self(plugin);
  if (!p || !process) return CLAP_PROCESS_ERROR;
  DenormalsOff ftz;
  try {
    pl_process_impl(p, process);
  } catch (...) {
    zeroOut(process);
  }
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
