// The LV2 plug-ins (mono and stereo): the adapter between an LV2 host and the plug-in's own CLAP
// instance. Every behaviour of the amplifier, its parameters, glides, rebuilds and state lives in
// the CLAP implementation; this unit only translates.
#include "lv2/adapter.h"

#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "plugin/params.h"
#include "plugin/state.h"

extern "C" const clap_plugin_entry_t clap_entry;

namespace q3lv2 {
namespace {

constexpr uint32_t DEFAULT_MAX_BLOCK = 4096;
constexpr uint32_t LARGEST_MAX_BLOCK = 65536;

thread_local Instance* t_main = nullptr;   // the instance whose main lock this thread holds
thread_local Instance* t_audio = nullptr;  // the instance whose run() this thread is in

Instance& of(const clap_host_t* host) { return *static_cast<Instance*>(host->host_data); }

// ---- the CLAP host this adapter plays ------------------------------------------------------------

bool h_is_main(const clap_host_t* host) { return t_main == &of(host); }
bool h_is_audio(const clap_host_t* host) { return t_audio == &of(host); }
const clap_host_thread_check_t HOST_THREADS = {h_is_main, h_is_audio};

// The plug-in holds one timer while active or while its editor exists; the UI's idle call ticks it.
bool h_register_timer(const clap_host_t* host, uint32_t, clap_id* id) {
  if (!id) return false;
  of(host).timerId = 1;
  *id = 1;
  return true;
}
bool h_unregister_timer(const clap_host_t* host, clap_id id) {
  Instance& inst = of(host);
  if (id != inst.timerId) return false;
  inst.timerId = CLAP_INVALID_ID;
  return true;
}
const clap_host_timer_support_t HOST_TIMERS = {h_register_timer, h_unregister_timer};

// Parameter values reach the host through the UI's port writes; rescans, latency and dirty marks
// have no LV2 counterpart the adapter needs (the ports are fixed, the latency never changes). A
// flush the editor asks for needs no answer either: an active plug-in's edits leave with the next
// run(), an inactive one's with the UI's next idle call (flushWhileInactive), which comes as often.
void h_rescan(const clap_host_t*, uint32_t) {}
void h_clear(const clap_host_t*, clap_id, uint32_t) {}
void h_request_flush(const clap_host_t*) {}
const clap_host_params_t HOST_PARAMS = {h_rescan, h_clear, h_request_flush};
void h_latency_changed(const clap_host_t*) {}
const clap_host_latency_t HOST_LATENCY = {h_latency_changed};
void h_mark_dirty(const clap_host_t*) {}
const clap_host_state_t HOST_STATE = {h_mark_dirty};

const void* h_ext(const clap_host_t*, const char* id) {
  if (!id) return nullptr;
  if (!std::strcmp(id, CLAP_EXT_THREAD_CHECK)) return &HOST_THREADS;
  if (!std::strcmp(id, CLAP_EXT_TIMER_SUPPORT)) return &HOST_TIMERS;
  if (!std::strcmp(id, CLAP_EXT_PARAMS)) return &HOST_PARAMS;
  if (!std::strcmp(id, CLAP_EXT_LATENCY)) return &HOST_LATENCY;
  if (!std::strcmp(id, CLAP_EXT_STATE)) return &HOST_STATE;
  return nullptr;
}
void h_request_restart(const clap_host_t*) {}
void h_request_process(const clap_host_t*) {}
// Any thread, the audio thread included: sem_post neither blocks nor allocates.
void h_request_callback(const clap_host_t* host) { sem_post(&of(host).wake); }

// The plug-in's main-thread work on request, for hosts of every kind: LV2 offers a plug-in no
// main-thread callback of its own.
void serviceLoop(Instance* inst) {
  for (;;) {
    while (sem_wait(&inst->wake) != 0) {
    }
    if (inst->quit.load()) return;
    MainScope main(*inst);
    inst->plugin->on_main_thread(inst->plugin);
  }
}

// ---- events ---------------------------------------------------------------------------------------

struct InEvents {
  clap_input_events_t list{};
  clap_event_param_value_t ev[N_PARAMS] = {};
  uint32_t count = 0;
};

uint32_t in_size(const clap_input_events_t* list) { return static_cast<const InEvents*>(list->ctx)->count; }
const clap_event_header_t* in_get(const clap_input_events_t* list, uint32_t i) {
  const auto* events = static_cast<const InEvents*>(list->ctx);
  return i < events->count ? &events->ev[i].header : nullptr;
}

void addValue(InEvents& events, uint32_t id, double value) {
  clap_event_param_value_t& e = events.ev[events.count++];
  e = clap_event_param_value_t{};
  e.header = {sizeof e, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};
  e.param_id = id;
  e.note_id = -1;
  e.port_index = e.channel = e.key = -1;
  e.value = value;
}

// One event per control port whose value moved since it was last handed over. A port the host
// left unconnected, or that holds no number, changes nothing.
void collectPorts(Instance& inst, InEvents& events) {
  events.count = 0;
  for (uint32_t id = 0; id < N_PARAMS; ++id) {
    if (!inst.control[id]) continue;
    const float v = *inst.control[id];
    if (!std::isfinite(v) || (inst.portSeen[id] && v == inst.lastPort[id])) continue;
    inst.lastPort[id] = v;
    inst.portSeen[id] = true;
    addValue(events, id, v);
  }
}

bool out_push(const clap_output_events_t* list, const clap_event_header_t* h) {
  auto& inst = *static_cast<Instance*>(list->ctx);
  if (!h || h->space_id != CLAP_CORE_EVENT_SPACE_ID) return true;
  if (h->type == CLAP_EVENT_PARAM_VALUE && h->size >= sizeof(clap_event_param_value_t)) {
    const auto* e = reinterpret_cast<const clap_event_param_value_t*>(h);
    return inst.edits.push({e->param_id, static_cast<float>(e->value), h->type});
  }
  if ((h->type == CLAP_EVENT_PARAM_GESTURE_BEGIN || h->type == CLAP_EVENT_PARAM_GESTURE_END) &&
      h->size >= sizeof(clap_event_param_gesture_t)) {
    const auto* e = reinterpret_cast<const clap_event_param_gesture_t*>(h);
    return inst.edits.push({e->param_id, 0.0f, h->type});
  }
  return true;
}

// The host's free-wheeling flag is the plug-in's CLAP render mode: offline while the host
// free-wheels, real time otherwise and when the port is not connected. The mode is set before the
// run's processing, so the run that first sees the flag is rendered in its mode. CLAP sets a mode
// on the main thread, where the plug-in's render extension does nothing but store the atomic flag
// its audio thread reads (plugin/process.cpp); the adapter stores that flag itself, from here,
// without a lock or a wait.
void setRenderMode(Instance& inst) {
  const bool offline = inst.freeWheeling && *inst.freeWheeling > 0.0f;
  if (offline == inst.offline) return;
  self(inst.plugin)->offline.store(offline);
  inst.offline = offline;
}

// ---- state text through streams -------------------------------------------------------------------

int64_t text_write(const clap_ostream_t* s, const void* buffer, uint64_t size) {
  try {
    static_cast<std::string*>(s->ctx)->append(static_cast<const char*>(buffer), size);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return static_cast<int64_t>(size);
}

// ---- LV2 plug-in ---------------------------------------------------------------------------------

const LV2_Feature* feature(const LV2_Feature* const* features, const char* uri) {
  for (; features && *features; ++features)
    if ((*features)->URI && !std::strcmp((*features)->URI, uri)) return *features;
  return nullptr;
}

// The block length the host promises not to exceed, from its options; 0 when it gives none.
uint32_t hostMaxBlock(const LV2_Feature* const* features, LV2_URID_Map* map) {
  const LV2_Feature* f = feature(features, LV2_OPTIONS__options);
  if (!f || !f->data) return 0;
  const LV2_URID maxKey = map->map(map->handle, LV2_BUF_SIZE__maxBlockLength);
  const LV2_URID intType = map->map(map->handle, LV2_ATOM__Int);
  for (const auto* o = static_cast<const LV2_Options_Option*>(f->data); o->key; ++o)
    if (o->key == maxKey && o->type == intType && o->size == sizeof(int32_t) && o->value) {
      const int32_t v = *static_cast<const int32_t*>(o->value);
      if (v > 0) return static_cast<uint32_t>(v);
    }
  return 0;
}

// The module path the CLAP entry is told about (it only looks beside it for files it can do without).
void initEntry(const char* bundle) {
  static std::once_flag once;
  std::call_once(once, [bundle] {
    const std::string path = std::string(bundle ? bundle : "") + BINARY;
    clap_entry.init(path.c_str());
  });
}

void destroy(Instance* inst) {
  if (inst->service.joinable()) {
    inst->quit.store(true);
    sem_post(&inst->wake);
    inst->service.join();
  }
  if (inst->plugin) {
    MainScope main(*inst);
    inst->plugin->destroy(inst->plugin);
  }
  sem_destroy(&inst->wake);
  delete inst;
}

LV2_Handle instantiate(const LV2_Descriptor* descriptor, double rate, const char* bundle,
                       const LV2_Feature* const* features) {
  // Without a URID map (lv2apply offers none) the plug-in plays with its ports alone: only its
  // state, whose property and type are named by URIDs, is then out of reach.
  const LV2_Feature* mapFeature = feature(features, LV2_URID__map);
  auto* map = mapFeature ? static_cast<LV2_URID_Map*>(mapFeature->data) : nullptr;
  if (map && !map->map) map = nullptr;
  if (!(rate >= 8000.0 && rate <= 768000.0)) {
    std::fprintf(stderr, "Corvane Q500-III: cannot run at %g Hz\n", rate);
    return nullptr;
  }

  Instance* inst = nullptr;
  try {
    inst = new Instance;
    inst->channels = std::strcmp(descriptor->URI, URI_STEREO) == 0 ? 2 : 1;
    inst->rate = rate;
    const uint32_t promised = map ? hostMaxBlock(features, map) : 0;
    inst->maxBlock = promised ? std::min(promised, LARGEST_MAX_BLOCK) : DEFAULT_MAX_BLOCK;
    inst->silence.assign(inst->maxBlock, 0.0f);
    for (auto& d : inst->discard) d.assign(inst->maxBlock, 0.0f);
  } catch (const std::bad_alloc&) {
    delete inst;
    return nullptr;
  }
  sem_init(&inst->wake, 0, 0);
  if (map) {
    inst->stateKey = map->map(map->handle, URI_STATE);
    inst->atomString = map->map(map->handle, LV2_ATOM__String);
  }

  inst->host = clap_host_t{
      .clap_version = {1, 2, 10},
      .host_data = inst,
      .name = "LV2 adapter",
      .vendor = "kestrafon",
      .url = "",
      .version = "1",
      .get_extension = h_ext,
      .request_restart = h_request_restart,
      .request_process = h_request_process,
      .request_callback = h_request_callback,
  };
  initEntry(bundle);
  const auto* factory = static_cast<const clap_plugin_factory_t*>(clap_entry.get_factory(CLAP_PLUGIN_FACTORY_ID));
  {
    MainScope main(*inst);
    const clap_plugin_descriptor_t* desc = factory ? factory->get_plugin_descriptor(factory, 0) : nullptr;
    inst->plugin = desc ? factory->create_plugin(factory, &inst->host, desc->id) : nullptr;
    if (inst->plugin && !inst->plugin->init(inst->plugin)) {
      inst->plugin->destroy(inst->plugin);
      inst->plugin = nullptr;
    }
  }
  if (!inst->plugin) {
    destroy(inst);
    return nullptr;
  }
  const clap_plugin_t* pl = inst->plugin;
  inst->params = static_cast<const clap_plugin_params_t*>(pl->get_extension(pl, CLAP_EXT_PARAMS));
  inst->state = static_cast<const clap_plugin_state_t*>(pl->get_extension(pl, CLAP_EXT_STATE));
  inst->latency = static_cast<const clap_plugin_latency_t*>(pl->get_extension(pl, CLAP_EXT_LATENCY));
  inst->gui = static_cast<const clap_plugin_gui_t*>(pl->get_extension(pl, CLAP_EXT_GUI));
  inst->timer = static_cast<const clap_plugin_timer_support_t*>(pl->get_extension(pl, CLAP_EXT_TIMER_SUPPORT));
  try {
    inst->service = std::thread(serviceLoop, inst);
  } catch (const std::system_error&) {
    destroy(inst);
    return nullptr;
  }
  return inst;
}

void connect_port(LV2_Handle handle, uint32_t port, void* data) {
  auto& inst = *static_cast<Instance*>(handle);
  if (port < N_PARAMS) {
    inst.control[port] = static_cast<const float*>(data);
  } else if (port == PORT_LATENCY) {
    inst.latencyOut = static_cast<float*>(data);
  } else if (port == portFreeWheeling(inst.channels)) {
    inst.freeWheeling = static_cast<const float*>(data);
  } else if (port >= PORT_AUDIO && port < portFreeWheeling(inst.channels)) {
    const uint32_t k = port - PORT_AUDIO;
    const auto c = static_cast<uint32_t>(inst.channels);
    if (k < c) inst.audioIn[k] = static_cast<const float*>(data);
    else inst.audioOut[k - c] = static_cast<float*>(data);
  }
}

// The control values the host set before activation reach the plug-in before its amplifier is
// built, so that an oversampling choice among them costs no second build.
void activate(LV2_Handle handle) {
  auto& inst = *static_cast<Instance*>(handle);
  MainScope main(inst);
  InEvents events;
  events.list = {&events, in_size, in_get};
  collectPorts(inst, events);
  const clap_output_events_t out = {&inst, out_push};
  if (inst.params && inst.params->flush) inst.params->flush(inst.plugin, &events.list, &out);
  inst.started = false;
  inst.active = inst.plugin->activate(inst.plugin, inst.rate, 1, inst.maxBlock);
}

void run(LV2_Handle handle, uint32_t frames) {
  auto& inst = *static_cast<Instance*>(handle);
  const auto c = static_cast<uint32_t>(inst.channels);
  if (!inst.active) {  // an activation that failed (out of memory) leaves the plug-in silent
    for (uint32_t k = 0; k < c; ++k)
      if (inst.audioOut[k]) std::fill_n(inst.audioOut[k], frames, 0.0f);
    return;
  }
  t_audio = &inst;
  if (!inst.started) inst.started = inst.plugin->start_processing(inst.plugin);
  setRenderMode(inst);
  if (inst.latencyOut) inst.latencyOut[0] = static_cast<float>(inst.latency ? inst.latency->get(inst.plugin) : 0);

  InEvents events;
  events.list = {&events, in_size, in_get};
  collectPorts(inst, events);
  const clap_output_events_t out = {&inst, out_push};

  for (uint32_t done = 0; done < frames;) {
    const uint32_t n = std::min(frames - done, inst.maxBlock);
    float* in[2];
    float* outs[2];
    for (uint32_t k = 0; k < c; ++k) {
      // The plug-in reads every input before it writes an output, so a host's in-place buffers
      // are fine; an unconnected input plays silence, an unconnected output is written aside.
      in[k] = inst.audioIn[k] ? const_cast<float*>(inst.audioIn[k]) + done : inst.silence.data();
      outs[k] = inst.audioOut[k] ? inst.audioOut[k] + done : inst.discard[k].data();
    }
    const clap_audio_buffer_t inBuf = {in, nullptr, c, 0, 0};
    clap_audio_buffer_t outBuf = {outs, nullptr, c, 0, 0};
    // LV2 gives the plug-in no clock of the host's: a count of the frames run would hide every
    // pause of the host. Without steady_time the plug-in tells a pause by the wall clock.
    const clap_process_t process = {
        .steady_time = -1,
        .frames_count = n,
        .transport = nullptr,
        .audio_inputs = &inBuf,
        .audio_outputs = &outBuf,
        .audio_inputs_count = 1,
        .audio_outputs_count = 1,
        .in_events = &events.list,
        .out_events = &out,
    };
    if (inst.plugin->process(inst.plugin, &process) == CLAP_PROCESS_ERROR)
      for (uint32_t k = 0; k < c; ++k) std::fill_n(outs[k], n, 0.0f);
    events.count = 0;  // every event belongs to the first part of the block
    done += n;
  }
  t_audio = nullptr;
}

// LV2 has no audio-thread call at the end of processing: stop_processing comes from here, where
// no run() can be under way.
void deactivate(LV2_Handle handle) {
  auto& inst = *static_cast<Instance*>(handle);
  if (inst.started) inst.plugin->stop_processing(inst.plugin);
  inst.started = false;
  if (!inst.active) return;
  MainScope main(inst);
  inst.plugin->deactivate(inst.plugin);
  inst.active = false;
}

void cleanup(LV2_Handle handle) { destroy(static_cast<Instance*>(handle)); }

// ---- state ----------------------------------------------------------------------------------------

LV2_State_Status save(LV2_Handle handle, LV2_State_Store_Function store, LV2_State_Handle sh, uint32_t,
                      const LV2_Feature* const*) {
  auto& inst = *static_cast<Instance*>(handle);
  if (!inst.stateKey) return LV2_STATE_ERR_NO_FEATURE;
  std::string text;
  {
    MainScope main(inst);
    const clap_ostream_t out = {&text, text_write};
    if (!inst.state || !inst.state->save(inst.plugin, &out)) return LV2_STATE_ERR_UNKNOWN;
  }
  return store(sh, inst.stateKey, text.c_str(), text.size() + 1, inst.atomString,
               LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE);
}

// Without the host's URID map there is no state to save or restore. A property that is missing, of another type, oversized, or a text that names no setting at all
// (a blob from some other plug-in) is refused and changes nothing.
LV2_State_Status restore(LV2_Handle handle, LV2_State_Retrieve_Function retrieve, LV2_State_Handle sh,
                         uint32_t, const LV2_Feature* const*) {
  auto& inst = *static_cast<Instance*>(handle);
  if (!inst.stateKey) return LV2_STATE_ERR_NO_FEATURE;
  size_t size = 0;
  uint32_t type = 0;
  uint32_t flags = 0;
  const void* data = retrieve(sh, inst.stateKey, &size, &type, &flags);
  if (!data) return LV2_STATE_ERR_NO_PROPERTY;
  if (type != inst.atomString) return LV2_STATE_ERR_BAD_TYPE;
  if (size > MAX_STATE_BYTES) return LV2_STATE_ERR_UNKNOWN;
  const auto* chars = static_cast<const char*>(data);
  const std::string text(chars, strnlen(chars, size));
  StateText parsed;
  parseState(text, parsed);
  if (parsed.keyed == 0) return LV2_STATE_ERR_UNKNOWN;
  // The text is read once, and stored as the CLAP state load stores what it reads.
  MainScope main(inst);
  applyState(self(inst.plugin), parsed);
  return LV2_STATE_SUCCESS;
}

const LV2_State_Interface STATE = {save, restore};

const void* extension_data(const char* uri) { return uri && !std::strcmp(uri, LV2_STATE__interface) ? &STATE : nullptr; }

const LV2_Descriptor MONO = {URI_MONO, instantiate, connect_port, activate, run, deactivate, cleanup, extension_data};
const LV2_Descriptor STEREO = {URI_STEREO, instantiate, connect_port, activate, run, deactivate, cleanup, extension_data};

}  // namespace

MainScope::MainScope(Instance& inst) : inst_(inst), outer_(t_main) {
  inst_.mainM.lock();
  t_main = &inst_;
}

MainScope::~MainScope() {
  t_main = outer_;
  inst_.mainM.unlock();
}

void flushWhileInactive(Instance& inst) {
  if (inst.active || !inst.params || !inst.params->flush) return;
  InEvents none;
  none.list = {&none, in_size, in_get};
  const clap_output_events_t out = {&inst, out_push};
  inst.params->flush(inst.plugin, &none.list, &out);
}

Instance* fromHandle(void* handle) {
  auto* inst = static_cast<Instance*>(handle);
  return inst && inst->magic == Instance::MAGIC && inst->plugin ? inst : nullptr;
}

}  // namespace q3lv2

extern "C" __attribute__((visibility("default"))) const LV2_Descriptor* lv2_descriptor(uint32_t index) {
  switch (index) {
    case 0: return &q3lv2::MONO;
    case 1: return &q3lv2::STEREO;
    default: return nullptr;
  }
}
