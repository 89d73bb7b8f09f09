// The hand-over of the audio path: which amplifier set plays, and the fades that hide a change of
// it (a set the rebuild worker delivered, a foot switch or power-amp change, a reset). One phase says
// where the hand-over stands. beginBlock moves it at the start of every block, in the order the
// steps must run in; within the block the switch point and the gain stage move it at the samples
// where a switch takes effect, a hold ends and a fade ends.
//
// Audio thread, per-block and per-sample: no allocation, no lock, no amplifier freed (a set the
// audio thread is done with goes onto the retired list for the main thread). dropHandOver is the
// one main-thread call, made while no block runs.
#pragma once

struct Plugin;

enum class Phase : unsigned char {
  fresh,       // reset, nothing played since: the output gain starts at its target, and a switch
               // change takes effect at once (there is no sound to fade)
  steady,      // the running set plays at full gain
  swapOut,     // a delivered set is staged; the running one fades out and, once silent, is
               // swapped for it at the next block start (at once when a reset is due)
  switchOut,   // a switch change waits for the end of a fade-out
  switchHold,  // the switch change took effect: silent samples before its fade-in (fadeHold)
  fadeIn,      // fading in after a swap or a switch change
};

// Block start, before any sample is read. The steps, in this order:
//  1. A reset is due when one was asked (reset call, start_processing, an interrupted block) or
//     the host paused (`paused`, judged by the caller).
//  2. A set the worker delivered is taken unless a swap or a switch change is under way: staged
//     under a fade-out (swapOut), or retired when it no longer matches the oversampling choice or
//     matches the running one. Offline, a set for a changed choice is built here and staged now.
//  3. A staged set swaps in once faded out, and at once when a reset is due (the reset would end
//     its fade-out, and a set staged without one never swaps in) or while processing is idle on
//     silence (no fade advances then, and there is nothing to hide).
//  4. The reset: the running amplifier restarts from its prototype with every parameter (fresh).
//  5. Parameter changes: a switch change while sound plays waits for a fade-out (switchOut);
//     anything else reaches the amplifiers now.
void beginBlock(Plugin* p, bool paused);

// The sample of a block of n at which the waiting switch change takes effect: where its fade-out
// ends, 0 if it ended in an earlier block; -1 when no switch takes effect in this block.
int switchPoint(const Plugin* p, int n);
// Applies the waiting switch change, with every other parameter, to the amplifiers (run stage, at
// the switch point).
void applySwitch(Plugin* p);

// The output gain (a 20 ms one-pole smoother) and the fades, sample by sample over channel l and,
// when not null, r. At sample `split` (the switch point, -1 none) the switched sound starts with
// the hold and then fades in.
void applyGain(Plugin* p, float* l, float* r, int n, int split);

// Ends any hand-over: frees a staged set, drops the fades (main thread, no block running).
void dropHandOver(Plugin* p);
