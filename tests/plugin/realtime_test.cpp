// Real-time safety of process, and an exception inside a block. This executable replaces the
// global allocation functions and pthread_mutex_lock (which every std::mutex and
// std::recursive_mutex lock goes through) with versions that count, per thread, while a test asks
// them to; the allocation functions can also fail on request, as an exhausted heap would. The
// shell's units are linked in and the instance is made through their clap_entry.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "tests/plugin/audio.h"
#include "tests/plugin/linked.h"

namespace {

struct Probe {
  bool on = false;         // count on this thread
  long allocations = 0;
  long releases = 0;
  long locks = 0;
  const void* lockedAt[16] = {};  // the first mutexes locked (no allocation to record them)
  int failIn = -1;         // allocations until one fails, -1 for never
};
thread_local Probe probe;

void* allocate(std::size_t n, std::size_t align = 0) {
  if (probe.on) ++probe.allocations;
  if (probe.failIn >= 0 && probe.failIn-- == 0) throw std::bad_alloc();
  if (n == 0) n = 1;
  void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (n + align - 1) / align * align) : std::malloc(n);
  if (!p) throw std::bad_alloc();
  return p;
}
void release(void* p) noexcept {
  if (p && probe.on) ++probe.releases;
  std::free(p);
}

using LockFn = int (*)(pthread_mutex_t*);
std::atomic<LockFn> realLock{nullptr}, realTryLock{nullptr};

// The next definition after this executable's (the C library's, or a sanitizer's interceptor).
LockFn next(std::atomic<LockFn>& slot, const char* name) {
  LockFn f = slot.load();
  if (!f) {
    f = reinterpret_cast<LockFn>(dlsym(RTLD_NEXT, name));
    slot.store(f);
  }
  return f;
}
void countLock(pthread_mutex_t* m) {
  if (!probe.on) return;
  if (probe.locks < 16) probe.lockedAt[probe.locks] = m;
  ++probe.locks;
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate(n, std::size_t(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate(n, std::size_t(a)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }

extern "C" int pthread_mutex_lock(pthread_mutex_t* m) {
  countLock(m);
  return next(realLock, "pthread_mutex_lock")(m);
}
extern "C" int pthread_mutex_trylock(pthread_mutex_t* m) {
  countLock(m);
  return next(realTryLock, "pthread_mutex_trylock")(m);
}

namespace {

constexpr double RATE = 48000;
constexpr uint32_t BLOCK = 256;

class Realtime : public LinkedTest {
 protected:
  void TearDown() override {
    plugin()->stop_processing(plugin());
    plugin()->deactivate(plugin());
  }
};

TEST_F(Realtime, SteadyStateProcessAllocatesNothingAndLocksOnlyTheEditorQueue) {
  struct Case {
    const char* name;
    uint32_t inChannels, outChannels;
    bool differ, wide, autoReference, fourTimes, knobMoves;
  };
  const Case cases[] = {
      {"mono", 1, 1, false, false, false, false, false},
      {"identical stereo", 2, 2, false, false, false, false, false},
      {"different stereo", 2, 2, true, false, false, false, false},
      {"64-bit buffers", 2, 2, true, true, false, false, false},
      {"automatic input reference", 2, 2, false, false, true, false, false},
      {"4x oversampling", 1, 2, false, false, false, true, false},
      // The counters do see allocations: a knob that glides recompiles the circuit.
      {"a knob gliding (not steady)", 1, 1, false, false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setValue(19, c.autoReference ? 0 : 1);
    setValue(16, c.fourTimes ? 1 : 0);
    setValue(0, 5);
    ASSERT_TRUE(plugin()->activate(plugin(), RATE, 1, 512));
    ASSERT_TRUE(plugin()->start_processing(plugin()));
    testhost::AudioPort in(c.inChannels, BLOCK, c.wide), out(c.outChannels, BLOCK, c.wide);
    testhost::InputEvents knob;
    knob.paramValue(0, 8);
    clap_process_t proc{};
    proc.frames_count = BLOCK;
    proc.audio_inputs = &in.buffer;
    proc.audio_outputs = &out.buffer;
    proc.audio_inputs_count = proc.audio_outputs_count = 1;
    long allocations = 0, releases = 0, locks = 0, otherLocks = 0;
    // 40 blocks to settle (the reset, the second channel's copy, the first meter refresh), then
    // 40 counted ones (0.21 s: two meter refreshes).
    for (int b = 0; b < 80; ++b) {
      for (uint32_t ch = 0; ch < c.inChannels; ++ch) {
        const Signal s = sine(ch && c.differ ? 0.3 : 0.6, 110.0, RATE, BLOCK, size_t(b) * BLOCK);
        for (uint32_t k = 0; k < BLOCK; ++k) {
          if (c.wide)
            in.f64[ch][k] = s[k];
          else
            in.f32[ch][k] = s[k];
        }
      }
      proc.in_events = c.knobMoves && b == 40 ? knob.list() : nullptr;
      probe = Probe{};
      probe.on = b >= 40;
      plugin()->process(plugin(), &proc);
      probe.on = false;
      allocations += probe.allocations;
      releases += probe.releases;
      locks += probe.locks;
      for (long k = 0; k < std::min(probe.locks, 16L); ++k)
        otherLocks += probe.lockedAt[k] != record().guiEvM.native_handle();
    }
    if (c.knobMoves) {
      EXPECT_GT(allocations, 0);
    } else {
      EXPECT_EQ(allocations, 0);
      EXPECT_EQ(releases, 0);
    }
    EXPECT_EQ(locks, 40);  // the editor queue's, once per block
    EXPECT_EQ(otherLocks, 0);
    plugin()->stop_processing(plugin());
    plugin()->deactivate(plugin());
  }
}

// A host's output list that stores into a fixed array, so the only allocations counted are the
// plug-in's.
struct FixedOutput {
  clap_output_events_t list{this, push};
  int count = 0;
  static bool push(const clap_output_events_t* l, const clap_event_header_t*) {
    ++static_cast<FixedOutput*>(l->ctx)->count;
    return true;
  }
};

TEST_F(Realtime, EditorEditsLeaveTheAudioThreadWithoutAllocationOrFree) {
  ASSERT_TRUE(plugin()->activate(plugin(), RATE, 1, 512));
  ASSERT_TRUE(plugin()->start_processing(plugin()));
  testhost::AudioPort in(2, BLOCK), out(2, BLOCK);
  FixedOutput events;
  clap_process_t proc{};
  proc.frames_count = BLOCK;
  proc.audio_inputs = &in.buffer;
  proc.audio_outputs = &out.buffer;
  proc.audio_inputs_count = proc.audio_outputs_count = 1;
  proc.out_events = &events.list;
  long allocations = 0, releases = 0;
  for (int b = 0; b < 80; ++b) {
    {
      // The editor's pushes of one knob click, made on this (main) thread while not counted.
      std::lock_guard<std::mutex> lock(record().guiEvM);
      record().guiEv.push({b % 20, 0.0, q3edit::BEGIN});
      record().guiEv.push({b % 20, 0.5, q3edit::VALUE});
      record().guiEv.push({b % 20, 0.0, q3edit::END});
    }
    probe = Probe{};
    probe.on = b >= 40;
    plugin()->process(plugin(), &proc);
    probe.on = false;
    allocations += probe.allocations;
    releases += probe.releases;
  }
  EXPECT_EQ(events.count, 240);
  EXPECT_EQ(allocations, 0);
  EXPECT_EQ(releases, 0) << "draining the editor queue freed memory on the audio thread";
}

TEST_F(Realtime, AnExceptionInABlockGivesSilenceAndTheNextBlockIsNormal) {
  struct Case {
    const char* name;
    uint32_t failingFrames;  // frames of the block whose first allocation fails
    bool knobMoves;          // that block also carries a knob change, which glides
    bool restarts;           // the block after starts the amplifier from its prototype
  };
  const Case cases[] = {
      // The work buffers must grow for a block longer than activation promised.
      {"growing the work buffers fails", 2048, false, false},
      // The glide step recompiles the circuit inside the amplifier; an amplifier interrupted
      // there cannot run on and starts again from the prototype.
      {"a glide step inside the amplifier fails", BLOCK, true, true},
  };
  setValue(19, 1);
  ASSERT_TRUE(plugin()->activate(plugin(), RATE, 1, 512));
  Reference base(RATE, 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setValue(0, 5);
    ASSERT_TRUE(plugin()->start_processing(plugin()));
    Reference ref = base;
    ref.set(q3::Setting());
    const Signal x = sine(0.6, 110.0, RATE, 2 * BLOCK);
    ASSERT_EQ(firstDifference(processBlock(plugin(), {x}, 1)[0], ref.run(x)), -1);

    testhost::InputEvents knob;
    knob.paramValue(0, 8);
    const Signal big = sine(0.6, 110.0, RATE, c.failingFrames);
    testhost::AudioPort in(1, c.failingFrames), out(2, c.failingFrames, false, 7.0);
    in.f32[0] = big;
    clap_process_t proc{};
    proc.frames_count = c.failingFrames;
    proc.audio_inputs = &in.buffer;
    proc.audio_outputs = &out.buffer;
    proc.audio_inputs_count = proc.audio_outputs_count = 1;
    proc.in_events = c.knobMoves ? knob.list() : nullptr;
    probe.failIn = 0;
    EXPECT_EQ(plugin()->process(plugin(), &proc), CLAP_PROCESS_CONTINUE);
    EXPECT_EQ(probe.failIn, -1) << "no allocation was made";
    probe.failIn = -1;
    for (const auto& ch : out.f32) EXPECT_EQ(firstDifference(std::vector<double>(ch.begin(), ch.end()), Signal(c.failingFrames, 0.0f)), -1);

    const Channels next = processBlock(plugin(), {x}, 1);
    if (c.restarts) {
      Reference fresh = base;
      q3::Setting louder;
      louder.volume = 0.8;
      fresh.set(louder);
      // The plug-in's amplifier compiles this setting incrementally from its previous one, the
      // reference in one go: a float rounding step or two apart (1.2e-7 at full scale).
      EXPECT_EQ(firstDifference(next[0], fresh.run(x), 2.4e-7), -1);
    } else {
      EXPECT_EQ(firstDifference(next[0], ref.run(x)), -1);
    }
    plugin()->stop_processing(plugin());
  }
}

}  // namespace
