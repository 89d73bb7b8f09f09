// links: q3amp_lib PkgConfig::BENCH_LILV
// The price of the circuit, against the lightest amplifier plug-in a Linux player is likely to
// have: this plug-in's mono LV2 edition and Guitarix's gx_amp (Debian package guitarix-lv2, run,
// never read) driven by the same small lilv host, with every control at its default, through the
// same 30 s bass DI (q3amp's demo line, three times) in 256-frame blocks at 48 kHz. Each benchmark
// reports its multiple of real time in CPU time; the program ends with the ratio of the two CPU
// times. gx_amp asks for worker:schedule, which this host runs at once after the block that
// scheduled it, outside the timed loop.
#include <benchmark/benchmark.h>
#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/synth.h"

namespace {

constexpr double kRate = 48000.0;
constexpr uint32_t kBlock = 256;
const char* const kThis = "https://kestrafon.de/lv2/corvane-q500iii";
const char* const kPeer = "http://guitarix.sourceforge.net/plugins/gx_amp#GUITARIX";

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

const std::vector<float>& di() {
  static const std::vector<float> line = [] {
    const std::vector<float> one = q3amp::bassLine(kRate);
    std::vector<float> v;
    for (int i = 0; i < 3; ++i) v.insert(v.end(), one.begin(), one.end());
    return v;
  }();
  return line;
}

// The host: a URID map, the block-length options, and a worker that runs scheduled work on the
// host's thread between blocks.
class Host {
 public:
  Host() : world_(lilv_world_new()) { lilv_world_load_all(world_); }
  ~Host() { lilv_world_free(world_); }
  LilvWorld* world() const { return world_; }

  LV2_URID id(const char* uri) {
    auto [it, fresh] = ids_.try_emplace(uri, LV2_URID(ids_.size() + 1));
    return it->second;
  }

  LV2_URID_Map map{this, [](LV2_URID_Map_Handle h, const char* u) { return static_cast<Host*>(h)->id(u); }};
  LV2_Feature mapFeature{LV2_URID__map, &map};

 private:
  LilvWorld* world_;
  std::map<std::string, LV2_URID> ids_;
};

Host& host() {
  static Host h;
  return h;
}

// One instance at its defaults, every port connected: audio to the host's buffers, control inputs
// to their defaults, atom ports to an empty sequence (in) or a sequence with room (out).
class Instance {
 public:
  explicit Instance(const char* uri) {
    Host& h = host();
    LilvNode* node = lilv_new_uri(h.world(), uri);
    plugin_ = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(h.world()), node);
    lilv_node_free(node);
    if (!plugin_) return;
    maxBlock_ = int32_t(kBlock);
    options_[0] = {LV2_OPTIONS_INSTANCE, 0, h.id(LV2_BUF_SIZE__maxBlockLength), sizeof(int32_t), h.id(LV2_ATOM__Int),
                   &maxBlock_};
    options_[1] = {LV2_OPTIONS_INSTANCE, 0, h.id(LV2_BUF_SIZE__minBlockLength), sizeof(int32_t), h.id(LV2_ATOM__Int),
                   &minBlock_};
    options_[2] = {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr};
    optionsFeature_ = {LV2_OPTIONS__options, options_};
    schedule_ = {this, [](LV2_Worker_Schedule_Handle self, uint32_t size, const void* data) {
                   auto* i = static_cast<Instance*>(self);
                   i->work_.emplace_back(static_cast<const char*>(data), size);
                   return LV2_WORKER_SUCCESS;
                 }};
    scheduleFeature_ = {LV2_WORKER__schedule, &schedule_};
    const LV2_Feature* features[] = {&h.mapFeature, &optionsFeature_, &scheduleFeature_, &bounded_, nullptr};
    instance_ = lilv_plugin_instantiate(plugin_, kRate, features);
    if (!instance_) return;
    worker_ = static_cast<const LV2_Worker_Interface*>(lilv_instance_get_extension_data(instance_, LV2_WORKER__interface));

    LilvNode* audio = lilv_new_uri(h.world(), LV2_CORE__AudioPort);
    LilvNode* control = lilv_new_uri(h.world(), LV2_CORE__ControlPort);
    LilvNode* atom = lilv_new_uri(h.world(), LV2_ATOM__AtomPort);
    LilvNode* input = lilv_new_uri(h.world(), LV2_CORE__InputPort);
    const uint32_t ports = lilv_plugin_get_num_ports(plugin_);
    controls_.assign(ports, 0.0f);
    atoms_.resize(ports);
    for (uint32_t i = 0; i < ports; ++i) {
      const LilvPort* port = lilv_plugin_get_port_by_index(plugin_, i);
      const bool in = lilv_port_is_a(plugin_, port, input);
      if (lilv_port_is_a(plugin_, port, audio)) {
        lilv_instance_connect_port(instance_, i, in ? in_ : out_);
        (in ? audioIn_ : audioOut_)++;
      } else if (lilv_port_is_a(plugin_, port, control)) {
        LilvNode* def = nullptr;
        lilv_port_get_range(plugin_, port, &def, nullptr, nullptr);
        controls_[i] = def && in ? lilv_node_as_float(def) : 0.0f;
        lilv_node_free(def);
        lilv_instance_connect_port(instance_, i, &controls_[i]);
      } else if (lilv_port_is_a(plugin_, port, atom)) {
        atoms_[i].assign(4096 / sizeof(uint64_t), 0);
        auto* seq = reinterpret_cast<LV2_Atom_Sequence*>(atoms_[i].data());
        seq->atom.type = h.id(LV2_ATOM__Sequence);
        seq->atom.size = sizeof(LV2_Atom_Sequence_Body);
        if (!in) atomOut_.push_back(i);
        lilv_instance_connect_port(instance_, i, seq);
      } else {
        lilv_instance_connect_port(instance_, i, nullptr);
      }
    }
    for (LilvNode* n : {audio, control, atom, input}) lilv_node_free(n);
    lilv_instance_activate(instance_);
  }
  ~Instance() {
    if (!instance_) return;
    lilv_instance_deactivate(instance_);
    lilv_instance_free(instance_);
  }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Why this instance cannot be measured, or empty.
  std::string problem(const char* uri) const {
    if (!plugin_) return std::string(uri) + " is not installed";
    if (!instance_) return std::string(uri) + " did not instantiate";
    if (audioIn_ != 1 || audioOut_ != 1) return std::string(uri) + " is not one in, one out";
    return {};
  }

  // One block of frames samples from x; out receives the output. The CPU time of the run call
  // alone is added to cpu.
  void run(const float* x, uint32_t frames, double& cpu) {
    std::memcpy(in_, x, frames * sizeof(float));
    // An output sequence is handed over as a chunk of its capacity before each run.
    for (uint32_t i : atomOut_) {
      auto* seq = reinterpret_cast<LV2_Atom_Sequence*>(atoms_[i].data());
      seq->atom.type = chunk_;
      seq->atom.size = 4096 - sizeof(LV2_Atom);
    }
    const double t0 = cpuSeconds();
    lilv_instance_run(instance_, frames);
    cpu += cpuSeconds() - t0;
    serviceWorker();
  }

 private:
  void serviceWorker() {
    if (work_.empty() || !worker_) return;
    std::vector<std::string> requests;
    requests.swap(work_);
    std::vector<std::string> responses;
    LV2_Worker_Respond_Function respond = [](LV2_Worker_Respond_Handle h, uint32_t size, const void* data) {
      static_cast<std::vector<std::string>*>(h)->emplace_back(static_cast<const char*>(data), size);
      return LV2_WORKER_SUCCESS;
    };
    const LV2_Handle handle = lilv_instance_get_handle(instance_);
    for (const std::string& r : requests) worker_->work(handle, respond, &responses, uint32_t(r.size()), r.data());
    if (worker_->work_response)
      for (const std::string& r : responses) worker_->work_response(handle, uint32_t(r.size()), r.data());
    if (worker_->end_run) worker_->end_run(handle);
  }

  const LilvPlugin* plugin_ = nullptr;
  LilvInstance* instance_ = nullptr;
  const LV2_Worker_Interface* worker_ = nullptr;
  int32_t maxBlock_ = 0, minBlock_ = 1;
  LV2_Options_Option options_[3] = {};
  LV2_Feature optionsFeature_{};
  LV2_Worker_Schedule schedule_{};
  LV2_Feature scheduleFeature_{};
  LV2_Feature bounded_{LV2_BUF_SIZE__boundedBlockLength, nullptr};
  std::vector<std::string> work_;
  std::vector<float> controls_;
  std::vector<std::vector<uint64_t>> atoms_;
  std::vector<uint32_t> atomOut_;
  LV2_URID chunk_ = host().id(LV2_ATOM__Chunk);
  int audioIn_ = 0, audioOut_ = 0;
  float in_[kBlock] = {};
  float out_[kBlock] = {};
};

// CPU seconds per pass over the DI, by URI, from the last benchmark run of each.
std::map<std::string, double> g_cpuPerPass;

void BM_Peer(benchmark::State& state, const char* uri) {
  Instance inst(uri);
  if (const std::string why = inst.problem(uri); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  const std::vector<float>& x = di();
  double cpu = 0.0;
  int64_t passes = 0;
  for (auto _ : state) {
    for (size_t at = 0; at + kBlock <= x.size(); at += kBlock) inst.run(x.data() + at, kBlock, cpu);
    ++passes;
  }
  const double seconds = double(x.size() / kBlock * kBlock) / kRate;
  g_cpuPerPass[uri] = cpu / double(passes);
  state.counters["x_realtime"] = seconds * double(passes) / cpu;
}

}  // namespace

BENCHMARK_CAPTURE(BM_Peer, corvane_q500iii, kThis)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_Peer, gx_amp, kPeer)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

int main(int argc, char** argv) {
  // The built bundle first, then the system's bundles, where gx_amp is installed.
  const std::string path = std::string(Q3_LV2_PARENT) + ":/usr/lib/lv2:/usr/local/lib/lv2";
  setenv("LV2_PATH", path.c_str(), 1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_cpuPerPass.count(kThis) && g_cpuPerPass.count(kPeer))
    std::printf("CPU time of this plug-in against gx_amp's on the same DI: %.2f x\n",
                g_cpuPerPass[kThis] / g_cpuPerPass[kPeer]);
  return 0;
}
