/*
 * Plays the host's side of CLAP inside one process: it loads or adopts a module, creates plug-ins
 * and preset providers from it, and supplies the host callbacks, event lists, streams and audio
 * buffers they are called with. Constructors store the object's own address in the C struct they
 * fill, and static callbacks get back to the object through it, so an object must stay where it is
 * while a plug-in holds that struct. Callbacks mostly record what the plug-in did, for the caller
 * to inspect. A module must outlive its instances and providers, and so must the host or indexer
 * given to them.
 */
#include "host/testhost.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>

namespace testhost {

// Only the major number decides: 1.0.0 and 1.9.3 pass, 0.x and 2.x do not.
bool versionCompatible(const clap_version_t& v) { return v.major == 1; }

// ---- Module ---------------------------------------------------------------------------------------

std::unique_ptr<Module> Module::load(const std::string& path, std::string& error) {
  // Each early return below destroys m, and the destructor undoes just what was reached: it closes
  // the library if handle_ is set and calls deinit only if entry_ is.
  std::unique_ptr<Module> m(new Module);
  m->path_ = path;
  // Clears any older error, so that the text read after a failed dlopen belongs to this load.
  dlerror();
  // RTLD_NOW makes unresolved symbols fail here rather than in the middle of a later call;
  // RTLD_LOCAL keeps the module's symbols from being used to resolve those of other libraries.
  m->handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!m->handle_) {
    const char* why = dlerror();
    error = "cannot load " + path + ": " + (why ? why : "unknown reason");
    return nullptr;
  }
  m->entry_ = static_cast<const clap_plugin_entry_t*>(dlsym(m->handle_, "clap_entry"));
  if (!m->entry_) {
    error = path + " exports no clap_entry";
    return nullptr;
  }
  return start(std::move(m), error);
}

// For an entry already present in the process: no library is opened, and the path serves only for
// messages and as the argument of init. A null entry is turned away here because start reads
// through it at once.
std::unique_ptr<Module> Module::adopt(const clap_plugin_entry_t* entry, const std::string& path,
                                      std::string& error) {
  std::unique_ptr<Module> m(new Module);
  m->path_ = path;
  m->entry_ = entry;
  if (!entry) {
    error = "no entry";
    return nullptr;
  }
  return start(std::move(m), error);
}

// Expects a module whose entry_ is set, and takes ownership of it. The version is checked before
// init, so no function of an incompatible entry is called.
std::unique_ptr<Module> Module::start(std::unique_ptr<Module> m, std::string& error) {
  const clap_version_t& v = m->entry_->clap_version;
  if (!versionCompatible(v)) {
    error = m->path_ + " speaks CLAP " + std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
            std::to_string(v.revision) + ", not 1.x";
    m->entry_ = nullptr;  // never initialised: no deinit either
    return nullptr;
  }
  if (!m->entry_->init || !m->entry_->init(m->path_.c_str())) {
    error = m->path_ + ": init refused";
    // A failed init must not be followed by deinit, so the entry is dropped before m is destroyed;
    // a library that was opened is still closed.
    m->entry_ = nullptr;
    return nullptr;
  }
  return m;
}

Module::~Module() {
  // deinit comes before dlclose because its code lives in the library being unloaded.
  if (entry_ && entry_->deinit) entry_->deinit();
  if (handle_) dlclose(handle_);
}

// entry_ is not checked, because load and adopt hand out only modules that passed start. The
// factory is asked for afresh on each call; null means the module offers none.
const clap_plugin_factory_t* Module::factory() const {
  if (!entry_->get_factory) return nullptr;
  return static_cast<const clap_plugin_factory_t*>(entry_->get_factory(CLAP_PLUGIN_FACTORY_ID));
}

const clap_preset_discovery_factory_t* Module::presetFactory() const {
  if (!entry_->get_factory) return nullptr;
  const void* f = entry_->get_factory(CLAP_PRESET_DISCOVERY_FACTORY_ID);
  // Modules built against the draft of this extension know only the older id, so it is tried when
  // the current one yields nothing.
  if (!f) f = entry_->get_factory(CLAP_PRESET_DISCOVERY_FACTORY_ID_COMPAT);
  return static_cast<const clap_preset_discovery_factory_t*>(f);
}

namespace {

// Building a std::string from null is undefined. The marker also keeps a null distinguishable from
// an empty string in the records, and the copy outlives the plug-in's own buffer.
std::string orNull(const char* s) { return s ? s : "(null)"; }

}  // namespace

// ---- Host -----------------------------------------------------------------------------------------

Host::Host() {
  host_.clap_version = {1, 2, 10};
  // The way back from the C callbacks to this object.
  host_.host_data = this;
  host_.name = "clap test host";
  host_.vendor = "";
  host_.url = "";
  host_.version = "1";
  host_.get_extension = getExtension;
  host_.request_restart = requestRestart;
  host_.request_process = requestProcess;
  host_.request_callback = requestCallback;
  params_ = {paramsRescan, paramsClear, paramsRequestFlush};
  timerSupport_ = {registerTimer, unregisterTimer};
  // These structs are filled by position. The two functions here have the same signature, so
  // swapping them would compile and silently reverse the answers.
  threadCheck_ = {isMainThread, isAudioThread};
  presetLoad_ = {presetError, presetLoaded};
  state_ = {markDirty};
}

// The offer flags are read at each query, so turning one off affects later queries but does not
// withdraw a pointer already given out. The structs returned are members of the Host and live as
// long as it does.
const void* Host::getExtension(const clap_host_t* h, const char* id) {
  Host& self = of(h);
  if (!id) return nullptr;
  if (self.offerParams && !std::strcmp(id, CLAP_EXT_PARAMS)) return &self.params_;
  if (self.offerTimers && !std::strcmp(id, CLAP_EXT_TIMER_SUPPORT)) return &self.timerSupport_;
  if (self.offerThreadCheck && !std::strcmp(id, CLAP_EXT_THREAD_CHECK)) return &self.threadCheck_;
  // The current and the draft id lead to the same struct.
  if (self.offerPresetLoad && (!std::strcmp(id, CLAP_EXT_PRESET_LOAD) || !std::strcmp(id, CLAP_EXT_PRESET_LOAD_COMPAT)))
    return &self.presetLoad_;
  if (self.offerState && !std::strcmp(id, CLAP_EXT_STATE)) return &self.state_;
  return nullptr;
}

void Host::presetError(const clap_host_t* h, uint32_t kind, const char* location, const char* key, int32_t osError,
                       const char* msg) {
  // Failures and successes go into one list, told apart by the leading flag, so the order in which
  // they were reported is kept.
  of(h).presetLoads.push_back({false, kind, orNull(location), orNull(key), osError, orNull(msg)});
}

void Host::presetLoaded(const clap_host_t* h, uint32_t kind, const char* location, const char* key) {
  of(h).presetLoads.push_back({true, kind, orNull(location), orNull(key), 0, {}});
}

void Host::markDirty(const clap_host_t* h) { ++of(h).dirties; }

// Requests are counted and not acted on: whoever drives the plug-in has to look at the counters
// and do the restart, process, callback or flush itself.
void Host::requestRestart(const clap_host_t* h) { ++of(h).restarts; }
void Host::requestProcess(const clap_host_t* h) { ++of(h).processes; }
void Host::requestCallback(const clap_host_t* h) { ++of(h).callbacks; }
void Host::paramsRescan(const clap_host_t* h, uint32_t) { ++of(h).rescans; }
// Accepted and ignored, without even a count.
void Host::paramsClear(const clap_host_t*, clap_id, uint32_t) {}
void Host::paramsRequestFlush(const clap_host_t* h) { ++of(h).flushes; }

bool Host::registerTimer(const clap_host_t* h, uint32_t periodMs, clap_id* id) {
  if (!id) return false;
  Host& self = of(h);
  *id = self.nextTimer_++;
  // Only the registration is recorded; no clock runs here, so the caller must fire the timer
  // itself. The counter just moves on, so an id is not handed out again: with 5 and 6 given and 5
  // removed, the next is 7.
  self.timers.push_back({periodMs, *id});
  return true;
}

bool Host::unregisterTimer(const clap_host_t* h, clap_id id) {
  Host& self = of(h);
  // Noted before the lookup, so that unknown ids and repeated removals show up in the record too.
  self.unregistered.push_back(id);
  auto it = std::find_if(self.timers.begin(), self.timers.end(), [id](const Timer& t) { return t.id == id; });
  if (it == self.timers.end()) return false;
  self.timers.erase(it);
  return true;
}

bool Host::isMainThread(const clap_host_t* h) { return std::this_thread::get_id() == of(h).mainThread; }
// Every thread other than the main one counts as an audio thread, so exactly one of the two
// answers is true at any time.
bool Host::isAudioThread(const clap_host_t* h) { return !isMainThread(h); }

// ---- Instance -------------------------------------------------------------------------------------

std::unique_ptr<Instance> Instance::create(const Module& module, Host& host, const char* pluginId) {
  const clap_plugin_factory_t* f = module.factory();
  if (!f) return nullptr;
  // A null id means the module's first plug-in.
  if (!pluginId) {
    if (f->get_plugin_count(f) == 0) return nullptr;
    const clap_plugin_descriptor_t* d = f->get_plugin_descriptor(f, 0);
    if (!d || !d->id) return nullptr;
    pluginId = d->id;
  }
  const clap_plugin_t* p = f->create_plugin(f, host.clap(), pluginId);
  if (!p) return nullptr;
  if (!p->init(p)) {
    // CLAP requires destroy even after a refused init, and no Instance exists yet whose destructor
    // would do it.
    p->destroy(p);
    return nullptr;
  }
  return std::unique_ptr<Instance>(new Instance(p));
}

// Destroys without stopping or deactivating, so whoever activated the plug-in must have
// deactivated it before.
Instance::~Instance() { plugin_->destroy(plugin_); }

bool Instance::setRenderMode(clap_plugin_render_mode mode) const {
  const auto* render = ext<clap_plugin_render_t>(CLAP_EXT_RENDER);
  // False covers three cases alike: no render extension, no set function, or a mode the plug-in
  // refused.
  return render && render->set && render->set(plugin_, mode);
}

const clap_plugin_remote_controls_t* Instance::remoteControls() const {
  const auto* rc = ext<clap_plugin_remote_controls_t>(CLAP_EXT_REMOTE_CONTROLS);
  return rc ? rc : ext<clap_plugin_remote_controls_t>(CLAP_EXT_REMOTE_CONTROLS_COMPAT);
}

std::vector<clap_remote_controls_page_t> Instance::remotePages(bool* failed) const {
  std::vector<clap_remote_controls_page_t> pages;
  // Reset first, so an old value in the caller's variable cannot pass for a failure. A plug-in
  // without the extension yields an empty list and no failure.
  if (failed) *failed = false;
  const clap_plugin_remote_controls_t* rc = remoteControls();
  if (!rc || !rc->count || !rc->get) return pages;
  const uint32_t n = rc->count(plugin_);
  for (uint32_t i = 0; i < n; ++i) {
    clap_remote_controls_page_t page{};
    if (!rc->get(plugin_, i, &page)) {
      if (failed) *failed = true;
      // Stops at the first refusal, so the result has no gaps and its size is the index of the
      // refused page: of five pages with number 2 refused, two are returned.
      break;
    }
    pages.push_back(page);
  }
  return pages;
}

// ---- presets --------------------------------------------------------------------------------------

PresetIndexer::PresetIndexer() {
  indexer_.clap_version = {1, 2, 10};
  indexer_.name = "clap test host";
  indexer_.vendor = "";
  indexer_.url = "";
  indexer_.version = "1";
  indexer_.indexer_data = this;
  indexer_.declare_filetype = declareFiletype;
  indexer_.declare_location = declareLocation;
  indexer_.declare_soundpack = declareSoundpack;
  indexer_.get_extension = getExtension;
}

bool PresetIndexer::declareFiletype(const clap_preset_discovery_indexer_t* i, const clap_preset_discovery_filetype_t* t) {
  if (!t) return false;
  // The strings are copied, as the descriptor need only be valid during the call.
  static_cast<PresetIndexer*>(i->indexer_data)
      ->filetypes.push_back({orNull(t->name), orNull(t->description), orNull(t->file_extension)});
  return true;
}

bool PresetIndexer::declareLocation(const clap_preset_discovery_indexer_t* i, const clap_preset_discovery_location_t* l) {
  if (!l) return false;
  static_cast<PresetIndexer*>(i->indexer_data)->locations.push_back({l->flags, orNull(l->name), l->kind, orNull(l->location)});
  return true;
}

bool PresetIndexer::declareSoundpack(const clap_preset_discovery_indexer_t* i, const clap_preset_discovery_soundpack_t*) {
  // Counted only; the descriptor is not read, so a null one counts as well.
  ++static_cast<PresetIndexer*>(i->indexer_data)->soundpacks;
  return true;
}

const void* PresetIndexer::getExtension(const clap_preset_discovery_indexer_t*, const char*) { return nullptr; }

PresetReceiver::PresetReceiver() {
  receiver_.receiver_data = this;
  // The lambdas capture nothing, which is what lets them convert to the plain function pointers of
  // the C struct; the object is reached through the receiver argument instead.
  receiver_.on_error = [](const clap_preset_discovery_metadata_receiver_t* r, int32_t os, const char* msg) {
    of(r).errors.push_back({os, orNull(msg)});
  };
  receiver_.begin_preset = [](const clap_preset_discovery_metadata_receiver_t* r, const char* name, const char* key) {
    PresetReceiver& self = of(r);
    // Counts refused attempts too. With acceptLimit 2, a third call leaves begins at 3 and presets
    // at 2, returns false and closes the receiver, so that setters called afterwards count as
    // strays instead of altering the second preset.
    ++self.begins;
    self.open_ = self.presets.size() < self.acceptLimit;
    if (self.open_) self.presets.push_back({orNull(name), orNull(key), {}, {}, 0});
    return self.open_;
  };
  receiver_.add_plugin_id = [](const clap_preset_discovery_metadata_receiver_t* r, const clap_universal_plugin_id_t* id) {
    // current() runs before the id is tested, so a call outside a preset is counted as a stray
    // even when its id is null.
    if (Preset* p = of(r).current(); p && id) p->pluginIds.push_back(orNull(id->abi) + ":" + orNull(id->id));
  };
  receiver_.set_soundpack_id = [](const clap_preset_discovery_metadata_receiver_t* r, const char*) {
    // For this and the other details not kept, only the number of calls is recorded, in one shared
    // counter.
    if (Preset* p = of(r).current()) ++p->setters;
  };
  receiver_.set_flags = [](const clap_preset_discovery_metadata_receiver_t* r, uint32_t) {
    if (Preset* p = of(r).current()) ++p->setters;
  };
  receiver_.add_creator = [](const clap_preset_discovery_metadata_receiver_t* r, const char*) {
    if (Preset* p = of(r).current()) ++p->setters;
  };
  receiver_.set_description = [](const clap_preset_discovery_metadata_receiver_t* r, const char* d) {
    // The one text detail that is kept; a second call replaces the first.
    if (Preset* p = of(r).current()) p->description = orNull(d);
  };
  receiver_.set_timestamps = [](const clap_preset_discovery_metadata_receiver_t* r, clap_timestamp, clap_timestamp) {
    if (Preset* p = of(r).current()) ++p->setters;
  };
  receiver_.add_feature = [](const clap_preset_discovery_metadata_receiver_t* r, const char*) {
    if (Preset* p = of(r).current()) ++p->setters;
  };
  receiver_.add_extra_info = [](const clap_preset_discovery_metadata_receiver_t* r, const char*, const char*) {
    if (Preset* p = of(r).current()) ++p->setters;
  };
}

// Looking up the preset has a side effect: each failed lookup counts as a stray call. The pointer
// is good only until the next begin_preset, which may move the vector's elements.
PresetReceiver::Preset* PresetReceiver::current() {
  if (open_ && !presets.empty()) return &presets.back();
  ++strays;
  return nullptr;
}

std::unique_ptr<PresetProvider> PresetProvider::create(const Module& module, PresetIndexer& indexer, std::string& error,
                                                       const char* providerId) {
  const clap_preset_discovery_factory_t* f = module.presetFactory();
  if (!f) {
    error = module.path() + " offers no preset discovery factory";
    return nullptr;
  }
  if (!providerId) {
    // Without an id the first provider is taken; the count is checked first so that index 0 is not
    // asked of an empty factory.
    const clap_preset_discovery_provider_descriptor_t* d = f->count(f) > 0 ? f->get_descriptor(f, 0) : nullptr;
    if (!d || !d->id) {
      error = module.path() + " describes no preset provider";
      return nullptr;
    }
    providerId = d->id;
  }
  const clap_preset_discovery_provider_t* p = f->create(f, indexer.clap(), providerId);
  if (!p) {
    error = module.path() + " creates no preset provider " + providerId;
    return nullptr;
  }
  // The provider makes its declarations to the indexer during init, so the indexer is filled by
  // the time create returns. After a refusal the provider is destroyed by hand, since nothing owns
  // it yet.
  if (!p->init(p)) {
    p->destroy(p);
    error = "the preset provider " + std::string(providerId) + " of " + module.path() + " refused to start";
    return nullptr;
  }
  return std::unique_ptr<PresetProvider>(new PresetProvider(p));
}

PresetProvider::~PresetProvider() { provider_->destroy(provider_); }

bool PresetProvider::metadata(uint32_t kind, const char* location, PresetReceiver& receiver) const {
  return provider_->get_metadata(provider_, kind, location, receiver.clap());
}

// ---- event lists ----------------------------------------------------------------------------------

namespace {

// The event's own size, or at least its header: a list keeps exactly what the event claims, so a
// reader that goes past the claimed size reads past the copy.
std::vector<uint64_t> copyEvent(const clap_event_header_t& e) {
  const size_t bytes = std::max<size_t>(e.size, sizeof e);
  // Whole 64-bit words give the copy the alignment its doubles and pointers need. A 20-byte event
  // takes (20 + 7) / 8 = 3 words, with the last 4 bytes zero.
  std::vector<uint64_t> store((bytes + 7) / 8, 0);
  std::memcpy(store.data(), &e, bytes);
  return store;
}

}  // namespace

InputEvents::InputEvents() { list_ = {this, sizeOf, get}; }

// The header must be the first part of a complete event: copyEvent reads header.size bytes from
// its address, beyond the header itself.
void InputEvents::add(const clap_event_header_t& header) { events_.push_back(copyEvent(header)); }

void InputEvents::paramValue(clap_id id, double value, uint16_t space) {
  clap_event_param_value_t e{};
  e.header = {sizeof e, 0, space, CLAP_EVENT_PARAM_VALUE, 0};
  e.param_id = id;
  // In CLAP, -1 is the wildcard for note, port, channel and key, so the value applies to the whole
  // plug-in. The cookie stays null, which makes the plug-in find the parameter by its id.
  e.note_id = -1;
  e.port_index = -1;
  e.channel = -1;
  e.key = -1;
  e.value = value;
  add(e.header);
}

void InputEvents::paramMod(clap_id id, double amount) {
  clap_event_param_mod_t e{};
  e.header = {sizeof e, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_MOD, 0};
  e.param_id = id;
  e.note_id = -1;
  e.port_index = -1;
  e.channel = -1;
  e.key = -1;
  // An offset on top of the parameter's value, not a new value as in paramValue.
  e.amount = amount;
  add(e.header);
}

void InputEvents::gesture(clap_id id, bool begin) {
  clap_event_param_gesture_t e{};
  const uint16_t type = begin ? CLAP_EVENT_PARAM_GESTURE_BEGIN : CLAP_EVENT_PARAM_GESTURE_END;
  e.header = {sizeof e, 0, CLAP_CORE_EVENT_SPACE_ID, type, 0};
  e.param_id = id;
  add(e.header);
}

uint32_t InputEvents::sizeOf(const clap_input_events_t* l) {
  return static_cast<uint32_t>(static_cast<const InputEvents*>(l->ctx)->events_.size());
}

const clap_event_header_t* InputEvents::get(const clap_input_events_t* l, uint32_t index) {
  const auto& events = static_cast<const InputEvents*>(l->ctx)->events_;
  if (index >= events.size()) return nullptr;
  // Each event has its own storage, so this pointer stays good when further events are added.
  return reinterpret_cast<const clap_event_header_t*>(events[index].data());
}

OutputEvents::OutputEvents() { list_ = {this, tryPush}; }

const clap_event_header_t& OutputEvents::header(size_t i) const { return as<clap_event_header_t>(i); }

bool OutputEvents::tryPush(const clap_output_events_t* l, const clap_event_header_t* e) {
  auto* self = static_cast<OutputEvents*>(l->ctx);
  // Counts null and refused events as well. Once acceptLimit events are held the list acts like a
  // full queue, so a plug-in's handling of a failed push can be observed.
  ++self->attempts;
  if (!e || self->events_.size() >= self->acceptLimit) return false;
  self->events_.push_back(copyEvent(*e));
  return true;
}

// ---- streams --------------------------------------------------------------------------------------

OStream::OStream() { stream_ = {this, write}; }

int64_t OStream::write(const clap_ostream_t* s, const void* buffer, uint64_t size) {
  auto* self = static_cast<OStream*>(s->ctx);
  ++self->calls;
  // Guards the unsigned subtraction, which would wrap to a huge number if capacity were set below
  // what is already stored.
  const size_t room = self->capacity > self->data.size() ? self->capacity - self->data.size() : 0;
  const size_t n = std::min<uint64_t>({size, self->maxPerCall, room});
  // A full stream reports an error, while a write of zero bytes returns 0. With 10 bytes of room,
  // a write of 100 stores at most 10, and once the room is used up the next returns -1.
  if (size > 0 && n == 0) return -1;
  self->data.append(static_cast<const char*>(buffer), n);
  return static_cast<int64_t>(n);
}

IStream::IStream(std::string text) : data(std::move(text)) { stream_ = {this, read}; }

int64_t IStream::read(const clap_istream_t* s, void* buffer, uint64_t size) {
  auto* self = static_cast<IStream*>(s->ctx);
  ++self->calls;
  if (self->pos >= self->errorAt) return -1;
  // Bytes before errorAt are still delivered. With 10 bytes of data, errorAt 6 and maxPerCall 4,
  // large reads return 4, 2 and then -1. If errorAt lies beyond the data, the end gives 0, the
  // normal end of stream.
  const size_t left = std::min(self->data.size(), self->errorAt) - self->pos;
  const size_t n = std::min<uint64_t>({size, self->maxPerCall, left});
  std::memcpy(buffer, self->data.data() + self->pos, n);
  self->pos += n;
  return static_cast<int64_t>(n);
}

// ---- audio ----------------------------------------------------------------------------------------

AudioPort::AudioPort(uint32_t channels, uint32_t frames, bool wide, double fill) {
  buffer.channel_count = channels;
  if (wide) {
    f64.assign(channels, std::vector<double>(frames, fill));
    // The pointers are taken after the sample vectors have their final size; resizing one later
    // would leave its pointer dangling. Just one of data32 and data64 is set, which tells the
    // plug-in the sample format.
    for (auto& c : f64) p64_.push_back(c.data());
    buffer.data64 = p64_.data();
  } else {
    f32.assign(channels, std::vector<float>(frames, static_cast<float>(fill)));
    for (auto& c : f32) p32_.push_back(c.data());
    buffer.data32 = p32_.data();
  }
}

// Reads whichever format the port was built with; a channel or frame out of range throws instead
// of reading past the buffer.
double AudioPort::at(uint32_t c, uint32_t k) const { return f64.empty() ? f32.at(c).at(k) : f64.at(c).at(k); }

}  // namespace testhost
