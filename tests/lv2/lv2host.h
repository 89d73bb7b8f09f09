// An LV2 host for the tests, on lilv (the library Ardour's and jalv's LV2 support is built on): a
// world that knows only the built bundle, a URID map, and one plug-in instance with its ports,
// audio rendering, presets and state. The state interface is also reachable directly, so that a
// test can hand the plug-in what no well-behaved host would.
#pragma once

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/options/options.h>
#include <lv2/presets/presets.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lv2/layout.h"

namespace lv2host {

// The host's URID map: every URI gets a stable number from 1 on.
class Urids {
 public:
  LV2_URID id(const char* uri) {
    std::lock_guard<std::mutex> lock(m_);
    auto [it, fresh] = ids_.try_emplace(uri, LV2_URID(uris_.size() + 1));
    if (fresh) uris_.push_back(uri);
    return it->second;
  }
  const char* uri(LV2_URID id) const {
    std::lock_guard<std::mutex> lock(m_);
    return id >= 1 && id <= uris_.size() ? uris_[id - 1].c_str() : nullptr;
  }
  LV2_URID_Map map{this, [](LV2_URID_Map_Handle h, const char* u) { return static_cast<Urids*>(h)->id(u); }};
  LV2_URID_Unmap unmap{this, [](LV2_URID_Unmap_Handle h, LV2_URID i) { return static_cast<Urids*>(h)->uri(i); }};
  LV2_Feature mapFeature{LV2_URID__map, &map};
  LV2_Feature unmapFeature{LV2_URID__unmap, &unmap};

 private:
  mutable std::mutex m_;
  std::map<std::string, LV2_URID> ids_;
  std::vector<std::string> uris_;
};

// The lilv world with the built bundle, loaded once for the run.
class World {
 public:
  static World& built() {
    static World w;
    return w;
  }
  LilvWorld* get() const { return world_; }
  const LilvPlugin* plugin(const char* uri) const {
    LilvNode* node = lilv_new_uri(world_, uri);
    const LilvPlugin* p = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world_), node);
    lilv_node_free(node);
    return p;
  }
  Urids urids;

 private:
  World() : world_(lilv_world_new()) {
    LilvNode* bundle = lilv_new_file_uri(world_, nullptr, Q3_LV2_BUNDLE "/");
    lilv_world_load_bundle(world_, bundle);
    lilv_node_free(bundle);
    // The presets' own files are loaded on demand by the world; load them all for the tests.
    for (const char* uri : {q3lv2::URI_MONO, q3lv2::URI_STEREO}) {
      LilvNode* presetClass = lilv_new_uri(world_, LV2_PRESETS__Preset);
      if (const LilvPlugin* p = plugin(uri)) {
        LilvNodes* presets = lilv_plugin_get_related(p, presetClass);
        LILV_FOREACH (nodes, i, presets) lilv_world_load_resource(world_, lilv_nodes_get(presets, i));
        lilv_nodes_free(presets);
      }
      lilv_node_free(presetClass);
    }
  }
  ~World() { lilv_world_free(world_); }
  LilvWorld* world_;
};

struct Setup {
  bool map = true;        // offer the URID map
  int32_t maxBlock = 0;   // offer bufsz:maxBlockLength with this value (0: no options)
  double rate = 48000.0;
};

// One instance of the mono (1 channel) or stereo (2 channels) plug-in, activated, every port
// connected to the host's own memory unless a test disconnects it.
class Plugin {
 public:
  static std::unique_ptr<Plugin> create(int channels, Setup setup = {}) {
    auto p = std::unique_ptr<Plugin>(new Plugin(channels, setup));
    return p->instance_ ? std::move(p) : nullptr;
  }
  ~Plugin() {
    if (!instance_) return;
    if (active_) lilv_instance_deactivate(instance_);
    lilv_instance_free(instance_);
  }
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  const char* uri() const { return channels_ == 1 ? q3lv2::URI_MONO : q3lv2::URI_STEREO; }
  int channels() const { return channels_; }
  LilvInstance* instance() const { return instance_; }
  LV2_Handle handle() const { return lilv_instance_get_handle(instance_); }

  float control[N_PARAMS] = {};  // the host's control port values
  float latency = -1.0f;         // the latency output port

  void connect(uint32_t port, void* data) { lilv_instance_connect_port(instance_, port, data); }
  void activate() {
    lilv_instance_activate(instance_);
    active_ = true;
  }
  void deactivate() {
    lilv_instance_deactivate(instance_);
    active_ = false;
  }

  // Renders the channels (all of one length) in blocks of the given length; every output channel.
  std::vector<std::vector<float>> render(const std::vector<std::vector<float>>& in, size_t block) {
    const size_t n = in.at(0).size();
    std::vector<std::vector<float>> out(size_t(channels_), std::vector<float>(n, 7.0f));
    std::vector<std::vector<float>> inCopy = in;
    for (size_t at = 0; at < n; at += block) {
      const auto len = uint32_t(std::min(block, n - at));
      for (int c = 0; c < channels_; ++c) {
        connect(q3lv2::PORT_AUDIO + uint32_t(c), inCopy[size_t(c)].data() + at);
        connect(q3lv2::PORT_AUDIO + uint32_t(channels_ + c), out[size_t(c)].data() + at);
      }
      lilv_instance_run(instance_, len);
    }
    return out;
  }

  // Sets the control ports to a preset's values, as lilv's hosts do.
  bool applyPreset(const std::string& presetUri) {
    World& w = World::built();
    LilvNode* node = lilv_new_uri(w.get(), presetUri.c_str());
    LilvState* state = lilv_state_new_from_world(w.get(), &w.urids.map, node);
    lilv_node_free(node);
    if (!state) return false;
    lilv_state_restore(state, instance_, setPortValue, this, 0, nullptr);
    lilv_state_free(state);
    return true;
  }

  // The session as lilv's hosts save it: the value of each control port as the host holds it and
  // the plug-in's own state, as Turtle.
  std::string sessionText() {
    World& w = World::built();
    LilvState* state = lilv_state_new_from_instance(w.plugin(uri()), instance_, &w.urids.map, nullptr, nullptr,
                                                    nullptr, nullptr, portValue, this, 0, nullptr);
    if (!state) return {};
    char* ttl = lilv_state_to_string(w.get(), &w.urids.map, &w.urids.unmap, state, "urn:q3:session", nullptr);
    lilv_state_free(state);
    const std::string text = ttl ? ttl : "";
    lilv_free(ttl);
    return text;
  }
  // Loads such a session as lilv's hosts do: the plug-in's state, then the host's control ports.
  bool loadSession(const std::string& text) {
    World& w = World::built();
    LilvState* state = lilv_state_new_from_string(w.get(), &w.urids.map, text.c_str());
    if (!state) return false;
    lilv_state_restore(state, instance_, setPortValue, this, 0, nullptr);
    lilv_state_free(state);
    return true;
  }

  // A state folder as lilv's hosts save one (manifest.ttl and state.ttl in dir), and loading one
  // back as they do: the plug-in's state, then the host's control ports.
  bool saveStateDir(const std::string& dir) {
    World& w = World::built();
    LilvState* state = lilv_state_new_from_instance(w.plugin(uri()), instance_, &w.urids.map, nullptr, nullptr,
                                                    nullptr, nullptr, portValue, this, 0, nullptr);
    if (!state) return false;
    const int r = lilv_state_save(w.get(), &w.urids.map, &w.urids.unmap, state, nullptr, dir.c_str(), "state.ttl");
    lilv_state_free(state);
    return r == 0;
  }
  bool loadStateDir(const std::string& dir) {
    World& w = World::built();
    LilvState* state = lilv_state_new_from_file(w.get(), &w.urids.map, nullptr, (dir + "/state.ttl").c_str());
    if (!state) return false;
    lilv_state_restore(state, instance_, setPortValue, this, 0, nullptr);
    lilv_state_free(state);
    return true;
  }

  // The plug-in's state interface, called directly.
  const LV2_State_Interface* stateInterface() const {
    return static_cast<const LV2_State_Interface*>(lilv_instance_get_extension_data(instance_, LV2_STATE__interface));
  }
  // What the plug-in stores on save: its status and each property with its type.
  struct Saved {
    LV2_State_Status status = LV2_STATE_ERR_UNKNOWN;
    std::map<std::string, std::pair<std::string, std::string>> props;  // key -> (type, bytes)
    std::string text() const {
      auto it = props.find(q3lv2::URI_STATE);
      return it == props.end() ? std::string() : std::string(it->second.second.c_str());
    }
  };
  Saved save() {
    Saved s;
    s.status = stateInterface()->save(handle(), store, &s, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, nullptr);
    return s;
  }
  // Restores from one property (key, type and bytes as given).
  LV2_State_Status restore(const std::string& key, const std::string& type, const std::string& bytes) {
    Retrieval r{&World::built().urids, World::built().urids.id(key.c_str()), World::built().urids.id(type.c_str()), bytes};
    return stateInterface()->restore(handle(), retrieve, &r, 0, nullptr);
  }
  LV2_State_Status restoreText(const std::string& text) {
    return restore(q3lv2::URI_STATE, LV2_ATOM__String, std::string(text.c_str(), text.size() + 1));
  }

 private:
  Plugin(int channels, Setup setup) : channels_(channels) {
    World& w = World::built();
    const LilvPlugin* p = w.plugin(channels == 1 ? q3lv2::URI_MONO : q3lv2::URI_STEREO);
    if (!p) return;
    maxBlock_ = setup.maxBlock;
    options_[0] = {LV2_OPTIONS_INSTANCE, 0, w.urids.id(LV2_BUF_SIZE__maxBlockLength), sizeof(int32_t),
                   w.urids.id(LV2_ATOM__Int), &maxBlock_};
    options_[1] = {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr};
    optionsFeature_ = {LV2_OPTIONS__options, options_};
    std::vector<const LV2_Feature*> features;
    if (setup.map) features.push_back(&w.urids.mapFeature);
    if (setup.maxBlock) features.push_back(&optionsFeature_);
    features.push_back(nullptr);
    instance_ = lilv_plugin_instantiate(p, setup.rate, features.data());
    if (!instance_) return;
    for (uint32_t id = 0; id < N_PARAMS; ++id) {
      LilvNode* def = nullptr;
      lilv_port_get_range(p, lilv_plugin_get_port_by_index(p, id), &def, nullptr, nullptr);
      control[id] = def ? lilv_node_as_float(def) : 0.0f;
      lilv_node_free(def);
      connect(id, &control[id]);
    }
    connect(q3lv2::PORT_LATENCY, &latency);
    activate();
  }

  static void setPortValue(const char* symbol, void* data, const void* value, uint32_t size, uint32_t type) {
    auto* self = static_cast<Plugin*>(data);
    if (size != sizeof(float) || type != World::built().urids.id(LV2_ATOM__Float)) return;
    for (int id = 0; id < N_PARAMS; ++id)
      if (!std::strcmp(symbol, q3lv2::SYMBOL[id])) self->control[id] = *static_cast<const float*>(value);
  }

  static const void* portValue(const char* symbol, void* data, uint32_t* size, uint32_t* type) {
    auto* self = static_cast<Plugin*>(data);
    for (int id = 0; id < N_PARAMS; ++id)
      if (!std::strcmp(symbol, q3lv2::SYMBOL[id])) {
        *size = sizeof(float);
        *type = World::built().urids.id(LV2_ATOM__Float);
        return &self->control[id];
      }
    return nullptr;
  }

  static LV2_State_Status store(LV2_State_Handle h, uint32_t key, const void* value, size_t size, uint32_t type,
                                uint32_t) {
    auto& urids = World::built().urids;
    static_cast<Saved*>(h)->props[urids.uri(key)] = {urids.uri(type), std::string(static_cast<const char*>(value), size)};
    return LV2_STATE_SUCCESS;
  }

  struct Retrieval {
    Urids* urids;
    LV2_URID key, type;
    std::string bytes;
  };
  static const void* retrieve(LV2_State_Handle h, uint32_t key, size_t* size, uint32_t* type, uint32_t* flags) {
    auto* r = static_cast<Retrieval*>(h);
    if (key != r->key) return nullptr;
    *size = r->bytes.size();
    *type = r->type;
    *flags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;
    return r->bytes.data();
  }

  int channels_;
  LilvInstance* instance_ = nullptr;
  bool active_ = false;
  int32_t maxBlock_ = 0;
  LV2_Options_Option options_[2] = {};
  LV2_Feature optionsFeature_{};
};

}  // namespace lv2host
