// The hand-over of the audio path: the phase transitions at a block's start, the switch point, and
// the gain stage with its fades.
#include "plugin/handover.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "model/amp.h"
#include "plugin/q3plugin.h"

namespace {

constexpr double PI = 3.141592653589793;
constexpr double SWAP_FADE_S = 0.003;   // fade-out before and fade-in after an amplifier swap
constexpr double SWITCH_FADE_S = 0.004; // fade-in after a switch change
constexpr int SWITCH_HOLD = 30;         // zeros held after the switch sample, before its fade-in
constexpr double GAIN_TAU_S = 0.02;     // output-gain smoother
// The choice parameters that change the circuit or the power amplifier while audio runs, and so
// switch under a fade: EQ 1 on, EQ 2 on, power amp, pot taper.
constexpr int SWITCH_IDS[] = {8, 13, 14, 18};
constexpr int ID_OUTPUT = 17;

// Length in samples of a fade of the given seconds at the current rate, at least 1.
int fadeSamples(const Plugin* p, double seconds) {
  const double n = seconds * p->sampleRate;
  return n < 1.0 ? 1 : n > 1e9 ? 1000000000 : static_cast<int>(std::lround(n));
}

void startFade(Plugin* p, Phase phase, double seconds) {
  p->phase = phase;
  p->fadeLen = fadeSamples(p, seconds);
  p->fadePos = 0;
  p->fadeHold = 0;
}

// The fade-out before a swap. When a fade-in (or the silence before one) is still running, the
// fade-out starts from the gain the output has now instead of from full gain, which would click:
// the raised cosine is symmetric, so a fade-in at t continues as a fade-out at 1 - t.
void startSwapFadeOut(Plugin* p) {
  const bool fadingIn = p->phase == Phase::fadeIn || p->phase == Phase::switchHold;
  const double t = p->phase == Phase::fadeIn ? double(p->fadePos) / p->fadeLen : 0.0;
  startFade(p, Phase::swapOut, SWAP_FADE_S);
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

// A delivered set waits in staged for its fade-out. A set that no longer matches was built for a
// choice that changed again meanwhile, or, offline, comes after the block that saw the change built
// its own: the main thread frees it, and builds anew if the running factor still differs from the
// request.
void takeDelivery(Plugin* p) {
  if (p->phase == Phase::swapOut || p->phase == Phase::switchOut) return;
  Plugin::AmpSet* set = p->ready.exchange(nullptr);
  if (!set) return;
  const bool late = p->offline.load() && set->amp && set->amp->os == p->curFactor.load();
  if (set->amp && set->amp2 && set->proto && set->amp->os == requestedFactor(*p) && !late) {
    p->staged = set;
    startSwapFadeOut(p);
  } else {
    retire(p, set);
    p->rebuilding.store(false);
    ask_main(p);
  }
}

// Offline there is no deadline, and a render must not depend on when a worker finishes: the set
// for a changed oversampling choice is built on this thread, now, and staged at this very block, so
// that two renders of the same input and automation switch at the same sample. A worker's set for
// the same factor, delivered later, finds it running and goes back to the main thread.
void buildOffline(Plugin* p) {
  if (!p->offline.load() || p->phase == Phase::swapOut || p->phase == Phase::switchOut) return;
  const int factor = requestedFactor(*p);
  if (factor == p->curFactor.load()) return;
  p->staged = buildSet(p->sampleRate, factor);
  startSwapFadeOut(p);
}

// The staged set runs from here, and the one it replaces goes to the main thread.
void swapIn(Plugin* p) {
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
  startFade(p, Phase::fadeIn, SWAP_FADE_S);
  ask_main(p);
}

// The amplifier restarts from the pristine prototype with every parameter at once.
void resetAmp(Plugin* p) {
  *p->amp = *p->proto;
  p->applyTo(p->amp.get(), true);
  p->paramsDirty.store(false);
  p->phase = Phase::fresh;
  p->fadeLen = p->fadePos = p->fadeHold = 0;
  for (int id = 0; id < N_PARAMS; ++id) p->applied[id] = p->param[id].load();
  p->chanSame = true;
  p->amp2Stale = true;
  p->silentSamples = 0;
  p->idle.store(false);
  p->gainTarget = outputGain(p);
  // The reset took the parameter change with it; an oversampling choice that arrived in the same
  // block would otherwise wait for the next unrelated change.
  if (p->curFactor.load() != requestedFactor(*p)) ask_main(p);
}

bool switchChanged(const Plugin* p) {
  for (int id : SWITCH_IDS)
    if (p->param[id].load() != p->applied[id]) return true;
  return false;
}

// Knob changes go to the amplifiers' targets; a switch change while sound plays waits for
// a fade-out (while one waits, later changes wait with it); a changed oversampling choice asks the
// main thread for a rebuild.
void applyParams(Plugin* p) {
  if (p->phase != Phase::switchOut) {
    if (p->phase == Phase::steady && !p->idle.load() && switchChanged(p))
      startFade(p, Phase::switchOut, SWAP_FADE_S);
    else
      applyNow(p);
  }
  p->gainTarget = outputGain(p);
  p->silentSamples = 0;
  if (p->curFactor.load() != requestedFactor(*p)) ask_main(p);
}

// The fade's factor for the next sample, advancing the fade and ending it. Raised cosine:
// c = 0.5 - 0.5 cos(pi t), t = fadePos / fadeLen; a fade-out plays 1 - c and stays silent at its end.
double fadeStep(Plugin* p) {
  switch (p->phase) {
    case Phase::fresh:
    case Phase::steady:
      return 1.0;
    case Phase::switchHold:
      if (--p->fadeHold == 0) p->phase = Phase::fadeIn;
      return 0.0;
    case Phase::swapOut:
    case Phase::switchOut:
    case Phase::fadeIn:
      break;
  }
  const double t = double(p->fadePos) / p->fadeLen;
  const double c = t < 1.0 ? 0.5 - 0.5 * std::cos(PI * t) : 1.0;
  if (p->fadePos < p->fadeLen) ++p->fadePos;
  if (p->phase != Phase::fadeIn) return 1.0 - c;
  if (p->fadePos >= p->fadeLen) p->phase = Phase::steady;
  return c;
}

}  // namespace

void beginBlock(Plugin* p, bool paused) {
  const bool reset = p->resetAsked.exchange(false) || paused;
  takeDelivery(p);
  buildOffline(p);
  // While idle on silence nothing plays that a fade could hide, and no fade advances: the new set
  // runs at once, so that the running factor follows the choice whether or not sound comes.
  if (p->phase == Phase::swapOut && (reset || p->fadePos >= p->fadeLen || p->idle.load())) swapIn(p);
  if (reset) resetAmp(p);
  if (p->paramsDirty.exchange(false)) applyParams(p);
}

int switchPoint(const Plugin* p, int n) {
  if (p->phase != Phase::switchOut) return -1;
  const int q = p->fadeLen - p->fadePos;  // samples left in the fade-out
  return q <= 0 ? 0 : q < n ? q : -1;
}

void applySwitch(Plugin* p) { applyNow(p); }

void applyGain(Plugin* p, float* l, float* r, int n, int split) {
  double w = p->phase == Phase::fresh ? p->gainTarget : p->gain;
  if (p->phase == Phase::fresh) p->phase = Phase::steady;
  const double a = std::exp(-1.0 / (GAIN_TAU_S * p->sampleRate));
  for (int j = 0; j < n; ++j) {
    w += (p->gainTarget - w) * (1.0 - a);
    if (j == split) {
      // The switch sample itself is the first silent one of the hold.
      p->phase = Phase::switchHold;
      p->fadeLen = fadeSamples(p, SWITCH_FADE_S);
      p->fadePos = 0;
      p->fadeHold = SWITCH_HOLD + 1;
    }
    const double g = fadeStep(p) * w;
    l[j] = static_cast<float>(l[j] * g);
    if (r) r[j] = static_cast<float>(r[j] * g);
  }
  p->gain = w;
}

void dropHandOver(Plugin* p) {
  freeSet(p->staged);
  p->staged = nullptr;
  p->phase = Phase::fresh;
  p->fadeLen = p->fadePos = p->fadeHold = 0;
}
