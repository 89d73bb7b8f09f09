// The module entry, the factory with its one descriptor, and the lifecycle of an instance.
#include "plugin/q3plugin.h"

#include <cmath>
#include <cstring>
#include <new>
#include <thread>

#include "model/amp.h"
#include "plugin/params.h"

namespace {

constexpr const char* PLUGIN_ID = "de.kestrafon.corvane-q500iii";

const char* const FEATURES[] = {"audio-effect", "distortion", "stereo", nullptr};

}  // namespace

const clap_plugin_descriptor_t DESC = {
    .clap_version = {1, 2, 2},
    .id = PLUGIN_ID,
    .name = "Corvane Q500-III Bass Amp",
    .vendor = "kestrafon",
    .url = "",
    .manual_url = "",
    .support_url = "",
    .version = "1.12",
    .description = "Solid-state bass amp after the 1984 service manual (Q500-112III/115III): input stage, "
                   "active treble/middle/bass, two fully parametric EQs with preset level, 100 W power "
                   "amp; no speaker, crossover or DI output",
    .features = FEATURES,
};

Plugin::Plugin() {
  for (int id = 0; id < N_PARAMS; ++id) param[id].store(PD[id].def);
  for (auto& m : meter) m.store(0.0);
}

Plugin* self(const clap_plugin_t* plugin) {
  return plugin ? static_cast<Plugin*>(plugin->plugin_data) : nullptr;
}

int requestedFactor(const Plugin& p) { return std::lround(p.param[16].load()) > 0 ? 4 : 2; }

bool onMainThread(const Plugin* p) {
  const auto* check = hostExt<clap_host_thread_check_t>(p, CLAP_EXT_THREAD_CHECK);
  if (check && check->is_main_thread) return check->is_main_thread(p->host);
  return std::this_thread::get_id() == p->mainThread;
}

// ---- lifecycle ------------------------------------------------------------------------------------

namespace {

bool pl_init(const clap_plugin_t*) { return true; }

void pl_destroy(const clap_plugin_t* plugin) {
  Plugin* p = self(plugin);
  if (!p) return;
  p->joinWorker();
  p->plotAbort.store(true);
  if (p->plotThread.joinable()) p->plotThread.join();
  closeEditor(p);
  dropTimer(p);  // a host that destroys an active instance must not tick a freed record
  delete p;  // amplifiers, cores, editor, strings, queue and buffers go with the record
}

bool pl_activate(const clap_plugin_t* plugin, double sample_rate, uint32_t, uint32_t max_frames_count) {
  Plugin* p = self(plugin);
  // A rate that is not a positive number cannot drive a circuit simulation.
  if (!p || !(sample_rate > 0.0) || !std::isfinite(sample_rate)) return false;
  p->joinWorker();
  try {
    // Everything is made before anything changes, so running out of memory leaves the instance
    // as it was. The prototype is a copy from the process-wide cache, or a build on this thread
    // when this rate and factor are new.
    std::vector<float> l(size_t{max_frames_count} + 16, 0.0f);
    std::vector<float> r(size_t{max_frames_count} + 16, 0.0f);
    const int factor = requestedFactor(*p);
    AmpPtr proto = newAmp(sample_rate, factor, nullptr);
    AmpPtr amp(new q3::Amp(*proto));
    AmpPtr amp2(new q3::Amp(*proto));
    // The audio thread then allocates nothing: not for a knob, a switch, a reset from the
    // prototype, a recovery, nor the first time the channels differ.
    amp->prepare();
    amp2->prepare();
    p->sampleRate = sample_rate;
    p->proto = std::move(proto);
    p->amp = std::move(amp);
    p->amp2 = std::move(amp2);
    p->curFactor.store(factor);
    p->paramsDirty.store(true);
    p->chanSame = true;
    p->amp2Stale = true;
    p->silentSamples = 0;
    p->idle.store(false);
    p->resetAsked.store(true);
    p->lastProcessEnd = 0;
    p->lastFrames = 0;
    p->hostPaced = true;
    p->nextSteadyTime = -1;
    p->bufL.swap(l);
    p->bufR.swap(r);
  } catch (const std::bad_alloc&) {
    return false;
  }
  p->active.store(true);
  // The timer runs the main thread's pending work (a rebuild, freeing retired amplifiers) for a
  // host whose request_callback never calls back, editor or not.
  syncTimer(p);
  pl_main(plugin);
  return true;
}

void pl_deactivate(const clap_plugin_t* plugin) {
  Plugin* p = self(plugin);
  if (!p) return;
  p->active.store(false);
  p->joinWorker();
  p->amp.reset();
  p->amp2.reset();
  p->proto.reset();
  syncTimer(p);
}

bool pl_start(const clap_plugin_t* plugin) {
  Plugin* p = self(plugin);
  if (!p) return false;
  p->resetAsked.store(true);
  return true;
}

void pl_stop(const clap_plugin_t*) {}

void pl_reset(const clap_plugin_t* plugin) {
  if (Plugin* p = self(plugin)) p->resetAsked.store(true);
}

const void* pl_ext(const clap_plugin_t*, const char* id) {
  if (!id) return nullptr;
  if (!std::strcmp(id, CLAP_EXT_GUI)) return &EXT_GUI;
  if (!std::strcmp(id, CLAP_EXT_TIMER_SUPPORT)) return &EXT_TIMER;
  if (!std::strcmp(id, CLAP_EXT_LATENCY)) return &EXT_LATENCY;
  if (!std::strcmp(id, CLAP_EXT_PARAMS)) return &EXT_PARAMS;
  if (!std::strcmp(id, CLAP_EXT_AUDIO_PORTS)) return &EXT_PORTS;
  if (!std::strcmp(id, CLAP_EXT_CONFIGURABLE_AUDIO_PORTS)) return &EXT_CAP;
  if (!std::strcmp(id, CLAP_EXT_CONFIGURABLE_AUDIO_PORTS_COMPAT)) return &EXT_CAP;
  if (!std::strcmp(id, CLAP_EXT_STATE)) return &EXT_STATE;
  if (!std::strcmp(id, CLAP_EXT_RENDER)) return &EXT_RENDER;
  if (!std::strcmp(id, CLAP_EXT_PRESET_LOAD)) return &EXT_PRESET_LOAD;
  if (!std::strcmp(id, CLAP_EXT_PRESET_LOAD_COMPAT)) return &EXT_PRESET_LOAD;
  if (!std::strcmp(id, CLAP_EXT_REMOTE_CONTROLS)) return &EXT_REMOTE_CONTROLS;
  if (!std::strcmp(id, CLAP_EXT_REMOTE_CONTROLS_COMPAT)) return &EXT_REMOTE_CONTROLS;
  return nullptr;
}

// ---- factory --------------------------------------------------------------------------------------

uint32_t fac_count(const clap_plugin_factory_t*) { return 1; }

const clap_plugin_descriptor_t* fac_desc(const clap_plugin_factory_t*, uint32_t index) {
  return index == 0 ? &DESC : nullptr;
}

const clap_plugin_t* create(const clap_plugin_factory_t*, const clap_host_t* host, const char* plugin_id) {
  if (!plugin_id || std::strcmp(plugin_id, PLUGIN_ID) != 0) return nullptr;
  Plugin* p = nullptr;
  try {
    p = new Plugin;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  p->host = host;
  p->mainThread = std::this_thread::get_id();
  p->plugin = clap_plugin_t{
      .desc = &DESC,
      .plugin_data = p,
      .init = pl_init,
      .destroy = pl_destroy,
      .activate = pl_activate,
      .deactivate = pl_deactivate,
      .start_processing = pl_start,
      .stop_processing = pl_stop,
      .reset = pl_reset,
      .process = pl_process,
      .get_extension = pl_ext,
      .on_main_thread = pl_main,
  };
  return &p->plugin;
}

// ---- entry ----------------------------------------------------------------------------------------

bool q3_entry_init(const char* plugin_path) {
  setPresetFolder(plugin_path);
  return true;
}
void q3_entry_deinit() {}
const void* q3_entry_factory(const char* factory_id) {
  if (!factory_id) return nullptr;
  if (!std::strcmp(factory_id, CLAP_PLUGIN_FACTORY_ID)) return &FACTORY;
  if (!std::strcmp(factory_id, CLAP_PRESET_DISCOVERY_FACTORY_ID)) return &PRESET_FACTORY;
  if (!std::strcmp(factory_id, CLAP_PRESET_DISCOVERY_FACTORY_ID_COMPAT)) return &PRESET_FACTORY;
  return nullptr;
}

}  // namespace

const clap_plugin_factory_t FACTORY = {
    .get_plugin_count = fac_count,
    .get_plugin_descriptor = fac_desc,
    .create_plugin = create,
};

extern "C" __attribute__((visibility("default"))) const clap_plugin_entry_t clap_entry = {
    .clap_version = {1, 2, 10},
    .init = q3_entry_init,
    .deinit = q3_entry_deinit,
    .get_factory = q3_entry_factory,
};
