// q3validate: loads a built .clap module through the test host and does what a careless or hostile
// host might do to it, checking what comes back. One part per run, so a failure names the part:
//
//   q3validate MODULE PART [--size N] [--seed S] [--hang SECONDS]
//
//   instances   many instances created and destroyed, from several threads at once; the factory and
//               the descriptor stay the same objects with the same contents
//   activation  every common rate, maximum blocks from 1 to 8192, random block lengths (0 and 1
//               included, now and then beyond the maximum), 32- and 64-bit buffers, in place and out
//               of place, mono, stereo, no ports;
//               the output matches one reference run block for block
//   events      random and malformed parameter events while processing; every sample finite and
//               within the bound the clipping power amplifier and the decimator allow, at the
//               fixed 0 dBFS input reference and 0 dB output level
//   state       save, load, save gives the same bytes; the loaded instance sounds like the original;
//               truncated, failing, oversized and corrupted states follow the load rules
//   text        value_to_text and text_to_value on a grid for every parameter, at and beyond the ends
//   editor      the editor opened, resized and closed while audio runs on another thread, and its
//               parent window destroyed under it (needs an X server; skipped without one unless
//               Q3_REQUIRE_X is set)
//
// --size scales the counts (1 is the smallest run), --seed the random choices, --hang the seconds
// without progress after which the watchdog reports a hang and ends the run.
// Exit codes: 0 passed, 1 failed, 2 usage or module error, 3 hang, 77 skipped.
#include <X11/Xlib.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/testhost.h"

namespace {

// ---- run-wide settings, failures and the watchdog ----------------------------------------------

struct Options {
  std::string module;
  std::string part;
  int size = 1;
  uint64_t seed = 1;
  int hangSeconds = 60;
};
Options opt;

std::atomic<int> failures{0};
constexpr int MAX_REPORTED = 25;

void fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void fail(const char* fmt, ...) {
  if (failures.fetch_add(1) >= MAX_REPORTED) return;
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "FAIL [%s] %s\n", opt.part.c_str(), text);
}

#define CHECK(cond, ...)      \
  do {                        \
    if (!(cond)) fail(__VA_ARGS__); \
  } while (0)

// Every call into the plug-in beats the watchdog; a call that never returns (or a loop that stops
// advancing) ends the run with the name of what it was doing.
class Watchdog {
 public:
  explicit Watchdog(int seconds) : limit_(seconds) {
    thread_ = std::thread([this] {
      auto last = beats_.load();
      auto since = std::chrono::steady_clock::now();
      while (!stop_.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto now = std::chrono::steady_clock::now();
        const auto b = beats_.load();
        if (b != last) {
          last = b;
          since = now;
        } else if (now - since > std::chrono::seconds(limit_)) {
          std::fprintf(stderr, "HANG [%s] no progress for %d s while: %s\n", opt.part.c_str(), limit_,
                       what_.load());
          std::fflush(stderr);
          std::_Exit(3);
        }
      }
    });
  }
  ~Watchdog() {
    stop_ = true;
    thread_.join();
  }
  void beat(const char* what) {
    what_.store(what);
    beats_.fetch_add(1);
  }

 private:
  int limit_;
  std::atomic<uint64_t> beats_{0};
  std::atomic<const char*> what_{"starting"};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
Watchdog* dog = nullptr;
std::atomic<const char*> doing{"starting"};
void beat(const char* what) {
  doing.store(what);
  if (dog) dog->beat(what);
}

// A crash names the part and what it was doing, then dies of the same signal (a sanitizer's own
// report, where there is one, comes first).
void onCrash(int sig) {
  const char* parts[] = {"CRASH [", opt.part.c_str(), "] signal ", sig == SIGSEGV ? "SEGV" : sig == SIGABRT ? "ABRT"
                         : sig == SIGFPE ? "FPE" : sig == SIGBUS ? "BUS" : "ILL", " while: ", doing.load(), "\n"};
  for (const char* t : parts) {
    ssize_t ignored = write(2, t, std::strlen(t));
    (void)ignored;
  }
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// ---- the plug-in's table, read through its own interface ---------------------------------------

constexpr clap_id ID_POWER_AMP = 14, ID_INSTRUMENT = 15, ID_OVERSAMPLING = 16, ID_OUTPUT = 17, ID_REFERENCE = 19;

struct ParamRow {
  clap_id id;
  double min, max, def;
  bool stepped;
  std::string name;
};

std::vector<ParamRow> readParams(const testhost::Instance& inst) {
  std::vector<ParamRow> rows;
  const auto* params = inst.ext<clap_plugin_params_t>(CLAP_EXT_PARAMS);
  if (!params) return rows;
  for (uint32_t i = 0; i < params->count(inst.plugin()); ++i) {
    clap_param_info_t info{};
    if (!params->get_info(inst.plugin(), i, &info)) continue;
    rows.push_back({info.id, info.min_value, info.max_value, info.default_value,
                    (info.flags & CLAP_PARAM_IS_STEPPED) != 0, info.name});
  }
  return rows;
}

// A value inside a row's range: any real for a knob, a whole step for a stepped parameter.
double randomValue(const ParamRow& r, std::mt19937_64& rng) {
  if (r.stepped) return double(std::uniform_int_distribution<int>(int(r.min), int(r.max))(rng));
  return std::uniform_real_distribution<double>(r.min, r.max)(rng);
}

// ---- audio blocks ---------------------------------------------------------------------------------

// The most a sample can reach at the fixed 0 dBFS reference and 0 dB output while the power
// amplifier clips: its soft clipping approaches 44 V, 50 V being full scale, at the oversampled rate;
// the decimating FIR (Blackman-windowed sinc of 32 os - 1 taps, cut-off 0.458 / os, unity DC gain)
// can raise a sample by at most the sum of its taps' magnitudes, 1.848 for os 2 and 4. Full scale is
// not a limit of the design: a clipped square wave at full drive reaches about 1.44 at 2x.
constexpr double CLIPPED_BOUND = 44.0 / 50.0 * 1.848;
// With "Linear (no clipping)" nothing limits the output but the circuit itself: the power
// amplifier's input is coupled through a capacitor from an op-amp that swings within its 13.5 V
// rails, so it stays within twice that; the power amplifier's gain of 115 and its high-pass (whose
// step response can at most double it) and the decimator's 1.848 make the most a sane chain gives.
// A sample beyond it is a runaway that leaked out.
constexpr double LINEAR_BOUND = 2 * 13.5 * 115.0 * 2 * 1.848 / 50.0;

constexpr float GUARD = 12345.0f;  // written past every channel's end; the plug-in must leave it
constexpr size_t GUARD_LEN = 8;

// One port's channels, 32- or 64-bit, each with guard samples past its end.
struct Port {
  uint32_t channels = 0;
  uint32_t frames = 0;
  bool wide = false;
  std::vector<std::vector<float>> f32;
  std::vector<std::vector<double>> f64;
  std::vector<float*> p32;
  std::vector<double*> p64;
  clap_audio_buffer_t buffer{};

  Port(uint32_t ch, uint32_t n, bool w) : channels(ch), frames(n), wide(w) {
    buffer.channel_count = ch;
    if (wide) {
      f64.assign(ch, std::vector<double>(n + GUARD_LEN, GUARD));
      for (auto& c : f64) p64.push_back(c.data());
      buffer.data64 = p64.data();
    } else {
      f32.assign(ch, std::vector<float>(n + GUARD_LEN, GUARD));
      for (auto& c : f32) p32.push_back(c.data());
      buffer.data32 = p32.data();
    }
  }
  double at(uint32_t c, uint32_t k) const { return wide ? f64[c][k] : f32[c][k]; }
  void set(uint32_t c, uint32_t k, float v) {
    if (wide)
      f64[c][k] = v;
    else
      f32[c][k] = v;
  }
  bool guardsIntact() const {
    for (uint32_t c = 0; c < channels; ++c)
      for (size_t k = frames; k < frames + GUARD_LEN; ++k)
        if (at(c, uint32_t(k)) != GUARD) return false;
    return true;
  }
};

// A test signal within +-1: a bass-like tone with a harmonic and a little noise.
std::vector<float> signal(size_t n, double rate, std::mt19937_64& rng, double level = 0.9) {
  std::vector<float> s(n);
  std::uniform_real_distribution<double> noise(-0.05, 0.05);
  const double f = std::uniform_real_distribution<double>(40.0, 400.0)(rng);
  for (size_t k = 0; k < n; ++k) {
    const double t = double(k) / rate;
    const double v = 0.7 * std::sin(2 * M_PI * f * t) + 0.2 * std::sin(2 * M_PI * 3.01 * f * t) + noise(rng);
    s[k] = float(std::clamp(level * v, -1.0, 1.0));
  }
  return s;
}

clap_process_t blockOf(uint32_t frames, clap_audio_buffer_t* in, uint32_t nIn, clap_audio_buffer_t* out,
                       uint32_t nOut, const clap_input_events_t* events, const clap_output_events_t* outEvents) {
  clap_process_t p{};
  p.steady_time = -1;
  p.frames_count = frames;
  p.audio_inputs = in;
  p.audio_inputs_count = nIn;
  p.audio_outputs = out;
  p.audio_outputs_count = nOut;
  p.in_events = events;
  p.out_events = outEvents;
  return p;
}

// Checks one output port after a block: finite, within +-bound, guards intact. Returns the peak.
double checkOutput(const Port& out, uint32_t frames, double bound, const char* where) {
  double peak = 0.0;
  bool reported = false;
  for (uint32_t c = 0; c < out.channels; ++c)
    for (uint32_t k = 0; k < frames; ++k) {
      const double y = out.at(c, k);
      if (std::isfinite(y)) peak = std::max(peak, std::fabs(y));
      if ((!std::isfinite(y) || std::fabs(y) > bound) && !reported) {
        fail("%s: output channel %u sample %u of %u is %g (bound %g)", where, c, k, frames, y, bound);
        reported = true;
      }
    }
  CHECK(out.guardsIntact(), "%s: the plug-in wrote past the %u frames of the block", where, frames);
  return peak;
}

// An instance with its extensions, set to the fixed 0 dBFS input reference and 0 dB output.
struct Plug {
  testhost::Host host;
  std::unique_ptr<testhost::Instance> inst;
  const clap_plugin_params_t* params = nullptr;
  const clap_plugin_state_t* state = nullptr;

  explicit Plug(const testhost::Module& m) {
    inst = testhost::Instance::create(m, host);
    if (!inst) return;
    if (!inst->plugin()->init(inst->plugin())) fail("init returned false");
    params = inst->ext<clap_plugin_params_t>(CLAP_EXT_PARAMS);
    state = inst->ext<clap_plugin_state_t>(CLAP_EXT_STATE);
  }
  const clap_plugin_t* p() const { return inst->plugin(); }
  // Main-thread parameter change through flush (the instance must be inactive, or the caller the
  // audio thread).
  void set(clap_id id, double v) {
    testhost::InputEvents in;
    in.paramValue(id, v);
    params->flush(p(), in.list(), nullptr);
  }
  double get(clap_id id) const {
    double v = std::nan("");
    params->get_value(p(), id, &v);
    return v;
  }
  void fixedReference() {
    set(ID_REFERENCE, 1.0);
    set(ID_OUTPUT, 0.0);
  }
  std::string save() const {
    beat("saving a state");
    testhost::OStream os;
    if (!state->save(p(), os.stream())) fail("save returned false");
    return os.data;
  }
  bool load(const std::string& text) const {
    beat("loading a state");
    testhost::IStream is(text);
    return state->load(p(), is.stream());
  }
  // The host's main thread: the callbacks the plug-in asked for.
  void serviceMain() {
    if (host.callbacks.exchange(0) > 0) p()->on_main_thread(p());
  }
};

std::unique_ptr<testhost::Module> loadModule() {
  std::string error;
  auto m = testhost::Module::load(opt.module, error);
  if (!m) {
    std::fprintf(stderr, "cannot load %s: %s\n", opt.module.c_str(), error.c_str());
    std::exit(2);
  }
  return m;
}

// ---- instances ------------------------------------------------------------------------------------

struct DescCopy {
  std::string id, name, vendor, url, manualUrl, supportUrl, version, description;
  std::vector<std::string> features;
  uint32_t major = 0, minor = 0, revision = 0;
  bool operator==(const DescCopy&) const = default;
};

DescCopy copyOf(const clap_plugin_descriptor_t* d) {
  DescCopy c;
  auto s = [](const char* p) { return p ? std::string(p) : std::string("<null>"); };
  c.id = s(d->id);
  c.name = s(d->name);
  c.vendor = s(d->vendor);
  c.url = s(d->url);
  c.manualUrl = s(d->manual_url);
  c.supportUrl = s(d->support_url);
  c.version = s(d->version);
  c.description = s(d->description);
  for (const char* const* f = d->features; f && *f; ++f) c.features.push_back(*f);
  c.major = d->clap_version.major;
  c.minor = d->clap_version.minor;
  c.revision = d->clap_version.revision;
  return c;
}

int partInstances() {
  auto module = loadModule();
  const clap_plugin_factory_t* factory = module->factory();
  if (!factory) {
    fail("the module offers no plug-in factory");
    return 1;
  }
  CHECK(factory->get_plugin_count(factory) == 1, "plug-in count %u", factory->get_plugin_count(factory));
  const clap_plugin_descriptor_t* desc = factory->get_plugin_descriptor(factory, 0);
  if (!desc || !desc->id) {
    fail("no descriptor at index 0");
    return 1;
  }
  const DescCopy before = copyOf(desc);
  const std::string pluginId = before.id;
  CHECK(factory->get_plugin_descriptor(factory, 1) == nullptr, "a descriptor at index 1");
  CHECK(factory->get_plugin_descriptor(factory, UINT32_MAX) == nullptr, "a descriptor at index 2^32-1");
  for (const char* bad : {"", "clap.plugin-factory.x", "clap.preset-discovery-factory/3"})
    CHECK(module->entry()->get_factory(bad) == nullptr, "a factory for \"%s\"", bad);

  // Ids a careless host might pass; none may create anything.
  const std::string longer = pluginId + "x", shorter = pluginId.substr(0, pluginId.size() - 1);
  long refused = 0;
  for (const char* bad : {static_cast<const char*>(nullptr), "", shorter.c_str(), longer.c_str(), "DE.KESTRAFON"}) {
    testhost::Host h;
    const clap_plugin_t* p = factory->create_plugin(factory, h.clap(), bad);
    CHECK(p == nullptr, "create_plugin accepted the id \"%s\"", bad ? bad : "(null)");
    if (p) p->destroy(p);
    ++refused;
  }

  // Sequential: create, init, ask for every extension and a few unknown ones, destroy; half of them
  // held alive together and destroyed in a shuffled order.
  std::mt19937_64 rng(opt.seed);
  const int sequential = 200 * opt.size;
  const char* known[] = {CLAP_EXT_GUI, CLAP_EXT_TIMER_SUPPORT, CLAP_EXT_LATENCY, CLAP_EXT_PARAMS,
                         CLAP_EXT_AUDIO_PORTS, CLAP_EXT_STATE, CLAP_EXT_CONFIGURABLE_AUDIO_PORTS};
  const char* unknown[] = {"", "clap.gui.x", "clap.note-ports", "clap.params/2", "clap.stat"};
  std::vector<std::unique_ptr<Plug>> alive;
  for (int i = 0; i < sequential; ++i) {
    beat("creating instances one after another");
    auto pl = std::make_unique<Plug>(*module);
    if (!pl->inst) {
      fail("instance %d was not created", i);
      continue;
    }
    CHECK(pl->p()->desc == desc, "instance %d has another descriptor object", i);
    for (const char* id : known) CHECK(pl->p()->get_extension(pl->p(), id), "no extension %s", id);
    for (const char* id : unknown) CHECK(!pl->p()->get_extension(pl->p(), id), "an extension for \"%s\"", id);
    CHECK(!pl->p()->get_extension(pl->p(), nullptr), "an extension for a null id");
    for (const ParamRow& r : readParams(*pl->inst))
      CHECK(pl->get(r.id) == r.def, "instance %d: parameter %u is %g, not its default %g", i, r.id,
            pl->get(r.id), r.def);
    if (i % 2) alive.push_back(std::move(pl));
  }
  std::shuffle(alive.begin(), alive.end(), rng);
  alive.clear();

  // Parallel: several threads create and destroy at once, some instances activated in between.
  const int threads = 4, perThread = 25 * opt.size;
  std::atomic<int> made{0}, missing{0}, wrongDesc{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      std::vector<std::unique_ptr<Plug>> mine;
      for (int i = 0; i < perThread; ++i) {
        beat("creating instances from several threads");
        auto pl = std::make_unique<Plug>(*module);
        if (!pl->inst) {
          ++missing;
          continue;
        }
        ++made;
        if (pl->p()->desc != desc || factory->get_plugin_descriptor(factory, 0) != desc) ++wrongDesc;
        if (i % 10 == t) {
          pl->p()->activate(pl->p(), 48000, 1, 64);
          pl->p()->deactivate(pl->p());
        }
        if (i % 3 == 0) mine.push_back(std::move(pl));
      }
    });
  for (auto& th : pool) th.join();
  CHECK(missing == 0, "%d instances were not created in parallel", missing.load());
  CHECK(wrongDesc == 0, "%d parallel instances saw another descriptor object", wrongDesc.load());

  CHECK(module->factory() == factory, "the factory pointer changed");
  CHECK(factory->get_plugin_descriptor(factory, 0) == desc, "the descriptor pointer changed");
  CHECK(copyOf(desc) == before, "the descriptor's contents changed");
  CHECK(factory->get_plugin_count(factory) == 1, "the plug-in count changed");
  std::printf("instances: %d created one after another (%zu held together), %d from %d threads at once, "
              "%ld refused ids\n",
              sequential, size_t(sequential / 2), made.load(), threads, refused);
  return 0;
}

// ---- activation and buffers -----------------------------------------------------------------------

// The layout of one host block.
struct Layout {
  uint32_t frames = 0;
  uint32_t inCh = 2, outCh = 2;  // 0 channels = no port on that side
  bool wideIn = false, wideOut = false, inPlace = false;
};

struct ActivationCounts {
  long blocks = 0, zeroBlocks = 0, oneBlocks = 0, noPortBlocks = 0, wideBlocks = 0, inPlaceBlocks = 0,
       monoBlocks = 0, samples = 0, activations = 0, compared = 0, stalled = 0, oversized = 0;
};

// One activation: random blocks through one instance, a reference instance on the same stream in
// whole blocks of the maximum; the two outputs must agree sample for sample.
void runActivation(const testhost::Module& module, double rate, uint32_t maxFrames, int nBlocks,
                   std::mt19937_64& rng, ActivationCounts& counts) {
  Plug dut(module), ref(module);
  dut.fixedReference();
  ref.fixedReference();
  char where[160];
  std::snprintf(where, sizeof where, "rate %.0f max %u", rate, maxFrames);
  beat("activating");
  CHECK(dut.p()->activate(dut.p(), rate, 1, maxFrames), "%s: activate returned false", where);
  CHECK(ref.p()->activate(ref.p(), rate, 1, maxFrames), "%s: activate returned false", where);
  dut.p()->start_processing(dut.p());
  ref.p()->start_processing(ref.p());
  ++counts.activations;

  std::vector<float> stream;    // what went through the amplifier, in order
  std::vector<float> produced;  // the instance's channel 0 for it
  bool stalled = false;
  auto lastEnd = std::chrono::steady_clock::now();
  for (int b = 0; b < nBlocks; ++b) {
    Layout L;
    const int pick = std::uniform_int_distribution<int>(0, 9)(rng);
    L.frames = pick == 0 ? 0 : pick == 1 ? 1 : pick == 2 ? maxFrames
                                             : std::uniform_int_distribution<uint32_t>(0, maxFrames)(rng);
    // Now and then a host breaks its promise and hands over more than the maximum.
    if (std::uniform_int_distribution<int>(0, 49)(rng) == 0) {
      L.frames = maxFrames + std::uniform_int_distribution<uint32_t>(1, maxFrames)(rng);
      ++counts.oversized;
    }
    const int ports = std::uniform_int_distribution<int>(0, 11)(rng);
    L.inCh = ports == 0 ? 0 : 1 + ports % 2;
    L.outCh = ports == 1 ? 0 : 1 + (ports / 2) % 2;
    L.wideIn = std::uniform_int_distribution<int>(0, 2)(rng) == 0;
    L.wideOut = std::uniform_int_distribution<int>(0, 1)(rng) ? L.wideIn : !L.wideIn;
    L.inPlace = L.inCh > 0 && L.outCh > 0 && L.wideIn == L.wideOut && L.inCh == L.outCh &&
                std::uniform_int_distribution<int>(0, 1)(rng);

    const std::vector<float> x = signal(L.frames, rate, rng);
    Port in(std::max(L.inCh, 1u), L.frames, L.wideIn);
    for (uint32_t c = 0; c < in.channels; ++c)
      for (uint32_t k = 0; k < L.frames; ++k) in.set(c, k, x[k]);  // the same on both channels
    Port out(std::max(L.outCh, 1u), L.frames, L.wideOut);
    Port* o = L.inPlace ? &in : &out;
    if (!L.inPlace)
      for (uint32_t c = 0; c < out.channels; ++c)
        for (uint32_t k = 0; k < L.frames; ++k) out.set(c, k, 7.0f);  // stale data from the host
    testhost::OutputEvents oev;
    clap_process_t pr = blockOf(L.frames, &in.buffer, L.inCh ? 1 : 0, &o->buffer, L.outCh ? 1 : 0, nullptr,
                                oev.list());
    if (seconds(lastEnd) > 0.1) stalled = true;  // a pause the plug-in may take for a host gap
    beat("processing random blocks");
    const clap_process_status st = dut.p()->process(dut.p(), &pr);
    lastEnd = std::chrono::steady_clock::now();
    CHECK(st != CLAP_PROCESS_ERROR, "%s: block %d of %u frames returned an error", where, b, L.frames);
    if (L.outCh) checkOutput(*o, L.frames, CLIPPED_BOUND, where);
    if (L.inCh == 0 && L.outCh) {
      for (uint32_t c = 0; c < o->channels; ++c)
        for (uint32_t k = 0; k < L.frames; ++k)
          CHECK(o->at(c, k) == 0.0, "%s: a block without input left %g in the output", where, o->at(c, k));
    }
    if (L.inCh && L.outCh) {
      stream.insert(stream.end(), x.begin(), x.end());
      for (uint32_t k = 0; k < L.frames; ++k) {
        produced.push_back(float(o->at(0, k)));
        for (uint32_t c = 1; c < o->channels; ++c)
          CHECK(o->at(c, k) == o->at(0, k), "%s: channel %u differs from channel 0 for identical inputs",
                where, c);
      }
    }
    ++counts.blocks;
    counts.samples += L.frames;
    counts.zeroBlocks += L.frames == 0;
    counts.oneBlocks += L.frames == 1;
    counts.noPortBlocks += !L.inCh || !L.outCh;
    counts.wideBlocks += L.wideIn || L.wideOut;
    counts.inPlaceBlocks += L.inPlace;
    counts.monoBlocks += L.inCh == 1 || L.outCh == 1;
  }
  // The reference: the same stream in whole blocks of the maximum, mono, 32-bit, out of place.
  std::vector<float> expected;
  for (size_t at = 0; at < stream.size();) {
    const uint32_t n = uint32_t(std::min<size_t>(maxFrames, stream.size() - at));
    Port in(1, n, false), out(1, n, false);
    std::copy(stream.begin() + long(at), stream.begin() + long(at + n), in.f32[0].begin());
    clap_process_t pr = blockOf(n, &in.buffer, 1, &out.buffer, 1, nullptr, nullptr);
    if (seconds(lastEnd) > 0.1) stalled = true;
    beat("processing the reference");
    ref.p()->process(ref.p(), &pr);
    lastEnd = std::chrono::steady_clock::now();
    expected.insert(expected.end(), out.f32[0].begin(), out.f32[0].begin() + n);
    at += n;
  }
  if (stalled) {
    ++counts.stalled;
  } else {
    ++counts.compared;
    for (size_t k = 0; k < expected.size(); ++k)
      if (produced[k] != expected[k]) {
        fail("%s: sample %zu is %.9g after random blocks, %.9g after whole blocks", where, k, produced[k],
             expected[k]);
        break;
      }
  }
  dut.p()->stop_processing(dut.p());
  ref.p()->stop_processing(ref.p());
  dut.p()->deactivate(dut.p());
  ref.p()->deactivate(ref.p());
  dut.serviceMain();
  ref.serviceMain();
}

int partActivation() {
  auto module = loadModule();
  std::mt19937_64 rng(opt.seed);
  const auto t0 = std::chrono::steady_clock::now();
  const double rates[] = {22050, 44100, 48000, 88200, 96000, 192000};
  const uint32_t maxima[] = {1, 2, 3, 16, 64, 100, 256, 512, 1024, 4096, 8192};
  ActivationCounts counts;
  for (double rate : rates) {
    // A few maxima per rate (the smallest and the largest always), each activation a fresh
    // instance pair; the blocks per activation keep the audio around a second.
    std::vector<uint32_t> chosen = {1, 8192};
    for (int i = 0; i < 1 + opt.size; ++i)
      chosen.push_back(maxima[std::uniform_int_distribution<size_t>(1, std::size(maxima) - 2)(rng)]);
    for (uint32_t maxFrames : chosen) {
      const double budget = 0.25 * opt.size * rate;  // samples of audio per activation
      const int nBlocks = int(std::clamp(budget / std::max(1.0, maxFrames / 2.0), 12.0, 300.0));
      runActivation(*module, rate, maxFrames, maxFrames == 1 ? std::min(nBlocks, 200) : nBlocks, rng, counts);
    }
  }
  // Activate and deactivate over and over without a block in between, at changing rates and
  // oversampling factors, and a process call before any activation.
  {
    Plug pl(*module);
    Port in(2, 64, false), out(2, 64, false);
    clap_process_t pr = blockOf(64, &in.buffer, 1, &out.buffer, 1, nullptr, nullptr);
    beat("processing before activation");
    pl.p()->process(pl.p(), &pr);
    checkOutput(out, 64, 0.0, "before activation");
    for (int i = 0; i < 12 * opt.size; ++i) {
      beat("activating and deactivating");
      pl.set(ID_OVERSAMPLING, i % 3 == 0 ? 1.0 : 0.0);
      const double rate = rates[std::uniform_int_distribution<size_t>(0, std::size(rates) - 1)(rng)];
      CHECK(pl.p()->activate(pl.p(), rate, 1, maxima[i % std::size(maxima)]), "activate at %.0f refused", rate);
      if (i % 2) {
        pl.p()->start_processing(pl.p());
        pl.p()->process(pl.p(), &pr);
        checkOutput(out, 64, CLIPPED_BOUND, "after a quick activation");
        pl.p()->stop_processing(pl.p());
      }
      pl.p()->deactivate(pl.p());
      pl.serviceMain();
      ++counts.activations;
    }
    // A block after deactivation: silence, whatever the buffers held.
    for (uint32_t c = 0; c < 2; ++c) std::fill(out.f32[c].begin(), out.f32[c].begin() + 64, 0.5f);
    beat("processing after deactivation");
    pl.p()->process(pl.p(), &pr);
    checkOutput(out, 64, 0.0, "after deactivation");
    for (double bad : {0.0, -48000.0, std::nan(""), HUGE_VAL})
      CHECK(!pl.p()->activate(pl.p(), bad, 1, 64), "activate at a rate of %g accepted", bad);
  }
  std::printf("activation: %ld activations, %ld blocks (%ld of 0 frames, %ld of 1, %ld beyond the maximum, %ld "
              "without a port, %ld 64-bit, %ld in place, %ld mono), %ld samples; %ld runs matched the reference, "
              "%ld not compared (host stalled); %.1f s\n",
              counts.activations, counts.blocks, counts.zeroBlocks, counts.oneBlocks, counts.oversized,
              counts.noPortBlocks, counts.wideBlocks, counts.inPlaceBlocks, counts.monoBlocks, counts.samples,
              counts.compared, counts.stalled, seconds(t0));
  return 0;
}

// ---- events ---------------------------------------------------------------------------------------

// Raw event storage: a header that claims `size` bytes, followed by whatever the list gives.
void addRaw(testhost::InputEvents& list, uint16_t space, uint16_t type, uint32_t size, uint32_t time,
            clap_id id, double value) {
  clap_event_param_value_t e{};
  e.header = {sizeof e, time, space, type, 0};
  e.param_id = id;
  e.note_id = -1;
  e.port_index = -1;
  e.channel = -1;
  e.key = -1;
  e.value = value;
  // The list copies header.size bytes: a short header hands the plug-in a short event.
  e.header.size = std::max<uint32_t>(size, sizeof(clap_event_header_t));
  if (e.header.size > sizeof e) e.header.size = sizeof e;
  list.add(e.header);
}

// An input list that wraps another and, when holey, reports one more event than it holds and
// answers every third index (and the extra one) with null.
struct Holey {
  const clap_input_events_t* inner;
  bool holey;
  clap_input_events_t outer{};
  const clap_input_events_t* list() {
    if (!holey) return inner;
    outer.ctx = this;
    outer.size = [](const clap_input_events_t* l) {
      const auto* h = static_cast<const Holey*>(l->ctx);
      return h->inner->size(h->inner) + 1;
    };
    outer.get = [](const clap_input_events_t* l, uint32_t i) -> const clap_event_header_t* {
      const auto* h = static_cast<const Holey*>(l->ctx);
      if (i % 3 == 2 || i >= h->inner->size(h->inner)) return nullptr;
      return h->inner->get(h->inner, i);
    };
    return &outer;
  }
};

int partEvents() {
  auto module = loadModule();
  std::mt19937_64 rng(opt.seed);
  const auto t0 = std::chrono::steady_clock::now();
  const double inf = std::numeric_limits<double>::infinity();
  const double nasty[] = {std::nan(""), -std::nan(""), inf, -inf, 1e308, -1e308, 1e-320, -0.0,
                          std::numeric_limits<double>::max(), 4.5e15, -4.5e15, 0.5, 1.5, 2.5};
  long events = 0, malformed = 0, blocks = 0, samples = 0, junkBlocks = 0, restarts = 0;
  double maxPeak = 0.0, maxLinearPeak = 0.0;
  // The output stays within CLIPPED_BOUND while the power amplifier clips; with "Linear (no
  // clipping)" the model has no such limit, and the last run lets the power-amp switch take any
  // value and checks that every sample is a finite number within what a sane linear chain gives.
  struct Run {
    double rate;
    bool clipping;
    bool freeReference;  // the input reference free to switch (the automatic one stays within +-1)
  };
  const Run runs[] = {{44100, true, false}, {48000, true, false}, {96000, true, false}, {48000, true, true},
                      {48000, false, true}};
  for (const Run& run : runs) {
    const double rate = run.rate;
    const double bound = run.clipping ? CLIPPED_BOUND : LINEAR_BOUND;
    Plug pl(*module);
    const std::vector<ParamRow> rows = readParams(*pl.inst);
    pl.fixedReference();
    // What the guarded ids must hold for the bound; anything aimed at them otherwise is malformed.
    auto guardValue = [&](clap_id id) { return id == ID_REFERENCE || id == ID_POWER_AMP ? 1.0 : 0.0; };
    auto isGuarded = [&](clap_id id) {
      return (!run.freeReference && id == ID_REFERENCE) || id == ID_OUTPUT || (run.clipping && id == ID_POWER_AMP);
    };
    // What every parameter must hold: each well-formed value event applies in list order, whatever
    // its time and whatever the block's length (0 included), clamped into the range, a value that
    // is not a number taken as the maximum.
    std::map<clap_id, double> expected;
    for (const ParamRow& r : rows) expected[r.id] = pl.get(r.id);
    auto clamped = [](const ParamRow& r, double v) { return v < r.max ? (v > r.min ? v : r.min) : r.max; };
    const uint32_t maxFrames = 512;
    beat("activating");
    CHECK(pl.p()->activate(pl.p(), rate, 1, maxFrames), "activate at %.0f refused", rate);
    pl.p()->start_processing(pl.p());
    const int nBlocks = int(120 * opt.size * rate / 48000);
    for (int b = 0; b < nBlocks; ++b) {
      // Blocks of 0 frames (a host delivering only events) and of 1 frame come often.
      const int shape = std::uniform_int_distribution<int>(0, 19)(rng);
      const uint32_t n = shape < 2 ? 0 : shape < 3 ? 1 : std::uniform_int_distribution<uint32_t>(0, maxFrames)(rng);
      testhost::InputEvents ev;
      struct Sent {
        size_t index;
        clap_id id;
        double value;
      };
      std::vector<Sent> sent;  // the well-formed value events, by their index in the list
      const int count = std::uniform_int_distribution<int>(0, 12)(rng);
      for (int e = 0; e < count; ++e) {
        const uint32_t time = std::uniform_int_distribution<uint32_t>(0, n + 10)(rng);  // unordered, some past the end
        const int kind = std::uniform_int_distribution<int>(0, 9)(rng);
        const ParamRow& r = rows[std::uniform_int_distribution<size_t>(0, rows.size() - 1)(rng)];
        // The input reference, the output level and (for the clipped bound) the power amp's clipping
        // stay where the bound holds; every other id gets anything, in range or not.
        const bool guarded = isGuarded(r.id);
        double v = std::uniform_int_distribution<int>(0, 2)(rng) == 0
                       ? nasty[std::uniform_int_distribution<size_t>(0, std::size(nasty) - 1)(rng)]
                       : std::uniform_real_distribution<double>(r.min - 0.2 * (r.max - r.min), r.max + 0.2 * (r.max - r.min))(rng);
        if (kind <= 3) {  // a well-formed value event
          if (guarded) v = guardValue(r.id);
          addRaw(ev, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, sizeof(clap_event_param_value_t), time, r.id, v);
          sent.push_back({ev.size() - 1, r.id, clamped(r, v)});
        } else {
          // Malformed or foreign events aim at the guarded ids with values that would break the
          // bound if they were applied.
          const clap_id targets[] = {ID_OUTPUT, ID_REFERENCE, ID_POWER_AMP};
          const clap_id target = targets[std::uniform_int_distribution<int>(0, run.clipping ? 2 : 1)(rng)];
          const double loud = target == ID_OUTPUT ? 24.0 : 0.0;
          switch (kind) {
            case 4: {  // an id that does not exist
              const clap_id ids[] = {20, 21, 999, 0x7fffffff, CLAP_INVALID_ID, 1u << 31};
              addRaw(ev, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, sizeof(clap_event_param_value_t), time,
                     ids[std::uniform_int_distribution<size_t>(0, std::size(ids) - 1)(rng)], v);
              break;
            }
            case 5:  // another event space
              addRaw(ev, uint16_t(std::uniform_int_distribution<int>(1, 0xffff)(rng)), CLAP_EVENT_PARAM_VALUE,
                     sizeof(clap_event_param_value_t), time, target, loud);
              break;
            case 6: {  // an event type that is not a value
              const uint16_t types[] = {CLAP_EVENT_PARAM_MOD, CLAP_EVENT_PARAM_GESTURE_BEGIN, CLAP_EVENT_NOTE_ON,
                                        CLAP_EVENT_TRANSPORT, CLAP_EVENT_MIDI, 17, 255, 0xffff};
              addRaw(ev, CLAP_CORE_EVENT_SPACE_ID, types[std::uniform_int_distribution<size_t>(0, std::size(types) - 1)(rng)],
                     sizeof(clap_event_param_value_t), time, target, loud);
              break;
            }
            case 7:  // a header too small for a value event
              addRaw(ev, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE,
                     std::uniform_int_distribution<uint32_t>(0, sizeof(clap_event_param_value_t) - 1)(rng), time,
                     target, loud);
              break;
            default:  // a well-formed value, badly timed, on any unguarded id
              if (guarded) v = guardValue(r.id);
              addRaw(ev, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, sizeof(clap_event_param_value_t),
                     0xffffffffu - time, r.id, v);
              sent.push_back({ev.size() - 1, r.id, clamped(r, v)});
              break;
          }
          ++malformed;
        }
        ++events;
      }
      Port in(2, n, b % 5 == 0), out(2, n, b % 7 == 0);
      const std::vector<float> x = signal(n, rate, rng, std::uniform_real_distribution<double>(0.0, 1.0)(rng));
      const std::vector<float> x2 = signal(n, rate, rng, 1.0);
      for (uint32_t k = 0; k < n; ++k) {
        in.set(0, k, x[k]);
        in.set(1, k, b % 3 ? x[k] : x2[k]);
      }
      // Now and then a host hands over garbage samples: not numbers, infinities, huge values (the
      // amplifier takes the first two as silence and clamps the last at its input).
      if (n > 0 && b % 11 == 5) {
        const float junk[] = {std::nanf(""), INFINITY, -INFINITY, 1e30f, -1e30f, 1e-40f, 3.0f, -8.0f};
        for (int j = 0; j < 8; ++j)
          in.set(uint32_t(j % 2), std::uniform_int_distribution<uint32_t>(0, n - 1)(rng),
                 junk[std::uniform_int_distribution<size_t>(0, std::size(junk) - 1)(rng)]);
        ++junkBlocks;
      }
      // And now and then it resets or restarts processing between blocks.
      switch (std::uniform_int_distribution<int>(0, 40)(rng)) {
        case 0: pl.p()->reset(pl.p()); ++restarts; break;
        case 1:
          pl.p()->stop_processing(pl.p());
          pl.p()->start_processing(pl.p());
          ++restarts;
          break;
        default: break;
      }
      testhost::OutputEvents oev;
      // Every fourth block's list answers some indices with null and one past its end with null too.
      Holey holey{ev.list(), b % 4 == 3};
      for (const Sent& e : sent)
        if (!holey.holey || e.index % 3 != 2) expected[e.id] = e.value;
      clap_process_t pr = blockOf(n, &in.buffer, 1, &out.buffer, 1, holey.list(), oev.list());
      beat("processing with random events");
      pl.p()->process(pl.p(), &pr);
      char where[96];
      std::snprintf(where, sizeof where, "rate %.0f block %d", rate, b);
      const int before = failures.load();
      double& peak = run.clipping ? maxPeak : maxLinearPeak;
      peak = std::max(peak, checkOutput(out, n, bound, where));
      if (failures.load() > before && before < MAX_REPORTED) {
        std::fprintf(stderr, "  the parameters after that block:");
        for (const ParamRow& r : rows) std::fprintf(stderr, " %u=%g", r.id, pl.get(r.id));
        std::fprintf(stderr, "\n");
      }
      for (const ParamRow& r : rows) {
        const double v = pl.get(r.id);
        CHECK(v >= r.min && v <= r.max, "%s: parameter %u holds %g outside [%g, %g]", where, r.id, v, r.min, r.max);
        // Within the smallest normal number: the audio thread runs with denormals taken as zero.
        CHECK(std::fabs(v - expected[r.id]) <= std::numeric_limits<double>::min(),
              "%s (%u frames): parameter %u holds %.17g, the events sent %.17g", where, n, r.id, v, expected[r.id]);
      }
      for (clap_id id : {ID_OUTPUT, ID_REFERENCE, ID_POWER_AMP})
        CHECK(!isGuarded(id) || pl.get(id) == guardValue(id), "%s: a malformed event changed parameter %u to %g",
              where, id, pl.get(id));
      pl.serviceMain();  // an oversampling change asks the main thread for a rebuild
      ++blocks;
      samples += n;
    }
    // flush with the same kinds of events while active, and with a null list.
    testhost::InputEvents ev;
    addRaw(ev, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 8, 0, ID_OUTPUT, 24.0);
    addRaw(ev, 3, CLAP_EVENT_PARAM_VALUE, sizeof(clap_event_param_value_t), 0, ID_OUTPUT, 24.0);
    pl.params->flush(pl.p(), ev.list(), nullptr);
    pl.params->flush(pl.p(), nullptr, nullptr);
    CHECK(pl.get(ID_OUTPUT) == 0.0, "flush applied a malformed event");
    pl.p()->stop_processing(pl.p());
    pl.p()->deactivate(pl.p());
    pl.serviceMain();
  }
  std::printf("events: %ld blocks (%ld with garbage samples, %ld resets or restarts), %ld samples, %ld events "
              "(%ld malformed or foreign); output peak %.3f with the power amp clipping, %.3f with it free "
              "to switch; %.1f s\n",
              blocks, junkBlocks, restarts, samples, events, malformed, maxPeak, maxLinearPeak, seconds(t0));
  return 0;
}

// ---- state ----------------------------------------------------------------------------------------

// Processes the same input through an instance; returns channel 0 and 1, concatenated.
std::vector<float> render(Plug& pl, const std::vector<float>& l, const std::vector<float>& r, uint32_t block) {
  std::vector<float> y;
  for (size_t at = 0; at < l.size(); at += block) {
    const uint32_t n = uint32_t(std::min<size_t>(block, l.size() - at));
    Port in(2, n, false), out(2, n, false);
    std::copy(l.begin() + long(at), l.begin() + long(at + n), in.f32[0].begin());
    std::copy(r.begin() + long(at), r.begin() + long(at + n), in.f32[1].begin());
    clap_process_t pr = blockOf(n, &in.buffer, 1, &out.buffer, 1, nullptr, nullptr);
    beat("rendering");
    pl.p()->process(pl.p(), &pr);
    y.insert(y.end(), out.f32[0].begin(), out.f32[0].begin() + n);
    y.insert(y.end(), out.f32[1].begin(), out.f32[1].begin() + n);
  }
  return y;
}

// A state text's lines as key -> value (the last line of a key wins), as the format defines them.
std::map<long, std::string> linesOf(const std::string& text) {
  std::map<long, std::string> m;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    const size_t eq = line.find('=');
    if (eq != std::string::npos) m[std::strtol(line.substr(0, eq).c_str(), nullptr, 10)] = line.substr(eq + 1);
  }
  return m;
}

int partState() {
  auto module = loadModule();
  std::mt19937_64 rng(opt.seed);
  const auto t0 = std::chrono::steady_clock::now();
  long roundTrips = 0, renders = 0, rendersStalled = 0, cuts = 0, readErrors = 0, corrupted = 0, oversize = 0, writeFails = 0;
  const int rounds = 4 * opt.size;
  const std::string defaults = [&] {
    Plug fresh(*module);
    return fresh.save();
  }();
  for (int round = 0; round < rounds; ++round) {
    Plug a(*module);
    const std::vector<ParamRow> rows = readParams(*a.inst);
    for (const ParamRow& r : rows) a.set(r.id, randomValue(r, rng));
    if (round % 2 == 0) a.set(ID_OVERSAMPLING, 0.0);  // the 4x builds are slow under sanitizers
    const double rate = round % 3 == 0 ? 44100 : 48000;
    const uint32_t block = 256;
    // Play a little first, so the held input peak (automatic reference) is part of the state.
    CHECK(a.p()->activate(a.p(), rate, 1, block), "activate refused");
    a.p()->start_processing(a.p());
    std::vector<float> warm = signal(2 * block, rate, rng, 0.3 + 0.1 * round);
    render(a, warm, warm, block);
    a.p()->stop_processing(a.p());
    a.p()->deactivate(a.p());
    a.serviceMain();

    const std::string s1 = a.save();
    Plug b(*module);
    CHECK(b.load(s1), "round %d: loading a saved state returned false", round);
    const std::string s2 = b.save();
    CHECK(s1 == s2, "round %d: save, load, save gave other bytes:\n%s---\n%s", round, s1.c_str(), s2.c_str());
    for (const ParamRow& r : rows)
      CHECK(a.get(r.id) == b.get(r.id), "round %d: parameter %u is %.17g after the load, %.17g before",
            round, r.id, b.get(r.id), a.get(r.id));
    ++roundTrips;

    // The loaded instance sounds like the original: the same activation, a fresh start each.
    const size_t len = size_t(0.15 * rate);
    const std::vector<float> l = signal(len, rate, rng, 0.8), r = signal(len, rate, rng, 0.5);
    CHECK(a.p()->activate(a.p(), rate, 1, block) && b.p()->activate(b.p(), rate, 1, block), "activate refused");
    a.p()->start_processing(a.p());
    b.p()->start_processing(b.p());
    std::vector<float> ya, yb;
    bool stalled = false;  // a pause the plug-in may take for a host gap, and restart one of the two
    for (size_t at = 0; at < len; at += block) {  // interleaved, so neither waits long between blocks
      const size_t n = std::min<size_t>(block, len - at);
      const std::vector<float> lb(l.begin() + long(at), l.begin() + long(at + n));
      const std::vector<float> rb(r.begin() + long(at), r.begin() + long(at + n));
      const auto started = std::chrono::steady_clock::now();
      const std::vector<float> pa = render(a, lb, rb, block), pb = render(b, lb, rb, block);
      stalled = stalled || seconds(started) > 0.1;
      ya.insert(ya.end(), pa.begin(), pa.end());
      yb.insert(yb.end(), pb.begin(), pb.end());
    }
    if (stalled) {
      ++rendersStalled;
    } else {
      size_t firstDiff = ya.size();
      for (size_t k = 0; k < ya.size() && firstDiff == ya.size(); ++k)
        if (ya[k] != yb[k]) firstDiff = k;
      CHECK(firstDiff == ya.size(), "round %d: after the load sample %zu is %.9g, the original gave %.9g", round,
            firstDiff, firstDiff < yb.size() ? yb[firstDiff] : 0.0, firstDiff < ya.size() ? ya[firstDiff] : 0.0);
      ++renders;
    }
    for (Plug* p : {&a, &b}) {
      p->p()->stop_processing(p->p());
      p->p()->deactivate(p->p());
      p->serviceMain();
    }

    // Every cut of the text loads (true); what the whole lines before the cut say holds, the rest
    // takes its defaults (the input reference its fixed setting), the cut line what its text says.
    const std::map<long, std::string> full = linesOf(s1);
    const std::map<long, std::string> defs = linesOf(defaults);
    for (size_t cut = 0; cut <= s1.size(); ++cut) {
      Plug c(*module);
      c.set(3, 4.0);  // something to be overwritten
      beat("loading cut states");
      CHECK(c.load(s1.substr(0, cut)), "round %d: a state cut at byte %zu returned false", round, cut);
      const std::map<long, std::string> got = linesOf(c.save());
      const std::map<long, std::string> part = linesOf(s1.substr(0, cut));
      for (const auto& [key, text] : got) {
        std::string want;
        const auto it = part.find(key);
        if (it == part.end()) {
          want = key == ID_REFERENCE ? "1" : defs.at(key);
        } else if (it->second == full.at(key)) {
          want = it->second;
        } else {  // the line the cut went through: its prefix as a number, clamped
          const ParamRow* row = nullptr;
          for (const ParamRow& pr : rows)
            if (long(pr.id) == key) row = &pr;
          const double v = std::strtod(it->second.c_str(), nullptr);
          double expect;
          if (row) expect = std::clamp(v, row->min, row->max);
          else expect = v > 0 ? std::min(v, 1000.0) : 0.0;  // the held peak
          char buf[40];
          std::snprintf(buf, sizeof buf, "%.17g", expect);
          want = buf;
        }
        CHECK(text == want, "round %d: cut at %zu: key %ld loaded as %s, expected %s", round, cut, key,
              text.c_str(), want.c_str());
      }
      ++cuts;
    }

    // A stream that fails part-way: the load returns false and changes nothing.
    for (size_t at = 0; at < s1.size(); at += 1 + s1.size() / 23) {
      Plug c(*module);
      for (const ParamRow& r : rows) c.set(r.id, randomValue(r, rng));
      const std::string before = c.save();
      testhost::IStream is(s1);
      is.errorAt = at;
      is.maxPerCall = 1 + at % 64;
      CHECK(!c.state->load(c.p(), is.stream()), "round %d: a read error after %zu bytes still loaded", round, at);
      CHECK(c.save() == before, "round %d: a failed load (read error at %zu) changed the state", round, at);
      ++readErrors;
    }
    // A stream that hands out a few bytes per call loads the whole state.
    {
      Plug c(*module);
      testhost::IStream is(s1);
      is.maxPerCall = 1 + round % 5;
      CHECK(c.state->load(c.p(), is.stream()) && c.save() == s1, "round %d: a trickling stream did not load", round);
    }
    // Too long: false and nothing changed; exactly at the limit: loads.
    {
      Plug c(*module);
      const std::string before = c.save();
      std::string big = s1;
      while (big.size() <= 65536) big += "# padding that is no key=value\n";
      CHECK(!c.load(big), "round %d: a state of %zu bytes loaded", round, big.size());
      CHECK(c.save() == before, "round %d: an oversized state changed the instance", round);
      std::string exact = s1 + std::string(65536 - s1.size() - 1, 'x') + "\n";
      CHECK(c.load(exact) && c.save() == s1, "round %d: a state of exactly 65536 bytes did not load", round);
      ++oversize;
    }
    // A stream that refuses part of a save: false. One that takes a byte a call: the same bytes.
    {
      testhost::OStream os;
      os.capacity = std::uniform_int_distribution<size_t>(0, s1.size() - 1)(rng);
      CHECK(!a.state->save(a.p(), os.stream()), "round %d: a save into a stream of %zu bytes returned true",
            round, os.capacity);
      const std::string now = a.save();  // the renders above moved the held input peak
      testhost::OStream slow;
      slow.maxPerCall = 1 + round % 3;
      CHECK(a.state->save(a.p(), slow.stream()) && slow.data == now, "round %d: a trickling save differs", round);
      ++writeFails;
    }
    // Corruption: random bytes changed, inserted or removed. Always loads; every value stays in
    // range; what it loaded saves and reloads to itself; the original loads back exactly after it.
    for (int i = 0; i < 30 * opt.size; ++i) {
      std::string bad = s1;
      const int edits = std::uniform_int_distribution<int>(1, 6)(rng);
      for (int e = 0; e < edits; ++e) {
        const size_t at = std::uniform_int_distribution<size_t>(0, bad.size() - 1)(rng);
        const char ch = "0123456789=\n-+.eEx \r\0nainf"[std::uniform_int_distribution<int>(0, 26)(rng)];
        switch (std::uniform_int_distribution<int>(0, 2)(rng)) {
          case 0: bad[at] = ch; break;
          case 1: bad.insert(bad.begin() + long(at), ch); break;
          default: bad.erase(at, 1); break;
        }
      }
      Plug c(*module);
      beat("loading corrupted states");
      CHECK(c.load(bad), "round %d: a corrupted state returned false", round);
      for (const ParamRow& r : rows) {
        const double v = c.get(r.id);
        CHECK(v >= r.min && v <= r.max, "round %d: corruption left parameter %u at %g", round, r.id, v);
      }
      const std::string s3 = c.save();
      Plug d(*module);
      CHECK(d.load(s3) && d.save() == s3, "round %d: a state loaded from a corrupted one does not reload", round);
      CHECK(c.load(s1) && c.save() == s1, "round %d: the original did not load back after a corrupted one", round);
      ++corrupted;
    }
  }
  std::printf("state: %ld save-load-save round trips, %ld renders compared (%ld not: host stalled), %ld cuts, "
              "%ld read errors, %ld oversized, %ld refused saves, %ld corrupted states; %.1f s\n",
              roundTrips, renders, rendersStalled, cuts, readErrors, oversize, writeFails, corrupted, seconds(t0));
  return 0;
}

// ---- texts ----------------------------------------------------------------------------------------

int partText() {
  auto module = loadModule();
  Plug pl(*module);
  const std::vector<ParamRow> rows = readParams(*pl.inst);
  CHECK(rows.size() == pl.params->count(pl.p()), "get_info refused some indices");
  long conversions = 0;
  const int grid = 100 * opt.size;
  const double inf = std::numeric_limits<double>::infinity();
  for (const ParamRow& r : rows) {
    const double span = r.max - r.min;
    std::vector<double> values;
    for (int i = 0; i <= grid; ++i) values.push_back(r.min + span * i / grid);
    for (double extra : {r.min, r.max, r.def, r.min - 1e-9, r.max + 1e-9, r.min - span, r.max + span,
                         r.min - 0.5, r.max + 0.5, -1e300, 1e300, -inf, inf, std::nan(""), -0.0})
      values.push_back(extra);
    // The resolution the texts promise: a whole step for a choice, whole millivolts for the
    // instrument level, a tenth for every other knob.
    const double resolution = r.stepped ? 0.0 : r.id == ID_INSTRUMENT ? 0.5 : 0.05;
    for (double v : values) {
      char text[256];
      std::memset(text, 0x55, sizeof text);
      beat("converting values to text");
      if (!pl.params->value_to_text(pl.p(), r.id, v, text, sizeof text)) {
        fail("parameter %u: value_to_text(%g) returned false", r.id, v);
        continue;
      }
      if (!std::memchr(text, 0, sizeof text)) {
        fail("parameter %u: value_to_text(%g) left no terminator", r.id, v);
        continue;
      }
      CHECK(text[0] != 0, "parameter %u: value_to_text(%g) is empty", r.id, v);
      double back = std::nan("");
      CHECK(pl.params->text_to_value(pl.p(), r.id, text, &back), "parameter %u: text_to_value(\"%s\") returned false",
            r.id, text);
      ++conversions;
      const bool inside = v >= r.min && v <= r.max;
      if (inside) {
        // In range: the text gives the value back to the resolution it shows.
        const double want = r.stepped ? std::clamp(std::round(v), r.min, r.max) : v;
        CHECK(std::fabs(back - want) <= resolution + 1e-9 * std::max(1.0, std::fabs(v)),
              "parameter %u (%s): %.17g -> \"%s\" -> %.17g", r.id, r.name.c_str(), v, text, back);
      } else if (std::isfinite(v)) {
        // Beyond the ends, clamped as the plug-in clamps every value it holds.
        const double want = std::clamp(r.stepped ? std::round(std::clamp(v, r.min, r.max)) : v, r.min, r.max);
        const double got = std::clamp(back, r.min, r.max);
        CHECK(std::fabs(got - want) <= resolution + 1e-9 * std::max(1.0, std::fabs(want)),
              "parameter %u (%s): beyond the range %.17g -> \"%s\" -> %.17g", r.id, r.name.c_str(), v, text, back);
      }
      // The value read from a text is a fixed point: its text reads back as itself.
      char again[256];
      double back2 = std::nan("");
      if (pl.params->value_to_text(pl.p(), r.id, back, again, sizeof again) &&
          pl.params->text_to_value(pl.p(), r.id, again, &back2))
        CHECK(back2 == back || (std::isnan(back) && std::isnan(back2)),
              "parameter %u: \"%s\" -> %.17g -> \"%s\" -> %.17g", r.id, text, back, again, back2);
      ++conversions;
      // A short buffer: cut, terminated, nothing written past it.
      for (uint32_t cap : {1u, 2u, 5u}) {
        char small[16];
        std::memset(small, 0x55, sizeof small);
        if (pl.params->value_to_text(pl.p(), r.id, v, small, cap)) {
          CHECK(std::memchr(small, 0, cap) != nullptr, "parameter %u: no terminator within %u bytes", r.id, cap);
          for (size_t k = cap; k < sizeof small; ++k)
            CHECK(small[k] == 0x55, "parameter %u: value_to_text wrote past a capacity of %u", r.id, cap);
        }
      }
    }
    char text[64];
    CHECK(!pl.params->value_to_text(pl.p(), r.id, r.def, text, 0), "parameter %u: text into 0 bytes", r.id);
  }
  for (clap_id bad : {clap_id(rows.size()), clap_id(999), CLAP_INVALID_ID}) {
    char text[64];
    double v = 0;
    CHECK(!pl.params->value_to_text(pl.p(), bad, 0.0, text, sizeof text), "value_to_text for id %u", bad);
    CHECK(!pl.params->text_to_value(pl.p(), bad, "1", &v), "text_to_value for id %u", bad);
    clap_param_info_t info{};
    CHECK(!pl.params->get_info(pl.p(), uint32_t(rows.size()), &info), "get_info beyond the count");
  }
  std::printf("text: %zu parameters, %ld conversions on a grid of %d steps plus the ends and beyond\n", rows.size(),
              conversions, grid);
  return 0;
}

// ---- editor ---------------------------------------------------------------------------------------

int partEditor() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    const char* display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    if (std::getenv("Q3_REQUIRE_X")) {
      fail("no X server at DISPLAY=%s, and Q3_REQUIRE_X is set", display);
      return 1;
    }
    std::printf("editor: skipped: no X server at DISPLAY=%s\n", display);
    return 77;
  }
  auto module = loadModule();
  std::mt19937_64 rng(opt.seed);
  const auto t0 = std::chrono::steady_clock::now();
  Plug pl(*module);
  pl.fixedReference();
  const auto* gui = pl.inst->ext<clap_plugin_gui_t>(CLAP_EXT_GUI);
  const auto* timer = pl.inst->ext<clap_plugin_timer_support_t>(CLAP_EXT_TIMER_SUPPORT);
  if (!gui || !timer) {
    fail("no gui or timer-support extension");
    XCloseDisplay(dpy);
    return 1;
  }
  CHECK(!gui->is_api_supported(pl.p(), CLAP_WINDOW_API_X11, true), "floating windows claimed");
  CHECK(!gui->create(pl.p(), "cocoa", false), "a cocoa editor created");
  CHECK(!gui->create(pl.p(), CLAP_WINDOW_API_X11, true), "a floating editor created");

  const uint32_t maxFrames = 256;
  CHECK(pl.p()->activate(pl.p(), 48000, 1, maxFrames), "activate refused");
  std::atomic<bool> stop{false};
  std::atomic<long> blocks{0};
  std::atomic<double> peak{0.0};
  std::thread audio([&] {
    std::mt19937_64 arng(opt.seed + 1);
    pl.p()->start_processing(pl.p());
    while (!stop.load()) {
      const uint32_t n = std::uniform_int_distribution<uint32_t>(0, maxFrames)(arng);
      Port in(2, n, false), out(2, n, false);
      const std::vector<float> x = signal(n, 48000, arng);
      for (uint32_t k = 0; k < n; ++k) in.f32[0][k] = in.f32[1][k] = x[k];
      testhost::InputEvents ev;
      // The editor follows the knobs and the EQ switches (ids 0 to 13; the power amp keeps clipping).
      if (n % 4 == 0) ev.paramValue(uint32_t(n % 14), double(n % 11) - 5.0);
      testhost::OutputEvents oev;
      clap_process_t pr = blockOf(n, &in.buffer, 1, &out.buffer, 1, ev.list(), oev.list());
      pl.p()->process(pl.p(), &pr);
      peak.store(std::max(peak.load(), checkOutput(out, n, CLIPPED_BOUND, "audio beside the editor")));
      ++blocks;
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    pl.p()->stop_processing(pl.p());
  });

  long opens = 0, resizes = 0, parentsDestroyed = 0, ticks = 0, presets = 0;
  const std::vector<ParamRow> rows = readParams(*pl.inst);
  auto tick = [&] {
    beat("ticking the editor");
    XSync(dpy, False);
    if (!pl.host.timers.empty()) timer->on_timer(pl.p(), pl.host.timers.front().id);
    pl.serviceMain();
    ++ticks;
  };
  const int cycles = 8 * opt.size;
  for (int i = 0; i < cycles; ++i) {
    beat("opening the editor");
    CHECK(gui->create(pl.p(), CLAP_WINDOW_API_X11, false), "cycle %d: create refused", i);
    CHECK(pl.host.timers.size() == 1, "cycle %d: %zu timers registered", i, pl.host.timers.size());
    Window parent = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 2600, 1300, 0, 0, 0);
    XMapWindow(dpy, parent);
    XSync(dpy, False);
    clap_window_t win{};
    win.api = CLAP_WINDOW_API_X11;
    win.x11 = parent;
    CHECK(gui->set_parent(pl.p(), &win), "cycle %d: set_parent refused", i);
    CHECK(gui->show(pl.p()), "cycle %d: show refused", i);
    ++opens;
    for (int t = 0; t < 3; ++t) tick();
    // The editor is one child window of the host's parent, at the size the plug-in reports.
    auto childSize = [&](uint32_t& w, uint32_t& h) {
      Window root = 0, up = 0, *kids = nullptr;
      unsigned count = 0;
      XSync(dpy, False);
      if (!XQueryTree(dpy, parent, &root, &up, &kids, &count)) return -1;
      if (count == 1) {
        XWindowAttributes a{};
        XGetWindowAttributes(dpy, kids[0], &a);
        w = uint32_t(a.width);
        h = uint32_t(a.height);
      }
      if (kids) XFree(kids);
      return int(count);
    };
    uint32_t cw = 0, ch = 0, rw = 0, rh = 0;
    CHECK(childSize(cw, ch) == 1, "cycle %d: the parent does not hold exactly one editor window", i);
    CHECK(gui->get_size(pl.p(), &rw, &rh) && cw == rw && ch == rh,
          "cycle %d: the editor window is %u x %u, get_size says %u x %u", i, cw, ch, rw, rh);
    // Sizes a host might ask for: in range, out of range, zero, the wrong aspect.
    for (int s = 0; s < 4; ++s) {
      const uint32_t sizes[][2] = {{700, 347}, {2600, 1287}, {0, 0}, {100000, 5}, {1000, 1000}, {1400, 693}};
      uint32_t w = sizes[(i + s) % 6][0], h = sizes[(i + s) % 6][1];
      if (s == 3) {
        w = std::uniform_int_distribution<uint32_t>(0, 4000)(rng);
        h = std::uniform_int_distribution<uint32_t>(0, 3000)(rng);
      }
      uint32_t aw = w, ah = h;
      CHECK(gui->adjust_size(pl.p(), &aw, &ah), "adjust_size refused");
      CHECK(aw >= 700 && aw <= 2600 && ah > 0 && ah < 2000, "adjust_size(%u, %u) gave %u x %u", w, h, aw, ah);
      beat("resizing the editor");
      CHECK(gui->set_size(pl.p(), w, h), "cycle %d: set_size(%u, %u) refused", i, w, h);
      uint32_t gw = 0, gh = 0;
      CHECK(gui->get_size(pl.p(), &gw, &gh) && gw >= 700 && gw <= 2600 && gh > 0 && gh < 2000,
            "cycle %d: after set_size(%u, %u) get_size gives %u x %u", i, w, h, gw, gh);
      ++resizes;
      tick();
      CHECK(childSize(cw, ch) == 1 && cw == gw && ch == gh,
            "cycle %d: after set_size(%u, %u) the window is %u x %u, get_size says %u x %u", i, w, h, cw, ch, gw, gh);
    }
    // A preset loaded from the host while the audio runs and the editor shows it (the power amp
    // clipping, the fixed input reference and 0 dB output, so the bound still holds).
    {
      std::string preset;
      for (const ParamRow& r : rows) {
        const double v = r.id == ID_POWER_AMP || r.id == ID_REFERENCE ? 1.0 : r.id == ID_OUTPUT ? 0.0 : randomValue(r, rng);
        preset += std::to_string(r.id) + "=" + std::to_string(v) + "\n";
      }
      CHECK(pl.load(preset), "cycle %d: a preset did not load while the editor was open", i);
      ++presets;
      tick();
    }
    if (i % 3 == 1) gui->hide(pl.p());
    if (i % 2 == 0) {
      // The host's window goes away first, as a crashing or careless host leaves it.
      beat("destroying the parent under the editor");
      XDestroyWindow(dpy, parent);
      XSync(dpy, False);
      ++parentsDestroyed;
      for (int t = 0; t < 4; ++t) tick();
      CHECK(gui->set_size(pl.p(), 900, 446), "cycle %d: set_size after the parent went refused", i);
      gui->show(pl.p());
      tick();
      gui->destroy(pl.p());
    } else {
      gui->destroy(pl.p());
      uint32_t dw = 0, dh = 0;
      CHECK(childSize(dw, dh) == 0, "cycle %d: destroy left a window in the host's parent", i);
      XDestroyWindow(dpy, parent);
    }
    XSync(dpy, False);
    // The active instance keeps the timer the editor shared: one, never more.
    CHECK(pl.host.timers.size() == 1, "cycle %d: %zu timers registered after destroy while active", i,
          pl.host.timers.size());
    gui->destroy(pl.p());  // twice: harmless
  }
  stop = true;
  audio.join();
  pl.p()->deactivate(pl.p());
  CHECK(pl.host.timers.empty(), "%zu timers registered with neither editor nor activation", pl.host.timers.size());
  pl.serviceMain();
  pl.inst.reset();
  XCloseDisplay(dpy);
  CHECK(blocks.load() > 0, "no audio ran beside the editor");
  std::printf("editor: %ld opens, %ld resizes, %ld parents destroyed under it, %ld presets loaded, %ld timer "
              "ticks, %ld audio blocks beside it (peak %.3f); %.1f s\n",
              opens, resizes, parentsDestroyed, presets, ticks, blocks.load(), peak.load(), seconds(t0));
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: q3validate MODULE PART [--size N] [--seed S] [--hang SECONDS]\n"
               "parts: instances activation events state text editor\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  opt.module = argv[1];
  opt.part = argv[2];
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    if (a == "--size") opt.size = std::max(1, std::atoi(argv[++i]));
    else if (a == "--seed") opt.seed = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--hang") opt.hangSeconds = std::max(1, std::atoi(argv[++i]));
    else return usage();
  }
  const std::map<std::string, std::function<int()>> parts = {
      {"instances", partInstances}, {"activation", partActivation}, {"events", partEvents},
      {"state", partState},         {"text", partText},             {"editor", partEditor}};
  const auto it = parts.find(opt.part);
  if (it == parts.end()) return usage();
  std::printf("q3validate %s on %s, size %d, seed %" PRIu64 "\n", opt.part.c_str(), opt.module.c_str(), opt.size,
              opt.seed);
  for (int sig : {SIGSEGV, SIGABRT, SIGFPE, SIGBUS, SIGILL}) std::signal(sig, onCrash);
  Watchdog watchdog(opt.hangSeconds);
  dog = &watchdog;
  const int rc = it->second();
  dog = nullptr;
  if (rc == 77) return 77;
  if (failures.load() > 0) {
    std::printf("%s: %d failures\n", opt.part.c_str(), failures.load());
    return 1;
  }
  std::printf("%s: passed\n", opt.part.c_str());
  return rc;
}
