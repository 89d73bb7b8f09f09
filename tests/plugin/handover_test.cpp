// The hand-over of the audio path as a state machine, driven step by step on an activated record
// without a block: each row puts the hand-over into a phase, lets one thing happen (a delivery, a
// reset, a parameter change, or samples played) and reads where it went and what it did.
#include <cmath>
#include <ostream>

#include "model/amp.h"
#include "tests/plugin/linked.h"

std::ostream& operator<<(std::ostream& os, Phase ph) {
  const char* const names[] = {"fresh", "steady", "swapOut", "switchOut", "switchHold", "fadeIn"};
  return os << names[static_cast<int>(ph)];
}

namespace {

constexpr double RATE = 48000.0;
constexpr double PI = 3.141592653589793;
constexpr int SWAP = 144;    // a 3 ms swap fade at 48 kHz, samples
constexpr int SWITCH = 192;  // the 4 ms fade-in after a switch change
constexpr int HOLD = 31;     // silent samples from the switch on: the switch sample and 30 held
constexpr clap_id EQ1 = 8, VOLUME = 0;

double raised(double t) { return 0.5 - 0.5 * std::cos(PI * t); }

class HandOverSteps : public LinkedTest {
 protected:
  void SetUp() override {
    LinkedTest::SetUp();
    ASSERT_TRUE(plugin()->activate(plugin(), RATE, 1, 1024));
    ASSERT_TRUE(plugin()->start_processing(plugin()));
  }
  void TearDown() override {
    plugin()->stop_processing(plugin());
    plugin()->deactivate(plugin());
  }
  // A set as the worker delivers it, at the given factor.
  static Plugin::AmpSet* delivered(int factor) {
    auto* set = new Plugin::AmpSet;
    set->amp = newAmp(RATE, factor, nullptr);
    set->amp2.reset(new q3::Amp(*set->amp));
    set->proto.reset(new q3::Amp(*set->amp));
    return set;
  }
};

enum class Event { none, deliver, deliverOtherFactor, deliverWithReset, reset, hostGap, switchChange, knobChange, play };
enum class Runs { old, staged, delivered };  // the set running afterwards
enum class Back { nothing, old, delivered };  // the set on the retired list for the main thread
enum class Change { any, waits, applied };    // the row's parameter change and the amplifiers

TEST_F(HandOverSteps, EachPhaseAnswersEachEventAsDesigned) {
  struct Row {
    const char* name;
    Phase from;
    int len, pos, hold;  // the fade the phase starts with
    Event event;
    int samples;  // played, for Event::play
    Phase to;
    int toPos;  // -1: any
    Runs runs;
    Back back;
    bool waits;     // the delivery still waits in `ready`
    Change change;  // EQ 1 switched off (a switch phase or event), or volume to 9 (a knob event)
    double gain;    // factor of the next sample, at output gain 1
  };
  const Row rows[] = {
      // A delivery.
      {"steady: staged, the fade-out starts at full gain", Phase::steady, 0, 0, 0, Event::deliver, 0,
       Phase::swapOut, 0, Runs::old, Back::nothing, false, Change::any, 1.0},
      {"a quarter into a fade-in: the fade-out starts from the gain reached, not from full gain", Phase::fadeIn,
       SWAP, 36, 0, Event::deliver, 0, Phase::swapOut, 108, Runs::old, Back::nothing, false, Change::any,
       raised(0.25)},
      {"in the hold before a fade-in: silent already, so swapped in at once", Phase::switchHold, SWITCH, 0, 12,
       Event::deliver, 0, Phase::fadeIn, 0, Runs::delivered, Back::old, false, Change::any, 0.0},
      {"during a swap's fade-out: it waits", Phase::swapOut, SWAP, 72, 0, Event::deliver, 0, Phase::swapOut, 72,
       Runs::old, Back::nothing, true, Change::any, 0.5},
      {"during a switch's fade-out: it waits", Phase::switchOut, SWAP, 72, 0, Event::deliver, 0, Phase::switchOut,
       72, Runs::old, Back::nothing, true, Change::waits, 0.5},
      {"for a factor no longer asked for: back to the main thread, no fade", Phase::steady, 0, 0, 0,
       Event::deliverOtherFactor, 0, Phase::steady, 0, Runs::old, Back::delivered, false, Change::any, 1.0},
      {"with a reset due: swapped in at once, then reset", Phase::fresh, 0, 0, 0, Event::deliverWithReset, 0,
       Phase::fresh, 0, Runs::delivered, Back::old, false, Change::any, 1.0},
      // The swap and the reset.
      {"swap fade-out over: the staged set runs, fading in", Phase::swapOut, SWAP, SWAP, 0, Event::none, 0,
       Phase::fadeIn, 0, Runs::staged, Back::old, false, Change::any, 0.0},
      {"swap fade-out half done: nothing moves", Phase::swapOut, SWAP, 72, 0, Event::none, 0, Phase::swapOut, 72,
       Runs::old, Back::nothing, false, Change::any, 0.5},
      {"swap fade-out half done, a reset: the staged set swaps in first", Phase::swapOut, SWAP, 72, 0, Event::reset,
       0, Phase::fresh, 0, Runs::staged, Back::old, false, Change::any, 1.0},
      {"swap fade-out half done, a host gap: as a reset", Phase::swapOut, SWAP, 72, 0, Event::hostGap, 0,
       Phase::fresh, 0, Runs::staged, Back::old, false, Change::any, 1.0},
      {"steady, a reset", Phase::steady, 0, 0, 0, Event::reset, 0, Phase::fresh, 0, Runs::old, Back::nothing, false,
       Change::any, 1.0},
      {"switch fade-out, a reset: the switch comes with the reset", Phase::switchOut, SWAP, 72, 0, Event::reset, 0,
       Phase::fresh, 0, Runs::old, Back::nothing, false, Change::applied, 1.0},
      // Parameter changes.
      {"steady, a switch change: it waits for a fade-out", Phase::steady, 0, 0, 0, Event::switchChange, 0,
       Phase::switchOut, 0, Runs::old, Back::nothing, false, Change::waits, 1.0},
      {"fresh, a switch change: at once, nothing was heard", Phase::fresh, 0, 0, 0, Event::switchChange, 0,
       Phase::fresh, 0, Runs::old, Back::nothing, false, Change::applied, 1.0},
      {"fading in, a switch change: at once, under the fade", Phase::fadeIn, SWAP, 36, 0, Event::switchChange, 0,
       Phase::fadeIn, 36, Runs::old, Back::nothing, false, Change::applied, raised(0.25)},
      {"steady, a knob change: at once", Phase::steady, 0, 0, 0, Event::knobChange, 0, Phase::steady, 0, Runs::old,
       Back::nothing, false, Change::applied, 1.0},
      // Samples played.
      {"switch fade-out ending in the block: the switch there, then the hold", Phase::switchOut, SWAP, 100, 0,
       Event::play, 64, Phase::switchHold, 0, Runs::old, Back::nothing, false, Change::applied, 0.0},
      {"switch fade-out ended with the last block: switch, hold, fade-in", Phase::switchOut, SWAP, SWAP, 0,
       Event::play, 64, Phase::fadeIn, 64 - HOLD, Runs::old, Back::nothing, false, Change::applied,
       raised(double(64 - HOLD) / SWITCH)},
      {"hold ending in the block: the fade-in starts", Phase::switchHold, SWITCH, 0, 10, Event::play, 16,
       Phase::fadeIn, 6, Runs::old, Back::nothing, false, Change::any, raised(6.0 / SWITCH)},
      {"fade-in ending in the block", Phase::fadeIn, SWAP, 140, 0, Event::play, 8, Phase::steady, -1, Runs::old,
       Back::nothing, false, Change::any, 1.0},
      {"swap fade-out ending in the block: silent to its end, the swap waits for the next", Phase::swapOut, SWAP,
       140, 0, Event::play, 8, Phase::swapOut, SWAP, Runs::old, Back::nothing, false, Change::any, 0.0},
  };

  Plugin& p = record();
  const double volume = p.param[VOLUME].load();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // From a clean reset: no set in flight, every parameter applied, EQ 1 on.
    dropHandOver(&p);
    freeSet(p.ready.exchange(nullptr));
    freeList(p.retired.exchange(nullptr));
    p.param[EQ1].store(1.0);
    p.param[VOLUME].store(volume);
    p.resetAsked = true;
    beginBlock(&p, false);
    ASSERT_EQ(p.phase, Phase::fresh);
    ASSERT_EQ(p.gainTarget, 1.0);

    // Into the row's phase. A switch phase has EQ 1 switched off, not yet applied.
    p.phase = r.from;
    p.fadeLen = r.len;
    p.fadePos = r.pos;
    p.fadeHold = r.hold;
    p.gain = 1.0;
    if (r.from == Phase::swapOut) p.staged = delivered(2);
    if (r.from == Phase::switchOut) p.param[EQ1].store(0.0);
    p.rebuilding = true;
    p.callbackAsked = false;
    const q3::Amp* old = p.amp.get();
    const q3::Amp* staged = p.staged ? p.staged->amp.get() : nullptr;
    const q3::Amp* fromWorker = nullptr;
    auto deliver = [&](int factor) {
      Plugin::AmpSet* set = delivered(factor);
      fromWorker = set->amp.get();
      p.ready = set;
    };

    switch (r.event) {
      case Event::none:
      case Event::play:
        break;
      case Event::deliver:
        deliver(2);
        break;
      case Event::deliverOtherFactor:
        deliver(4);
        break;
      case Event::deliverWithReset:
        deliver(2);
        p.resetAsked = true;
        break;
      case Event::reset:
        p.resetAsked = true;
        break;
      case Event::hostGap:
        break;
      case Event::switchChange:
        p.param[EQ1].store(0.0);
        p.paramsDirty = true;
        break;
      case Event::knobChange:
        p.param[VOLUME].store(9.0);
        p.paramsDirty = true;
        break;
    }
    if (r.event == Event::play) {
      std::vector<float> ones(size_t(r.samples), 1.0f);
      const int split = switchPoint(&p, r.samples);
      if (split >= 0) applySwitch(&p);
      applyGain(&p, ones.data(), nullptr, r.samples, split);
    } else {
      beginBlock(&p, r.event == Event::hostGap);
    }

    EXPECT_EQ(p.phase, r.to);
    if (r.toPos >= 0) {
      EXPECT_EQ(p.fadePos, r.toPos);
    }
    EXPECT_EQ(p.staged != nullptr, r.to == Phase::swapOut);
    const q3::Amp* runs = r.runs == Runs::old ? old : r.runs == Runs::staged ? staged : fromWorker;
    EXPECT_EQ(p.amp.get(), runs);
    EXPECT_EQ(p.amp->os, 2);
    const Plugin::AmpSet* back = p.retired.load();
    if (r.back == Back::nothing) {
      EXPECT_EQ(back, nullptr);
    } else if (back) {
      EXPECT_EQ(back->amp.get(), r.back == Back::old ? old : fromWorker);
      EXPECT_EQ(back->next, nullptr);
      EXPECT_FALSE(p.rebuilding);  // the main thread may start the next build
    } else {
      ADD_FAILURE() << "nothing went back to the main thread";
    }
    EXPECT_EQ(p.callbackAsked.load(), r.back != Back::nothing);
    EXPECT_EQ(p.ready.load() != nullptr, r.waits);
    const int id = r.event == Event::knobChange ? VOLUME : EQ1;
    const double want = r.event == Event::knobChange ? 9.0 : 0.0;
    if (r.change == Change::waits) {
      EXPECT_NE(p.applied[id], want);
    } else if (r.change == Change::applied) {
      EXPECT_EQ(p.applied[id], want);
    }

    float next = 1.0f;
    applyGain(&p, &next, nullptr, 1, -1);
    EXPECT_NEAR(next, r.gain, 1e-6);
  }
  dropHandOver(&p);
}

}  // namespace
