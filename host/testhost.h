// A small CLAP host for tests and tools: it loads a module the way a DAW does (dlopen, clap_entry,
// version check, init, factory), creates instances against a real clap_host, and provides the
// host-side objects a plug-in is handed: event lists, memory streams and audio buffers. Every
// object can misbehave on request (refuse events or bytes, deliver a few bytes per call), so tests
// can show how a plug-in copes with a difficult host.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "clap/clap_abi.h"

namespace testhost {

// A module's ABI is usable when it speaks major version 1 of the standard.
bool versionCompatible(const clap_version_t& v);

// A loaded module: init has succeeded; the destructor calls deinit, then unloads it.
class Module {
 public:
  // Loads a .clap file; null with a reason in error when anything is missing or refused.
  static std::unique_ptr<Module> load(const std::string& path, std::string& error);
  // Uses an entry that is linked into the caller instead of a file.
  static std::unique_ptr<Module> adopt(const clap_plugin_entry_t* entry, const std::string& path,
                                       std::string& error);
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  const clap_plugin_entry_t* entry() const { return entry_; }
  // The plug-in factory, or null when the module offers none.
  const clap_plugin_factory_t* factory() const;
  // The preset discovery factory (its id, else the draft's), or null when the module offers none.
  const clap_preset_discovery_factory_t* presetFactory() const;
  const std::string& path() const { return path_; }

 private:
  Module() = default;
  static std::unique_ptr<Module> start(std::unique_ptr<Module> m, std::string& error);
  void* handle_ = nullptr;
  const clap_plugin_entry_t* entry_ = nullptr;
  std::string path_;
};

// The host side of an instance: a clap_host whose callbacks are counted and recorded.
class Host {
 public:
  Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  const clap_host_t* clap() const { return &host_; }

  // Which host extensions get_extension offers.
  bool offerParams = true;
  bool offerTimers = true;
  bool offerThreadCheck = false;  // "clap.thread-check": mainThread is main, every other thread audio
  bool offerPresetLoad = false;   // "clap.preset-load/2" (and its draft id): calls recorded in presetLoads
  bool offerState = false;        // "clap.state": mark_dirty counted in dirties
  std::thread::id mainThread = std::this_thread::get_id();

  // What the plug-in asked for. request_callback is counted and never answered: a plug-in must
  // not depend on it, and a test answers it by calling on_main_thread itself where it wants to.
  std::atomic<int> callbacks{0};  // request_callback
  std::atomic<int> restarts{0};   // request_restart
  std::atomic<int> processes{0};  // request_process
  std::atomic<int> flushes{0};    // "clap.params" request_flush
  std::atomic<int> rescans{0};    // "clap.params" rescan
  std::atomic<int> dirties{0};    // "clap.state" mark_dirty
  // One "clap.preset-load" report: loaded, or on_error with its OS error and message.
  struct PresetLoad {
    bool loaded = false;
    uint32_t kind = 0;
    std::string location;  // "(null)" for a null pointer
    std::string key;       // "(null)" for a null pointer
    int32_t osError = 0;
    std::string message;
  };
  std::vector<PresetLoad> presetLoads;
  struct Timer {
    uint32_t periodMs;
    clap_id id;
  };
  std::vector<Timer> timers;          // registered and not yet unregistered
  std::vector<clap_id> unregistered;  // every unregister_timer call, in order

 private:
  static Host& of(const clap_host_t* h) { return *static_cast<Host*>(h->host_data); }
  static const void* getExtension(const clap_host_t* h, const char* id);
  static void requestRestart(const clap_host_t* h);
  static void requestProcess(const clap_host_t* h);
  static void requestCallback(const clap_host_t* h);
  static void paramsRescan(const clap_host_t* h, uint32_t flags);
  static void paramsClear(const clap_host_t* h, clap_id id, uint32_t flags);
  static void paramsRequestFlush(const clap_host_t* h);
  static bool registerTimer(const clap_host_t* h, uint32_t periodMs, clap_id* id);
  static bool unregisterTimer(const clap_host_t* h, clap_id id);
  static bool isMainThread(const clap_host_t* h);
  static bool isAudioThread(const clap_host_t* h);
  static void presetError(const clap_host_t* h, uint32_t kind, const char* location, const char* key,
                          int32_t osError, const char* msg);
  static void presetLoaded(const clap_host_t* h, uint32_t kind, const char* location, const char* key);
  static void markDirty(const clap_host_t* h);

  clap_host_t host_{};
  clap_host_preset_load_t presetLoad_{};
  clap_host_state_t state_{};
  clap_host_params_t params_{};
  clap_host_timer_support_t timerSupport_{};
  clap_host_thread_check_t threadCheck_{};
  clap_id nextTimer_ = 1;
};

// One plug-in instance, destroyed with the object.
class Instance {
 public:
  // Null when the factory is missing or refuses the id (the module's first plug-in by default).
  static std::unique_ptr<Instance> create(const Module& module, Host& host, const char* pluginId = nullptr);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  const clap_plugin_t* plugin() const { return plugin_; }
  const clap_plugin_t* operator->() const { return plugin_; }
  template <class T>
  const T* ext(const char* id) const {
    return static_cast<const T*>(plugin_->get_extension(plugin_, id));
  }
  // Sets the render mode through "clap.render" (while inactive); false when the plug-in does not
  // offer the extension or refuses the mode.
  bool setRenderMode(clap_plugin_render_mode mode) const;
  // The remote-controls extension under its id, else under the draft's (as a host looks it up);
  // null when the plug-in offers neither.
  const clap_plugin_remote_controls_t* remoteControls() const;
  // Every page the plug-in reports, in its order (main thread). Empty when it offers no remote
  // controls; a page it refuses to give ends the list, which failed then names.
  std::vector<clap_remote_controls_page_t> remotePages(bool* failed = nullptr) const;

 private:
  explicit Instance(const clap_plugin_t* p) : plugin_(p) {}
  const clap_plugin_t* plugin_;
};

// A host's preset indexer: it records the file types and locations a provider declares in init.
class PresetIndexer {
 public:
  PresetIndexer();
  PresetIndexer(const PresetIndexer&) = delete;
  PresetIndexer& operator=(const PresetIndexer&) = delete;
  const clap_preset_discovery_indexer_t* clap() const { return &indexer_; }

  struct Filetype {
    std::string name, description, extension;
  };
  struct Location {
    uint32_t flags = 0;
    std::string name;
    uint32_t kind = 0;
    std::string location;  // "(null)" for a null pointer
  };
  std::vector<Filetype> filetypes;
  std::vector<Location> locations;
  int soundpacks = 0;

 private:
  static bool declareFiletype(const clap_preset_discovery_indexer_t* i, const clap_preset_discovery_filetype_t* t);
  static bool declareLocation(const clap_preset_discovery_indexer_t* i, const clap_preset_discovery_location_t* l);
  static bool declareSoundpack(const clap_preset_discovery_indexer_t* i, const clap_preset_discovery_soundpack_t* s);
  static const void* getExtension(const clap_preset_discovery_indexer_t* i, const char* id);
  clap_preset_discovery_indexer_t indexer_{};
};

// A metadata receiver that records what a provider's get_metadata reports.
class PresetReceiver {
 public:
  PresetReceiver();
  PresetReceiver(const PresetReceiver&) = delete;
  PresetReceiver& operator=(const PresetReceiver&) = delete;
  const clap_preset_discovery_metadata_receiver_t* clap() const { return &receiver_; }

  struct Preset {
    std::string name;
    std::string key;                     // "(null)" for a null pointer
    std::vector<std::string> pluginIds;  // "abi:id"
    std::string description;
    int setters = 0;  // setter calls other than add_plugin_id and set_description
  };
  struct Error {
    int32_t osError = 0;
    std::string message;
  };
  size_t acceptLimit = SIZE_MAX;  // begin_preset calls accepted; later ones return false
  int begins = 0;                 // every begin_preset, accepted or not
  std::vector<Preset> presets;
  std::vector<Error> errors;
  int strays = 0;  // metadata calls made outside an accepted preset

 private:
  static PresetReceiver& of(const clap_preset_discovery_metadata_receiver_t* r) {
    return *static_cast<PresetReceiver*>(r->receiver_data);
  }
  Preset* current();
  clap_preset_discovery_metadata_receiver_t receiver_{};
  bool open_ = false;
};

// One provider of a module's preset discovery factory (the first one by default), created against
// an indexer and initialised; destroyed with the object.
class PresetProvider {
 public:
  // Null with a reason when the module has no such factory or the provider refuses to start.
  static std::unique_ptr<PresetProvider> create(const Module& module, PresetIndexer& indexer, std::string& error,
                                                const char* providerId = nullptr);
  ~PresetProvider();
  PresetProvider(const PresetProvider&) = delete;
  PresetProvider& operator=(const PresetProvider&) = delete;
  const clap_preset_discovery_provider_t* clap() const { return provider_; }
  bool metadata(uint32_t kind, const char* location, PresetReceiver& receiver) const;

 private:
  explicit PresetProvider(const clap_preset_discovery_provider_t* p) : provider_(p) {}
  const clap_preset_discovery_provider_t* provider_;
};

// An input event list holding copies of the events added to it.
class InputEvents {
 public:
  InputEvents();
  InputEvents(const InputEvents&) = delete;
  InputEvents& operator=(const InputEvents&) = delete;

  // Copies header->size bytes (at least the header).
  void add(const clap_event_header_t& header);
  void paramValue(clap_id id, double value, uint16_t space = CLAP_CORE_EVENT_SPACE_ID);
  void paramMod(clap_id id, double amount);
  void gesture(clap_id id, bool begin);
  size_t size() const { return events_.size(); }
  const clap_input_events_t* list() const { return &list_; }

 private:
  static uint32_t sizeOf(const clap_input_events_t* l);
  static const clap_event_header_t* get(const clap_input_events_t* l, uint32_t index);
  // uint64_t storage keeps every copied event 8-byte aligned.
  std::vector<std::vector<uint64_t>> events_;
  clap_input_events_t list_{};
};

// An output event list that records what the plug-in pushes and can refuse it.
class OutputEvents {
 public:
  OutputEvents();
  OutputEvents(const OutputEvents&) = delete;
  OutputEvents& operator=(const OutputEvents&) = delete;

  size_t acceptLimit = SIZE_MAX;  // pushes accepted in total; later ones are refused
  int attempts = 0;               // every try_push, accepted or not

  size_t size() const { return events_.size(); }
  const clap_event_header_t& header(size_t i) const;
  template <class T>
  const T& as(size_t i) const {
    return *reinterpret_cast<const T*>(events_.at(i).data());
  }
  const clap_output_events_t* list() const { return &list_; }

 private:
  static bool tryPush(const clap_output_events_t* l, const clap_event_header_t* e);
  std::vector<std::vector<uint64_t>> events_;
  clap_output_events_t list_{};
};

// A memory output stream.
class OStream {
 public:
  OStream();
  OStream(const OStream&) = delete;
  OStream& operator=(const OStream&) = delete;

  size_t maxPerCall = SIZE_MAX;  // bytes taken per write call
  size_t capacity = SIZE_MAX;    // bytes taken in total; a write with no room left fails
  int calls = 0;
  std::string data;
  const clap_ostream_t* stream() const { return &stream_; }

 private:
  static int64_t write(const clap_ostream_t* s, const void* buffer, uint64_t size);
  clap_ostream_t stream_{};
};

// A memory input stream.
class IStream {
 public:
  explicit IStream(std::string text = {});
  IStream(const IStream&) = delete;
  IStream& operator=(const IStream&) = delete;

  size_t maxPerCall = SIZE_MAX;  // bytes delivered per read call
  size_t errorAt = SIZE_MAX;     // once this many bytes are delivered, reads return -1
  int calls = 0;
  std::string data;
  size_t pos = 0;
  const clap_istream_t* stream() const { return &stream_; }

 private:
  static int64_t read(const clap_istream_t* s, void* buffer, uint64_t size);
  clap_istream_t stream_{};
};

// One audio port's buffers, 32- or 64-bit, non-interleaved.
class AudioPort {
 public:
  AudioPort(uint32_t channels, uint32_t frames, bool wide = false, double fill = 0.0);
  AudioPort(const AudioPort&) = delete;
  AudioPort& operator=(const AudioPort&) = delete;

  clap_audio_buffer_t buffer{};
  std::vector<std::vector<float>> f32;
  std::vector<std::vector<double>> f64;
  // Sample k of channel c, whichever width the port has.
  double at(uint32_t c, uint32_t k) const;

 private:
  std::vector<float*> p32_;
  std::vector<double*> p64_;
};

}  // namespace testhost
