// Real-time safety of process, and an exception inside a block. This executable replaces the
// C allocation functions (malloc, calloc, realloc, free and the aligned ones), the global operator
// new and delete, and pthread_mutex_lock and pthread_mutex_trylock (which every std::mutex and
// std::recursive_mutex lock and try_lock go through) with versions that count, per thread, while a
// test asks them to; operator new can also
// fail on request, as an exhausted heap would. The shell's units are linked in and the instance is
// made through their clap_entry.
#include <dlfcn.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <thread>

#include "lv2/layout.h"
#include "plugin/params.h"
#include "model/amp.h"
#include "tests/plugin/audio.h"
#include "tests/plugin/linked.h"

// A sanitizer's runtime owns the C allocation functions and calls them while it starts, before
// this executable can run code of its own: under a sanitizer only operator new and delete are
// counted (the C functions are counted by the plain build's run).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define COUNT_C_ALLOCATIONS 0
#else
#define COUNT_C_ALLOCATIONS 1
#endif

namespace {

struct Probe {
  bool on = false;         // count on this thread
  long allocations = 0;
  long releases = 0;
  long locks = 0;                 // pthread_mutex_lock: a wait
  long tryLocks = 0;              // pthread_mutex_trylock: never a wait
  const void* lockedAt[16] = {};  // the first mutexes locked or tried (no allocation to record them)
  int failIn = -1;         // operator new calls until one fails, -1 for never
};
thread_local Probe probe;

#if COUNT_C_ALLOCATIONS
// The allocator behind this executable's functions: the next definition in the search order (the
// C library's, or a sanitizer's). dlsym may itself allocate while it looks them up; those requests
// are served from a small static arena that is never freed.
struct Real {
  void* (*malloc)(std::size_t) = nullptr;
  void* (*calloc)(std::size_t, std::size_t) = nullptr;
  void* (*realloc)(void*, std::size_t) = nullptr;
  void (*free)(void*) = nullptr;
  void* (*aligned_alloc)(std::size_t, std::size_t) = nullptr;
  int (*posix_memalign)(void**, std::size_t, std::size_t) = nullptr;
  void* (*memalign)(std::size_t, std::size_t) = nullptr;
};
Real real;
std::atomic<bool> resolved{false};
thread_local bool resolving = false;
alignas(std::max_align_t) char arena[1 << 14];
std::size_t arenaUsed = 0;

bool inArena(const void* p) { return p >= arena && p < arena + sizeof arena; }

void* fromArena(std::size_t n) {
  const std::size_t a = alignof(std::max_align_t);
  n = (n + a - 1) / a * a;
  if (arenaUsed + n > sizeof arena) return nullptr;
  void* p = arena + arenaUsed;
  arenaUsed += n;
  return p;
}

template <class F>
void lookUp(F& f, const char* name) {
  f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// False while the lookup itself runs: the caller then uses the arena.
bool resolve() {
  if (resolved.load(std::memory_order_acquire)) return true;
  if (resolving) return false;
  resolving = true;
  lookUp(real.malloc, "malloc");
  lookUp(real.calloc, "calloc");
  lookUp(real.realloc, "realloc");
  lookUp(real.free, "free");
  lookUp(real.aligned_alloc, "aligned_alloc");
  lookUp(real.posix_memalign, "posix_memalign");
  lookUp(real.memalign, "memalign");
  resolving = false;
  resolved.store(true, std::memory_order_release);
  return true;
}

#endif

void countAllocation() {
  if (probe.on) ++probe.allocations;
}
void countRelease(const void* p) {
  if (p && probe.on) ++probe.releases;
}

// Under a sanitizer operator new and delete count for themselves; otherwise the C functions they
// call count them.
void* allocate(std::size_t n, std::size_t align = 0) {
  if (!COUNT_C_ALLOCATIONS) countAllocation();
  if (probe.failIn >= 0 && probe.failIn-- == 0) throw std::bad_alloc();
  if (n == 0) n = 1;
  void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (n + align - 1) / align * align) : std::malloc(n);
  if (!p) throw std::bad_alloc();
  return p;
}

void release(void* p) noexcept {
  if (!COUNT_C_ALLOCATIONS) countRelease(p);
  std::free(p);
}

}  // namespace

#if COUNT_C_ALLOCATIONS
// Each C function counts once; operator new and delete count through them.
extern "C" void* malloc(std::size_t n) {
  if (!resolve()) return fromArena(n);
  countAllocation();
  return real.malloc(n);
}
extern "C" void* calloc(std::size_t k, std::size_t n) {
  if (!resolve()) return fromArena(k * n);  // the arena is zero and never reused
  countAllocation();
  return real.calloc(k, n);
}
extern "C" void* realloc(void* p, std::size_t n) {
  if (!resolve() || inArena(p)) {
    void* q = resolve() ? real.malloc(n) : fromArena(n);
    if (q && p) std::memcpy(q, p, std::min<std::size_t>(n, std::size_t(arena + sizeof arena - static_cast<char*>(p))));
    return q;
  }
  countAllocation();
  if (p) countRelease(p);
  return real.realloc(p, n);
}
extern "C" void free(void* p) {
  if (!p || inArena(p)) return;
  countRelease(p);
  if (resolve()) real.free(p);
}
extern "C" void* aligned_alloc(std::size_t a, std::size_t n) {
  if (!resolve()) return nullptr;
  countAllocation();
  return real.aligned_alloc(a, n);
}
extern "C" int posix_memalign(void** out, std::size_t a, std::size_t n) {
  if (!resolve()) return ENOMEM;
  countAllocation();
  return real.posix_memalign(out, a, n);
}
extern "C" void* memalign(std::size_t a, std::size_t n) {
  if (!resolve()) return nullptr;
  countAllocation();
  return real.memalign(a, n);
}

#endif

namespace {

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
void countLock(pthread_mutex_t* m, bool waits) {
  if (!probe.on) return;
  const long k = probe.locks + probe.tryLocks;
  if (k < 16) probe.lockedAt[k] = m;
  ++(waits ? probe.locks : probe.tryLocks);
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
  countLock(m, true);
  return next(realLock, "pthread_mutex_lock")(m);
}
extern "C" int pthread_mutex_trylock(pthread_mutex_t* m) {
  countLock(m, false);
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

// What happens to the amplifiers just before the counted blocks start (made while not counted,
// except start_processing, which a host calls on the audio thread).
enum class Before { nothing, restart, hostPause, blowUp, factorChange };

TEST_F(Realtime, NoCaseAllocatesOrFreesAndOnlyTheEditorQueueIsLocked) {
  struct Case {
    const char* name;
    uint32_t inChannels, outChannels;
    bool wide, autoReference, fourTimes;
    int differFrom;     // first block whose channels differ (-1: never)
    Before before;      // made before block 40
    // Parameter changes sent with block 40, as {id, value} pairs (id -1 ends the list).
    struct Change {
      int id;
      double value;
    } changes[16];
  };
  const Case cases[] = {
      {"steady mono", 1, 1, false, false, false, -1, Before::nothing, {{-1, 0}}},
      {"steady identical stereo", 2, 2, false, false, false, -1, Before::nothing, {{-1, 0}}},
      {"steady different stereo", 2, 2, false, false, false, 0, Before::nothing, {{-1, 0}}},
      {"64-bit buffers", 2, 2, true, false, false, 0, Before::nothing, {{-1, 0}}},
      {"automatic input reference", 2, 2, false, true, false, -1, Before::nothing, {{-1, 0}}},
      {"4x oversampling", 1, 2, false, false, true, -1, Before::nothing, {{-1, 0}}},
      // 160 glide steps: the compiler's periodic full compilations among them.
      {"a knob gliding", 1, 1, false, false, false, -1, Before::nothing, {{0, 8}, {-1, 0}}},
      {"a knob gliding, different stereo", 2, 2, false, false, false, 0, Before::nothing, {{3, -4}, {-1, 0}}},
      // More changed resistors than a rank-one update takes: every glide step compiles in full.
      {"every knob gliding at once",
       1,
       1,
       false,
       false,
       false,
       -1,
       Before::nothing,
       {{0, 9}, {1, 4}, {2, -4}, {3, 3}, {4, -3}, {5, 2}, {6, 8}, {7, 4}, {9, 3}, {10, 1}, {11, 2}, {12, -5}, {-1, 0}}},
      {"a foot switch", 2, 2, false, false, false, 0, Before::nothing, {{8, 0}, {-1, 0}}},
      {"both foot switches and the taper", 1, 1, false, false, false, -1, Before::nothing, {{8, 0}, {13, 0}, {18, 2}, {-1, 0}}},
      {"the first block after start_processing", 2, 2, false, false, false, 0, Before::restart, {{-1, 0}}},
      {"the first block after a pause in the host's calls", 1, 1, false, false, false, -1, Before::hostPause, {{-1, 0}}},
      {"recovering from a blown-up circuit", 2, 2, false, false, false, 0, Before::blowUp, {{-1, 0}}},
      {"the channels starting to differ", 2, 2, false, false, false, 40, Before::nothing, {{-1, 0}}},
      {"the channels starting to differ at 4x", 2, 2, false, false, true, 40, Before::nothing, {{-1, 0}}},
      {"the channels starting to differ after a knob moved", 2, 2, false, false, false, 60, Before::nothing, {{0, 7}, {-1, 0}}},
      // The rebuilt amplifiers for the new factor arrive while the knob glides; the channels
      // begin to differ after the swap, on the new second amplifier.
      {"an oversampling change delivered", 2, 2, false, false, false, 70, Before::factorChange, {{0, 3}, {-1, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setValue(19, c.autoReference ? 0 : 1);
    setValue(16, c.fourTimes ? 1 : 0);
    setValue(0, 5);
    for (clap_id id : {8u, 13u}) setValue(id, 1);
    setValue(18, 0);
    ASSERT_TRUE(plugin()->activate(plugin(), RATE, 1, 512));
    ASSERT_TRUE(plugin()->start_processing(plugin()));
    testhost::AudioPort in(c.inChannels, BLOCK, c.wide), out(c.outChannels, BLOCK, c.wide);
    testhost::InputEvents changes;
    for (const auto& ch : c.changes) {
      if (ch.id < 0) break;
      changes.paramValue(clap_id(ch.id), ch.value);
    }
    clap_process_t proc{};
    proc.steady_time = -1;  // no steady time: the host's pause is judged by the wall clock
    proc.frames_count = BLOCK;
    proc.audio_inputs = &in.buffer;
    proc.audio_outputs = &out.buffer;
    proc.audio_inputs_count = proc.audio_outputs_count = 1;
    long allocations = 0, releases = 0, locks = 0, tryLocks = 0, otherLocks = 0;
    // 40 blocks to settle (the reset, the first meter refresh), then 40 counted ones (0.21 s: two
    // meter refreshes).
    for (int b = 0; b < 80; ++b) {
      const bool counted = b >= 40;
      if (b == 40 && c.before == Before::blowUp) {
        // A runaway simulation: the next output sample is NaN and the amplifier recovers.
        for (q3::Amp* a : {record().amp.get(), record().amp2.get()})
          std::fill(a->core.runner.x.begin(), a->core.runner.x.end(), std::numeric_limits<double>::quiet_NaN());
      }
      // A pause after blocks that came at a real-time pace (those of a render that runs faster than
      // real time never count as one).
      if (b == 39 && c.before == Before::hostPause) std::this_thread::sleep_for(std::chrono::milliseconds(6));
      if (b == 40 && c.before == Before::hostPause) std::this_thread::sleep_for(std::chrono::milliseconds(250));
      if (b == 2 && c.before == Before::factorChange) {
        setValue(16, 1);
        plugin()->on_main_thread(plugin());
        ASSERT_TRUE(waitFor([&] { return record().ready.load() != nullptr; }));
      }
      for (uint32_t ch = 0; ch < c.inChannels; ++ch) {
        const bool differs = ch && c.differFrom >= 0 && b >= c.differFrom;
        const Signal s = sine(differs ? 0.3 : 0.6, 110.0, RATE, BLOCK, size_t(b) * BLOCK);
        for (uint32_t k = 0; k < BLOCK; ++k) {
          if (c.wide)
            in.f64[ch][k] = s[k];
          else
            in.f32[ch][k] = s[k];
        }
      }
      proc.in_events = b == 40 ? changes.list() : nullptr;
      probe = Probe{};
      probe.on = counted;
      if (b == 40 && c.before == Before::restart) {
        plugin()->stop_processing(plugin());
        ASSERT_TRUE(plugin()->start_processing(plugin()));
      }
      plugin()->process(plugin(), &proc);
      probe.on = false;
      allocations += probe.allocations;
      releases += probe.releases;
      locks += probe.locks;
      tryLocks += probe.tryLocks;
      for (long k = 0; k < std::min(probe.locks + probe.tryLocks, 16L); ++k)
        otherLocks += probe.lockedAt[k] != record().guiEvM.native_handle();
      for (uint32_t ch = 0; ch < c.outChannels; ++ch)
        for (uint32_t k = 0; k < BLOCK; ++k) ASSERT_TRUE(std::isfinite(out.at(ch, k))) << "block " << b;
    }
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(releases, 0);
    EXPECT_EQ(locks, 0) << "the audio thread waited on a lock";
    EXPECT_EQ(tryLocks, 40);  // the editor queue's, once per block
    EXPECT_EQ(otherLocks, 0);
    if (c.before == Before::factorChange) {
      EXPECT_EQ(record().curFactor.load(), 4) << "the rebuilt amplifiers were never swapped in";
      plugin()->on_main_thread(plugin());  // frees what was retired
    }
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

// A block of the given frames from one input port to one output port, with no events and no
// steady time, allocated before the probe counts.
clap_process_t oneBlock(testhost::AudioPort& in, testhost::AudioPort& out, uint32_t frames) {
  clap_process_t proc{};
  proc.steady_time = -1;
  proc.frames_count = frames;
  proc.audio_inputs = &in.buffer;
  proc.audio_outputs = &out.buffer;
  proc.audio_inputs_count = proc.audio_outputs_count = 1;
  return proc;
}

// A block longer than activation promised is played in promised-size pieces: nothing grows, and
// it sounds as the same samples in blocks of the promised size would.
TEST_F(Realtime, ABlockLongerThanPromisedAllocatesNothing) {
  setValue(19, 1);
  ASSERT_TRUE(plugin()->activate(plugin(), RATE, 1, 512));
  Reference ref(RATE, 2);
  ASSERT_TRUE(plugin()->start_processing(plugin()));
  ref.set(q3::Setting());
  const Signal x = sine(0.6, 110.0, RATE, 2 * BLOCK);
  ASSERT_EQ(firstDifference(processBlock(plugin(), {x}, 1)[0], ref.run(x)), -1);

  for (const uint32_t frames : {513u, 2048u, 5000u}) {
    SCOPED_TRACE(frames);
    const Signal big = sine(0.6, 110.0, RATE, frames, 2 * BLOCK);
    testhost::AudioPort in(2, frames), out(2, frames, false, 7.0);
    in.f32[0] = in.f32[1] = big;
    clap_process_t proc = oneBlock(in, out, frames);
    probe = Probe{};
    probe.on = true;
    EXPECT_EQ(plugin()->process(plugin(), &proc), CLAP_PROCESS_CONTINUE);
    probe.on = false;
    EXPECT_EQ(probe.allocations, 0);
    EXPECT_EQ(probe.releases, 0);
    const Signal want = ref.run(big);
    for (const auto& ch : out.f32) EXPECT_EQ(firstDifference(std::vector<double>(ch.begin(), ch.end()), want), -1);
  }
  plugin()->stop_processing(plugin());
}

// Offline, a changed oversampling choice is built on the processing thread itself (there is no
// deadline, and the render must not depend on a worker's timing): the one place a block
// allocates. When that fails, the block is silent and the next one is normal.
TEST_F(Realtime, AnExceptionInABlockGivesSilenceAndTheNextBlockIsNormal) {
  const uint32_t frames = 512;
  setValue(19, 1);
  const auto* render = reinterpret_cast<const clap_plugin_render_t*>(plugin()->get_extension(plugin(), CLAP_EXT_RENDER));
  ASSERT_TRUE(render && render->set(plugin(), CLAP_RENDER_OFFLINE));
  ASSERT_TRUE(plugin()->activate(plugin(), RATE, 1, 512));
  Reference ref(RATE, 2);
  setValue(0, 5);
  ASSERT_TRUE(plugin()->start_processing(plugin()));
  ref.set(q3::Setting());
  const Signal x = sine(0.6, 110.0, RATE, 2 * BLOCK);
  ASSERT_EQ(firstDifference(processBlock(plugin(), {x}, 1)[0], ref.run(x)), -1);

  setValue(16, 1);  // 4x: the next block builds
  const Signal big = sine(0.6, 110.0, RATE, frames);
  testhost::AudioPort in(1, frames), out(2, frames, false, 7.0);
  in.f32[0] = big;
  clap_process_t proc = oneBlock(in, out, frames);
  probe.failIn = 0;
  EXPECT_EQ(plugin()->process(plugin(), &proc), CLAP_PROCESS_CONTINUE);
  const bool allocated = probe.failIn == -1;
  probe.failIn = -1;
  EXPECT_TRUE(allocated) << "no allocation was made";
  for (const auto& ch : out.f32)
    EXPECT_EQ(firstDifference(std::vector<double>(ch.begin(), ch.end()), Signal(frames, 0.0f)), -1);

  // Back to 2x before the next block: it restarts from the prototype, as a fresh amplifier would.
  setValue(16, 0);
  Reference again(RATE, 2);
  again.set(q3::Setting());
  const Channels next = processBlock(plugin(), {x}, 1);
  EXPECT_EQ(firstDifference(next[0], again.run(x)), -1);
  plugin()->stop_processing(plugin());
  ASSERT_TRUE(render->set(plugin(), CLAP_RENDER_REALTIME));
}

// The LV2 edition, loaded as an LV2 host loads it: its run() hands control ports to the plug-in as
// events, splits a run longer than the host promised and asks for the rebuild of an oversampling
// change, all without allocating, freeing or waiting. Control ports move on every counted block,
// and the host's free-wheeling flag every fifth: a free-wheeling block renders offline, where the
// block that sees the oversampling change builds the new set itself, so only the real-time blocks
// are held to the count (none waits on a lock, free-wheeling or not).
TEST(RealtimeLv2, RunAllocatesNothingWithControlPortsMoving) {
  void* so = dlopen(Q3_LV2_SO, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(so, nullptr) << dlerror();
  const auto describe = reinterpret_cast<LV2_Descriptor_Function>(dlsym(so, "lv2_descriptor"));
  ASSERT_NE(describe, nullptr);

  static std::map<std::string, LV2_URID> ids;
  LV2_URID_Map map{nullptr, [](LV2_URID_Map_Handle, const char* uri) {
                     return ids.try_emplace(uri, LV2_URID(ids.size() + 1)).first->second;
                   }};
  const LV2_Feature mapFeature{LV2_URID__map, &map};
  int32_t maxBlock = int32_t(BLOCK);
  const LV2_Options_Option options[] = {
      {LV2_OPTIONS_INSTANCE, 0, map.map(nullptr, LV2_BUF_SIZE__maxBlockLength), sizeof maxBlock,
       map.map(nullptr, LV2_ATOM__Int), &maxBlock},
      {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr}};
  const LV2_Feature optionsFeature{LV2_OPTIONS__options, const_cast<LV2_Options_Option*>(options)};
  const LV2_Feature* features[] = {&mapFeature, &optionsFeature, nullptr};

  for (uint32_t index : {0u, 1u}) {
    const LV2_Descriptor* d = describe(index);
    ASSERT_NE(d, nullptr);
    SCOPED_TRACE(d->URI);
    const uint32_t channels = index + 1;
    LV2_Handle h = d->instantiate(d, RATE, Q3_LV2_BUNDLE, features);
    ASSERT_NE(h, nullptr);
    float control[N_PARAMS];
    for (int id = 0; id < N_PARAMS; ++id) control[id] = float(PD[id].def);
    control[19] = 1.0f;  // the fixed reference: the level does not depend on the learned peak
    float latency = 0.0f;
    float freeWheeling = 0.0f;
    constexpr uint32_t LONG = 3 * BLOCK + 17;  // longer than the host promised
    std::vector<std::vector<float>> in(channels, std::vector<float>(LONG)), out(channels, std::vector<float>(LONG));
    for (uint32_t id = 0; id < N_PARAMS; ++id) d->connect_port(h, id, &control[id]);
    d->connect_port(h, q3lv2::PORT_LATENCY, &latency);
    d->connect_port(h, q3lv2::portFreeWheeling(int(channels)), &freeWheeling);
    for (uint32_t c = 0; c < channels; ++c) {
      d->connect_port(h, q3lv2::PORT_AUDIO + c, in[c].data());
      d->connect_port(h, q3lv2::PORT_AUDIO + channels + c, out[c].data());
    }
    d->activate(h);
    long allocations = 0, releases = 0, locks = 0;
    for (int b = 0; b < 120; ++b) {
      const uint32_t n = b % 7 == 3 ? LONG : BLOCK;
      for (uint32_t c = 0; c < channels; ++c) {
        const Signal s = sine(c ? 0.3 : 0.6, 110.0, RATE, n, size_t(b) * BLOCK);
        std::copy(s.begin(), s.end(), in[c].begin());
      }
      const bool counted = b >= 40;
      if (counted) {
        control[0] = float(3.0 + 0.05 * b);    // Volume gliding on
        control[3] = float(b % 10) - 4.0f;     // Bass stepping
        control[8] = float((b / 10) % 2);      // a foot switch every tenth block
        control[17] = float(-(b % 12));        // Output level
        control[16] = b >= 60 ? 1.0f : 0.0f;   // 4x asked for: the rebuild is requested from here
        freeWheeling = float((b / 5) % 2);     // the host free-wheels now and then: the render mode follows
      }
      probe = Probe{};
      probe.on = counted;
      d->run(h, n);
      probe.on = false;
      if (freeWheeling == 0.0f) {
        allocations += probe.allocations;
        releases += probe.releases;
      }
      locks += probe.locks;
      for (uint32_t c = 0; c < channels; ++c)
        for (uint32_t k = 0; k < n; ++k) ASSERT_TRUE(std::isfinite(out[c][k])) << "block " << b;
    }
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(releases, 0);
    EXPECT_EQ(locks, 0) << "run() waited on a lock";
    EXPECT_EQ(latency, 31.0f);
    d->deactivate(h);
    d->cleanup(h);
  }
}

}  // namespace
