// The subset of the CLAP plug-in ABI (version 1.2.10) that the plug-in and the test host use.
// Layouts must match the standard's declarations exactly on x86-64 Linux: a host that loads the
// module reads these structs byte for byte. The static_asserts at the end pin every size and offset
// that matters.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// ---- basic types and constants ------------------------------------------------------------------

typedef uint32_t clap_id;
// All 32 bits set, so no real parameter, port or page may use this value as its id. It marks an
// absent id, such as a knob left unbound on a remote controls page.
static const clap_id CLAP_INVALID_ID = UINT32_MAX;

// Three 32-bit words with 4-byte alignment, 12 bytes in all. Where a pointer follows it in a
// struct, the compiler adds 4 bytes of padding, which is why so many offsets below start at 16.
typedef struct clap_version {
  uint32_t major;
  uint32_t minor;
  uint32_t revision;
} clap_version_t;

// Lengths in bytes of the char arrays embedded in the structs below, terminator included. They are
// part of the binary layout: changing either one moves every member after such an array.
enum { CLAP_NAME_SIZE = 256, CLAP_PATH_SIZE = 1024 };

// The fixed-width typedef is the return type and the enum below only names its values, so the
// width that crosses the module boundary does not depend on how a compiler sizes an enum.
typedef int32_t clap_process_status;
// Tells the host whether to keep calling process. Zero is the error value, so a zeroed result
// reads as failure, not as success. The middle values let the host stop once the output is quiet
// or the tail has run out, and SLEEP lets it stop until new events or input arrive.
enum {
  CLAP_PROCESS_ERROR = 0,
  CLAP_PROCESS_CONTINUE = 1,
  CLAP_PROCESS_CONTINUE_IF_NOT_QUIET = 2,
  CLAP_PROCESS_TAIL = 3,
  CLAP_PROCESS_SLEEP = 4,
};

// The event type numbers below have their meaning only in this space. Compare space_id with it
// before looking at type, because another space may reuse the same numbers for different structs.
static const uint16_t CLAP_CORE_EVENT_SPACE_ID = 0;

// These numbers travel in the type field of the event header and select the struct that the header
// begins. The two gesture types share one struct, while PARAM_VALUE and PARAM_MOD have one each.
enum {
  CLAP_EVENT_NOTE_ON = 0,
  CLAP_EVENT_NOTE_OFF = 1,
  CLAP_EVENT_NOTE_CHOKE = 2,
  CLAP_EVENT_NOTE_END = 3,
  CLAP_EVENT_NOTE_EXPRESSION = 4,
  CLAP_EVENT_PARAM_VALUE = 5,
  CLAP_EVENT_PARAM_MOD = 6,
  CLAP_EVENT_PARAM_GESTURE_BEGIN = 7,
  CLAP_EVENT_PARAM_GESTURE_END = 8,
  CLAP_EVENT_TRANSPORT = 9,
  CLAP_EVENT_MIDI = 10,
  CLAP_EVENT_MIDI_SYSEX = 11,
  CLAP_EVENT_MIDI2 = 12,
};

// Bits for the flags field of the event header; they can be combined with a bitwise or.
enum {
  CLAP_EVENT_IS_LIVE = 1 << 0,
  CLAP_EVENT_DONT_RECORD = 1 << 1,
};

// Ids are compared by their text, not by address, since host and plug-in are separate modules with
// their own copies of the literals. A suffix such as "/2" is part of the id, so a struct must not
// be handed out under an id with another suffix.
#define CLAP_PLUGIN_FACTORY_ID "clap.plugin-factory"
#define CLAP_EXT_PARAMS "clap.params"
#define CLAP_EXT_AUDIO_PORTS "clap.audio-ports"
#define CLAP_EXT_CONFIGURABLE_AUDIO_PORTS "clap.configurable-audio-ports/1"
// The draft id that preceded the final one, for the same function table. A plug-in that answers to
// both ids also works with hosts that ask only for the draft; the other COMPAT ids serve the same
// end.
#define CLAP_EXT_CONFIGURABLE_AUDIO_PORTS_COMPAT "clap.configurable-audio-ports.draft1"
#define CLAP_EXT_STATE "clap.state"
#define CLAP_EXT_LATENCY "clap.latency"
#define CLAP_EXT_TIMER_SUPPORT "clap.timer-support"
#define CLAP_EXT_GUI "clap.gui"
#define CLAP_EXT_RENDER "clap.render"
#define CLAP_EXT_THREAD_CHECK "clap.thread-check"
#define CLAP_EXT_PRESET_LOAD "clap.preset-load/2"
#define CLAP_EXT_PRESET_LOAD_COMPAT "clap.preset-load.draft/2"
#define CLAP_EXT_REMOTE_CONTROLS "clap.remote-controls/2"
#define CLAP_EXT_REMOTE_CONTROLS_COMPAT "clap.remote-controls.draft/2"
#define CLAP_PRESET_DISCOVERY_FACTORY_ID "clap.preset-discovery-factory/2"
#define CLAP_PRESET_DISCOVERY_FACTORY_ID_COMPAT "clap.preset-discovery-factory/draft-2"

// clap.params rescan flags.
enum { CLAP_PARAM_RESCAN_VALUES = 1 << 0 };

// Render modes: realtime (the default) has live deadlines; offline (a bounce) has none.
enum { CLAP_RENDER_REALTIME = 0, CLAP_RENDER_OFFLINE = 1 };
// Fixed at 32 bits for the same reason as the process status; a check at the end holds it to 4
// bytes.
typedef int32_t clap_plugin_render_mode;

// Port types are strings too and need a text comparison. The type goes with the channel count:
// mono means 1 channel and stereo means 2, so the two fields of a port must agree.
#define CLAP_PORT_MONO "mono"
#define CLAP_PORT_STEREO "stereo"

// The name in clap_window's api field tells which member of its union holds the handle. Reading
// another member would take, say, an X11 window number for a pointer.
#define CLAP_WINDOW_API_X11 "x11"
#define CLAP_WINDOW_API_WIN32 "win32"
#define CLAP_WINDOW_API_COCOA "cocoa"
#define CLAP_WINDOW_API_UIKIT "uikit"
#define CLAP_WINDOW_API_WAYLAND "wayland"

// ---- entry, factory, descriptor, plug-in, host --------------------------------------------------

struct clap_plugin;
// Declared ahead so that the function tables can take pointers to one another before the structs
// are complete.
struct clap_host;
struct clap_process;
struct clap_plugin_descriptor;
struct clap_event_transport;  // opaque here: the plug-in never reads the transport

// The one object a host looks up in the loaded module; the rest is reached through it. init must
// succeed before get_factory is used, and deinit comes last, after the plug-in instances are gone.
typedef struct clap_plugin_entry {
  clap_version_t clap_version;
  bool (*init)(const char* plugin_path);
  void (*deinit)(void);
  // Returns an untyped pointer that the caller casts according to the id it asked for, so id and
  // struct must match exactly. Null means that the factory is not offered.
  const void* (*get_factory)(const char* factory_id);
} clap_plugin_entry_t;

// Lists and creates plug-ins. Descriptors are fetched by an index below get_plugin_count, but an
// instance is created by the id string from its descriptor, so reordering the list does not break
// a saved project.
typedef struct clap_plugin_factory {
  uint32_t (*get_plugin_count)(const struct clap_plugin_factory* factory);
  const struct clap_plugin_descriptor* (*get_plugin_descriptor)(
      const struct clap_plugin_factory* factory, uint32_t index);
  // The host pointer given here is the instance's way back to the host and has to stay valid as
  // long as the instance does. Null reports failure, for instance on an unknown plugin_id.
  const struct clap_plugin* (*create_plugin)(const struct clap_plugin_factory* factory,
                                              const struct clap_host* host, const char* plugin_id);
} clap_plugin_factory_t;

typedef struct clap_plugin_descriptor {
  clap_version_t clap_version;
  // The lasting identity of the plug-in: hosts store it in projects, so changing it makes the
  // plug-in a different one to them. The name below is for display and can change.
  const char* id;
  const char* name;
  const char* vendor;
  const char* url;
  const char* manual_url;
  const char* support_url;
  const char* version;
  const char* description;
  const char* const* features;  // null-terminated
} clap_plugin_descriptor_t;

// One instance, driven in nested pairs: init, activate, start_processing, any number of process
// calls, stop_processing, deactivate, destroy. The order matters because each stage relies on what
// the one before it set up.
typedef struct clap_plugin {
  const clap_plugin_descriptor_t* desc;
  // Belongs to the plug-in. The functions below are plain C pointers without a this, so an
  // implementation finds its own object through this field.
  void* plugin_data;
  bool (*init)(const struct clap_plugin* plugin);
  void (*destroy)(const struct clap_plugin* plugin);
  // Fixes the sample rate and the block size limits until deactivate. Memory sized for
  // max_frames_count belongs here, so that process need not allocate on the audio thread. To
  // change either, the host must deactivate and activate again.
  bool (*activate)(const struct clap_plugin* plugin, double sample_rate, uint32_t min_frames_count,
                   uint32_t max_frames_count);
  void (*deactivate)(const struct clap_plugin* plugin);
  // This call, stop_processing, reset and process belong to the audio thread; init, activate,
  // deactivate and destroy belong to the main thread.
  bool (*start_processing)(const struct clap_plugin* plugin);
  void (*stop_processing)(const struct clap_plugin* plugin);
  void (*reset)(const struct clap_plugin* plugin);
  clap_process_status (*process)(const struct clap_plugin* plugin, const struct clap_process* process);
  // Works like get_factory: the result is cast to the struct that belongs to the id, and null
  // means unsupported. The returned table must outlive the call, so implementations usually return
  // the address of a static const struct.
  const void* (*get_extension)(const struct clap_plugin* plugin, const char* id);
  // The host's answer to request_callback, through which work asked for on another thread reaches
  // the main thread.
  void (*on_main_thread)(const struct clap_plugin* plugin);
} clap_plugin_t;

// The mirror image of clap_plugin: a table filled in by the host and called by the plug-in, with
// host_data as the host's own pointer.
typedef struct clap_host {
  clap_version_t clap_version;
  void* host_data;
  const char* name;
  const char* vendor;
  const char* url;
  const char* version;
  const void* (*get_extension)(const struct clap_host* host, const char* extension_id);
  // The request functions only ask. The host acts later and on its own thread, so the caller must
  // not assume that anything has happened when they return.
  void (*request_restart)(const struct clap_host* host);
  void (*request_process)(const struct clap_host* host);
  void (*request_callback)(const struct clap_host* host);
} clap_host_t;

// ---- events -------------------------------------------------------------------------------------

typedef struct clap_event_header {
  uint32_t size;  // whole event in bytes, header included
  uint32_t time;  // sample offset in the block
  // After checking space_id and then type, a reader casts the header pointer to the full event
  // struct. That works because the header is the first member of each event below, so both have
  // the same address.
  uint16_t space_id;
  uint16_t type;
  uint32_t flags;
} clap_event_header_t;

// A pointer needs 8-byte alignment, so 4 bytes of padding follow param_id (16 to 20) and cookie
// starts at 24. The three 16-bit fields end at 42, and value is pushed to 48.
typedef struct clap_event_param_value {
  clap_event_header_t header;
  clap_id param_id;
  // The pointer that the plug-in put in clap_param_info, handed back to save a lookup. It may be
  // null, so param_id must be enough to find the parameter.
  void* cookie;
  // In this field and in port_index, channel and key, -1 is a wildcard. An event with -1 in all
  // four addresses the parameter as a whole; other values narrow it to a note, port, channel or
  // key.
  int32_t note_id;
  int16_t port_index;
  int16_t channel;
  int16_t key;
  // In the parameter's own units, between min_value and max_value, not scaled to 0..1.
  double value;
} clap_event_param_value_t;

// Has the layout of the value event, with amount in place of value. The amount is an offset on top
// of the parameter's value, so it must not overwrite the value that is saved or shown: a value of
// 0.5 with an amount of 0.2 plays as 0.7 and is still stored as 0.5.
typedef struct clap_event_param_mod {
  clap_event_header_t header;
  clap_id param_id;
  void* cookie;
  int32_t note_id;
  int16_t port_index;
  int16_t channel;
  int16_t key;
  double amount;
} clap_event_param_mod_t;

// Marks where a user's grab of a control begins or ends, with the header's type telling which.
// Value events sent between the two belong to one movement, so every begin needs its end.
typedef struct clap_event_param_gesture {
  clap_event_header_t header;
  clap_id param_id;
} clap_event_param_gesture_t;

// A list owned by the caller and read by index from 0 to size() - 1. The events come in order of
// their time, which lets process walk the block once and split it where a value changes.
typedef struct clap_input_events {
  void* ctx;
  uint32_t (*size)(const struct clap_input_events* list);
  const clap_event_header_t* (*get)(const struct clap_input_events* list, uint32_t index);
} clap_input_events_t;

typedef struct clap_output_events {
  void* ctx;
  // False means that the event was not taken, so a sender that must not lose it has to keep it and
  // try again. Events are to be pushed in order of time.
  bool (*try_push)(const struct clap_output_events* list, const clap_event_header_t* event);
} clap_output_events_t;

// ---- processing ---------------------------------------------------------------------------------

typedef struct clap_audio_buffer {
  // Indexed by channel first and then by frame. A buffer carries one of the two sample formats,
  // and the pointer for the other is null; 64-bit data appears only on ports that declared support
  // for it.
  float** data32;
  double** data64;
  uint32_t channel_count;
  uint32_t latency;
  // One bit per channel, lowest bit first: a mask of 3 says that channels 0 and 1 each hold one
  // value for the whole block. It is a hint, and the buffer must still be filled. An output mask
  // left with stale bits would mislead the host.
  uint64_t constant_mask;
} clap_audio_buffer_t;

typedef struct clap_process {
  // A running sample counter for aligning blocks across calls; a negative value means that the
  // host has none.
  int64_t steady_time;
  // Valid for this call only: it may differ from block to block within the limits given to
  // activate, and event times lie below it.
  uint32_t frames_count;
  const struct clap_event_transport* transport;
  // The inputs are const and the outputs are not, yet for ports declared as an in-place pair both
  // may point at the same samples. A processor must then read a frame before it overwrites it.
  const clap_audio_buffer_t* audio_inputs;
  clap_audio_buffer_t* audio_outputs;
  uint32_t audio_inputs_count;
  uint32_t audio_outputs_count;
  const clap_input_events_t* in_events;
  const clap_output_events_t* out_events;
} clap_process_t;

// ---- streams ------------------------------------------------------------------------------------

typedef struct clap_istream {
  // The owner's pointer, for use by the callback. A read may deliver less than was asked without
  // being at the end, so callers must loop: a 100-byte request can come back as 60 and then 40,
  // and only a 0 ends the data.
  void* ctx;
  // bytes read; 0 end of stream; negative error
  int64_t (*read)(const struct clap_istream* stream, void* buffer, uint64_t size);
} clap_istream_t;

typedef struct clap_ostream {
  // As with reading, one write may take only part of the buffer. The caller advances by the
  // returned count and writes the rest, or the saved data is cut short.
  void* ctx;
  // bytes written; negative error
  int64_t (*write)(const struct clap_ostream* stream, const void* buffer, uint64_t size);
} clap_ostream_t;

// ---- plug-in extensions -------------------------------------------------------------------------

enum {
  // Bits for clap_param_info's flags, combined with a bitwise or: stepped and automatable together
  // give 1 + 32 = 33. A stepped parameter takes whole numbers only, so values are converted to
  // integers.
  CLAP_PARAM_IS_STEPPED = 1 << 0,
  CLAP_PARAM_IS_PERIODIC = 1 << 1,
  CLAP_PARAM_IS_HIDDEN = 1 << 2,
  CLAP_PARAM_IS_READONLY = 1 << 3,
  // Marks the parameter that the host ties to its own bypass button. A plug-in may have one at
  // most, and it is a stepped switch.
  CLAP_PARAM_IS_BYPASS = 1 << 4,
  // The plain bit permits automation of the parameter as a whole; the four PER_ bits after it
  // refine that by note, key, channel or port. The MODULATABLE group repeats the pattern from bit
  // 10.
  CLAP_PARAM_IS_AUTOMATABLE = 1 << 5,
  CLAP_PARAM_IS_AUTOMATABLE_PER_NOTE_ID = 1 << 6,
  CLAP_PARAM_IS_AUTOMATABLE_PER_KEY = 1 << 7,
  CLAP_PARAM_IS_AUTOMATABLE_PER_CHANNEL = 1 << 8,
  CLAP_PARAM_IS_AUTOMATABLE_PER_PORT = 1 << 9,
  CLAP_PARAM_IS_MODULATABLE = 1 << 10,
  CLAP_PARAM_IS_MODULATABLE_PER_NOTE_ID = 1 << 11,
  CLAP_PARAM_IS_MODULATABLE_PER_KEY = 1 << 12,
  CLAP_PARAM_IS_MODULATABLE_PER_CHANNEL = 1 << 13,
  CLAP_PARAM_IS_MODULATABLE_PER_PORT = 1 << 14,
  CLAP_PARAM_REQUIRES_PROCESS = 1 << 15,
  // Used together with IS_STEPPED: every whole number in the range then needs a text from
  // value_to_text, so that the host can offer a list of names.
  CLAP_PARAM_IS_ENUM = 1 << 16,
};

typedef struct clap_param_info {
  // Automation and saved projects refer to this id, so it has to stay the same between releases,
  // whatever index the parameter has.
  clap_id id;
  uint32_t flags;
  void* cookie;
  char name[CLAP_NAME_SIZE];
  // A path with "/" between its parts, by which hosts group parameters into a tree; empty puts the
  // parameter at the top.
  char module[CLAP_PATH_SIZE];
  double min_value;
  double max_value;
  double default_value;
} clap_param_info_t;

// The index is used just for enumerating through get_info. The other calls take the id found
// there, and mixing the two up goes unnoticed as long as ids happen to equal indices.
typedef struct clap_plugin_params {
  uint32_t (*count)(const clap_plugin_t* plugin);
  bool (*get_info)(const clap_plugin_t* plugin, uint32_t param_index, clap_param_info_t* param_info);
  bool (*get_value)(const clap_plugin_t* plugin, clap_id param_id, double* out_value);
  // The capacity counts the terminating zero, so a buffer of 8 bytes holds 7 characters. False
  // reports an unknown id or a value that cannot be written as text.
  bool (*value_to_text)(const clap_plugin_t* plugin, clap_id param_id, double value, char* out_buffer,
                        uint32_t out_buffer_capacity);
  bool (*text_to_value)(const clap_plugin_t* plugin, clap_id param_id, const char* param_value_text,
                        double* out_value);
  // Carries parameter events both ways while process is not running, for example when the plug-in
  // is inactive. It must not run at the same time as process, since both change the same parameter
  // state.
  void (*flush)(const clap_plugin_t* plugin, const clap_input_events_t* in,
                const clap_output_events_t* out);
} clap_plugin_params_t;

enum {
  // Marks the main port, which must be at index 0; there can be one main input and one main
  // output.
  CLAP_AUDIO_PORT_IS_MAIN = 1 << 0,
  CLAP_AUDIO_PORT_SUPPORTS_64BITS = 1 << 1,
  CLAP_AUDIO_PORT_PREFERS_64BITS = 1 << 2,
  CLAP_AUDIO_PORT_REQUIRES_COMMON_SAMPLE_SIZE = 1 << 3,
};

typedef struct clap_audio_port_info {
  clap_id id;
  char name[CLAP_NAME_SIZE];
  uint32_t flags;
  uint32_t channel_count;
  const char* port_type;
  // The id of the port in the opposite direction that may share its buffer with this one, or
  // CLAP_INVALID_ID if the port does not support in-place processing.
  clap_id in_place_pair;
} clap_audio_port_info_t;

// Inputs and outputs are two separate lists, each counted from 0, so is_input is as much a part of
// a port's address as the index.
typedef struct clap_plugin_audio_ports {
  uint32_t (*count)(const clap_plugin_t* plugin, bool is_input);
  bool (*get)(const clap_plugin_t* plugin, uint32_t index, bool is_input, clap_audio_port_info_t* info);
} clap_plugin_audio_ports_t;

// One wanted port setup. A host passes an array of these, so the set is judged as a whole: an
// input and an output that each work alone may not work together.
typedef struct clap_audio_port_configuration_request {
  bool is_input;
  uint32_t port_index;
  uint32_t channel_count;
  const char* port_type;
  // Its meaning depends on port_type, hence the void pointer; mono and stereo need no further
  // details.
  const void* port_details;
} clap_audio_port_configuration_request_t;

typedef struct clap_plugin_configurable_audio_ports {
  // A question without side effects; apply_configuration makes the change. Applying is all or
  // nothing, and allowed only while the plug-in is deactivated, since it changes the channel
  // counts that process relies on.
  bool (*can_apply_configuration)(const clap_plugin_t* plugin,
                                  const clap_audio_port_configuration_request_t* requests,
                                  uint32_t request_count);
  bool (*apply_configuration)(const clap_plugin_t* plugin,
                              const clap_audio_port_configuration_request_t* requests,
                              uint32_t request_count);
} clap_plugin_configurable_audio_ports_t;

// Both run over the stream callbacks above, with a format private to the plug-in. What save writes
// must be readable by later releases, and load should cope with data that ends early or does not
// parse by returning false.
typedef struct clap_plugin_state {
  bool (*save)(const clap_plugin_t* plugin, const clap_ostream_t* stream);
  bool (*load)(const clap_plugin_t* plugin, const clap_istream_t* stream);
} clap_plugin_state_t;

typedef struct clap_plugin_latency {
  // In samples at the active rate, which the host uses to line this track up with the others.
  uint32_t (*get)(const clap_plugin_t* plugin);
} clap_plugin_latency_t;

typedef struct clap_plugin_timer_support {
  // Called on the main thread with the id that register_timer gave out, so one plug-in can tell
  // several timers apart.
  void (*on_timer)(const clap_plugin_t* plugin, clap_id timer_id);
} clap_plugin_timer_support_t;

typedef struct clap_window {
  const char* api;
  // An anonymous union: its members share the same 8 bytes and are reached directly through the
  // window. On x86-64 Linux an unsigned long is as wide as a pointer, so the X11 number fills it
  // as well.
  union {
    void* cocoa;
    void* uikit;
    unsigned long x11;
    void* win32;
    void* ptr;
  };
} clap_window_t;

typedef struct clap_gui_resize_hints {
  // The three flags take bytes 0 to 2, and one byte of padding brings the ratio to offset 4. The
  // ratio fields count only if preserve_aspect_ratio is set.
  bool can_resize_horizontally;
  bool can_resize_vertically;
  bool preserve_aspect_ratio;
  uint32_t aspect_ratio_width;
  uint32_t aspect_ratio_height;
} clap_gui_resize_hints_t;

// Called on the main thread. After create come the scale and size, then set_parent for an embedded
// window or set_transient for a floating one, then show; destroy frees what create made. The api
// and is_floating passed to create should be a pair that is_api_supported accepted.
typedef struct clap_plugin_gui {
  bool (*is_api_supported)(const clap_plugin_t* plugin, const char* api, bool is_floating);
  bool (*get_preferred_api)(const clap_plugin_t* plugin, const char** api, bool* is_floating);
  bool (*create)(const clap_plugin_t* plugin, const char* api, bool is_floating);
  void (*destroy)(const clap_plugin_t* plugin);
  bool (*set_scale)(const clap_plugin_t* plugin, double scale);
  bool (*get_size)(const clap_plugin_t* plugin, uint32_t* width, uint32_t* height);
  bool (*can_resize)(const clap_plugin_t* plugin);
  bool (*get_resize_hints)(const clap_plugin_t* plugin, clap_gui_resize_hints_t* hints);
  // Takes the proposed size and overwrites it with the nearest size the plug-in can show, without
  // resizing. The host then passes the result to set_size.
  bool (*adjust_size)(const clap_plugin_t* plugin, uint32_t* width, uint32_t* height);
  bool (*set_size)(const clap_plugin_t* plugin, uint32_t width, uint32_t height);
  bool (*set_parent)(const clap_plugin_t* plugin, const clap_window_t* window);
  bool (*set_transient)(const clap_plugin_t* plugin, const clap_window_t* window);
  void (*suggest_title)(const clap_plugin_t* plugin, const char* title);
  bool (*show)(const clap_plugin_t* plugin);
  bool (*hide)(const clap_plugin_t* plugin);
} clap_plugin_gui_t;

typedef struct clap_plugin_render {
  // True is for plug-ins that cannot run faster or slower than real time, such as a proxy for
  // hardware; the host then must not render them offline.
  bool (*has_hard_realtime_requirement)(const clap_plugin_t* plugin);
  bool (*set)(const clap_plugin_t* plugin, clap_plugin_render_mode mode);
} clap_plugin_render_t;

// ---- host extensions ----------------------------------------------------------------------------

typedef struct clap_host_params {
  // Tells the host which cached facts about the parameters are out of date. With VALUES it reads
  // the values again through get_value, as is needed after a preset or state load.
  void (*rescan)(const clap_host_t* host, uint32_t flags);
  void (*clear)(const clap_host_t* host, clap_id param_id, uint32_t flags);
  // Asks for an exchange of parameter events when a value has changed outside process. The host
  // answers with a flush or with the next process call, so both paths must send the pending
  // changes.
  void (*request_flush)(const clap_host_t* host);
} clap_host_params_t;

typedef struct clap_host_timer_support {
  // The id comes back through timer_id, and unregister_timer needs the same one. A timer still
  // registered when the plug-in is destroyed could call into freed memory.
  bool (*register_timer)(const clap_host_t* host, uint32_t period_ms, clap_id* timer_id);
  bool (*unregister_timer)(const clap_host_t* host, clap_id timer_id);
} clap_host_timer_support_t;

typedef struct clap_host_latency {
  // Makes the host ask for the latency again. The latency is fixed while the plug-in is active, so
  // a change then has to go through request_restart first.
  void (*changed)(const clap_host_t* host);
} clap_host_latency_t;

typedef struct clap_host_state {
  // Tells the host that the saved state no longer matches. Parameter value changes imply it, so it
  // is meant for state that is not a parameter.
  void (*mark_dirty)(const clap_host_t* host);
} clap_host_state_t;

typedef struct clap_host_gui {
  void (*resize_hints_changed)(const clap_host_t* host);
  bool (*request_resize)(const clap_host_t* host, uint32_t width, uint32_t height);
  bool (*request_show)(const clap_host_t* host);
  bool (*request_hide)(const clap_host_t* host);
  // Reports a floating window closed by the user or a lost connection to the window system. If
  // was_destroyed is true, the host must still call the plug-in's gui destroy to acknowledge it.
  void (*closed)(const clap_host_t* host, bool was_destroyed);
} clap_host_gui_t;

// Lets either side assert that a call arrived on the right thread. A thread can be neither of the
// two, so a false from one function does not imply a true from the other.
typedef struct clap_host_thread_check {
  bool (*is_main_thread)(const clap_host_t* host);
  bool (*is_audio_thread)(const clap_host_t* host);
} clap_host_thread_check_t;

// ---- remote controls ----------------------------------------------------------------------------

// A page binds up to eight parameters to a hardware controller's knobs; pages are grouped by
// section. is_for_preset ties a page to the current preset rather than to the device.
enum { CLAP_REMOTE_CONTROLS_COUNT = 8 };

typedef struct clap_remote_controls_page {
  char section_name[CLAP_NAME_SIZE];
  // A stable name for the page, used by suggest_page; get takes a position in the list instead.
  clap_id page_id;
  char page_name[CLAP_NAME_SIZE];
  clap_id param_ids[CLAP_REMOTE_CONTROLS_COUNT];  // CLAP_INVALID_ID for a knob left unbound
  bool is_for_preset;
} clap_remote_controls_page_t;

// Main thread.
typedef struct clap_plugin_remote_controls {
  uint32_t (*count)(const clap_plugin_t* plugin);
  bool (*get)(const clap_plugin_t* plugin, uint32_t page_index, clap_remote_controls_page_t* page);
} clap_plugin_remote_controls_t;

// Main thread.
typedef struct clap_host_remote_controls {
  // Announces that the set of pages changed, so the host must read count and get again;
  // suggest_page only proposes which page to show.
  void (*changed)(const clap_host_t* host);
  void (*suggest_page)(const clap_host_t* host, clap_id page_id);
} clap_host_remote_controls_t;

// ---- presets ------------------------------------------------------------------------------------

// Where a preset lives: a file or folder on disk, or inside the plug-in (location null).
enum { CLAP_PRESET_DISCOVERY_LOCATION_FILE = 0, CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN = 1 };
// Bits that may be combined, for both locations and single presets.
enum {
  CLAP_PRESET_DISCOVERY_IS_FACTORY_CONTENT = 1 << 0,
  CLAP_PRESET_DISCOVERY_IS_USER_CONTENT = 1 << 1,
  CLAP_PRESET_DISCOVERY_IS_DEMO_CONTENT = 1 << 2,
  CLAP_PRESET_DISCOVERY_IS_FAVORITE = 1 << 3,
};
typedef uint64_t clap_timestamp;  // seconds since the Unix epoch; 0 unknown
static const clap_timestamp CLAP_TIMESTAMP_UNKNOWN = 0;

typedef struct clap_plugin_preset_load {
  // location_kind decides how location is read: a path for FILE, null for PLUGIN. load_key picks
  // one preset where a place holds several, and may be null for a file with a single preset.
  bool (*from_location)(const clap_plugin_t* plugin, uint32_t location_kind, const char* location,
                        const char* load_key);
} clap_plugin_preset_load_t;

typedef struct clap_host_preset_load {
  // Loading reports its outcome through this table with the same location and key that it was
  // given, so the host can match the answer to the request. os_error is 0 if no system call was at
  // fault.
  void (*on_error)(const clap_host_t* host, uint32_t location_kind, const char* location, const char* load_key,
                   int32_t os_error, const char* msg);
  void (*loaded)(const clap_host_t* host, uint32_t location_kind, const char* location, const char* load_key);
} clap_host_preset_load_t;

// Names a plug-in across formats. The same id text under another abi is a different plug-in, so
// both strings must be compared.
typedef struct clap_universal_plugin_id {
  const char* abi;  // lower case: "clap", "vst3", ...
  const char* id;   // for CLAP, the plug-in id
} clap_universal_plugin_id_t;

// The host's side of a metadata scan, used as a sequence: begin_preset opens a preset, and the
// calls after it describe that preset until the next begin_preset. The order of calls is the only
// link between a preset and its details.
typedef struct clap_preset_discovery_metadata_receiver {
  void* receiver_data;
  void (*on_error)(const struct clap_preset_discovery_metadata_receiver* receiver, int32_t os_error,
                   const char* error_message);
  // A load_key given here is what from_location later receives, so it must be enough to find the
  // preset again. False tells the provider to stop.
  bool (*begin_preset)(const struct clap_preset_discovery_metadata_receiver* receiver, const char* name,
                       const char* load_key);
  void (*add_plugin_id)(const struct clap_preset_discovery_metadata_receiver* receiver,
                        const clap_universal_plugin_id_t* plugin_id);
  void (*set_soundpack_id)(const struct clap_preset_discovery_metadata_receiver* receiver, const char* soundpack_id);
  void (*set_flags)(const struct clap_preset_discovery_metadata_receiver* receiver, uint32_t flags);
  void (*add_creator)(const struct clap_preset_discovery_metadata_receiver* receiver, const char* creator);
  void (*set_description)(const struct clap_preset_discovery_metadata_receiver* receiver, const char* description);
  void (*set_timestamps)(const struct clap_preset_discovery_metadata_receiver* receiver,
                         clap_timestamp creation_time, clap_timestamp modification_time);
  void (*add_feature)(const struct clap_preset_discovery_metadata_receiver* receiver, const char* feature);
  void (*add_extra_info)(const struct clap_preset_discovery_metadata_receiver* receiver, const char* key,
                         const char* value);
} clap_preset_discovery_metadata_receiver_t;

typedef struct clap_preset_discovery_filetype {
  const char* name;
  const char* description;     // optional
  const char* file_extension;  // without the dot; null or "" matches every file
} clap_preset_discovery_filetype_t;

// A place for the host to search. For a FILE location the host walks the folder and offers the
// files whose extension was declared; for PLUGIN it asks once, with a null location.
typedef struct clap_preset_discovery_location {
  uint32_t flags;
  const char* name;
  uint32_t kind;
  const char* location;  // a path for FILE, null for PLUGIN
} clap_preset_discovery_location_t;

typedef struct clap_preset_discovery_soundpack {
  uint32_t flags;
  // The key that links a preset to this pack through set_soundpack_id; the two strings must be the
  // same.
  const char* id;
  const char* name;
  const char* description;
  const char* homepage_url;
  const char* vendor;
  const char* image_path;
  clap_timestamp release_timestamp;
} clap_preset_discovery_soundpack_t;

typedef struct clap_preset_discovery_provider_descriptor {
  clap_version_t clap_version;
  const char* id;
  const char* name;
  const char* vendor;  // optional
} clap_preset_discovery_provider_descriptor_t;

// Scans presets without a plug-in instance. init declares file types, locations and sound packs to
// the indexer, and get_metadata is then called for each place or file found, answering through the
// receiver.
typedef struct clap_preset_discovery_provider {
  const clap_preset_discovery_provider_descriptor_t* desc;
  void* provider_data;
  bool (*init)(const struct clap_preset_discovery_provider* provider);
  void (*destroy)(const struct clap_preset_discovery_provider* provider);
  bool (*get_metadata)(const struct clap_preset_discovery_provider* provider, uint32_t location_kind,
                       const char* location, const clap_preset_discovery_metadata_receiver_t* metadata_receiver);
  const void* (*get_extension)(const struct clap_preset_discovery_provider* provider, const char* extension_id);
} clap_preset_discovery_provider_t;

// Filled in by the host and handed to the provider at creation. The declare functions are for use
// during the provider's init; false means that the host did not accept the declaration.
typedef struct clap_preset_discovery_indexer {
  clap_version_t clap_version;
  const char* name;
  const char* vendor;
  const char* url;
  const char* version;
  void* indexer_data;
  bool (*declare_filetype)(const struct clap_preset_discovery_indexer* indexer,
                           const clap_preset_discovery_filetype_t* filetype);
  bool (*declare_location)(const struct clap_preset_discovery_indexer* indexer,
                           const clap_preset_discovery_location_t* location);
  bool (*declare_soundpack)(const struct clap_preset_discovery_indexer* indexer,
                            const clap_preset_discovery_soundpack_t* soundpack);
  const void* (*get_extension)(const struct clap_preset_discovery_indexer* indexer, const char* extension_id);
} clap_preset_discovery_indexer_t;

// Reached through the module entry's get_factory, beside the plug-in factory. As there,
// descriptors go by index and creation by id.
typedef struct clap_preset_discovery_factory {
  uint32_t (*count)(const struct clap_preset_discovery_factory* factory);
  const clap_preset_discovery_provider_descriptor_t* (*get_descriptor)(
      const struct clap_preset_discovery_factory* factory, uint32_t index);
  const clap_preset_discovery_provider_t* (*create)(const struct clap_preset_discovery_factory* factory,
                                                     const clap_preset_discovery_indexer_t* indexer,
                                                     const char* provider_id);
} clap_preset_discovery_factory_t;

}  // extern "C"

// ---- layout checks (x86-64 Linux, the standard's own figures) -----------------------------------

#define CLAP_ABI_OFFSET(type, member, value) \
  static_assert(offsetof(type, member) == (value), #type "::" #member " offset")

// The checks run at compile time and cost nothing in the module. Sizes alone would miss two
// swapped members of equal width, so offsets are pinned as well.
static_assert(sizeof(clap_version_t) == 12);
static_assert(sizeof(clap_plugin_entry_t) == 40);
CLAP_ABI_OFFSET(clap_plugin_entry_t, init, 16);
CLAP_ABI_OFFSET(clap_plugin_entry_t, get_factory, 32);
static_assert(sizeof(clap_plugin_factory_t) == 24);
static_assert(sizeof(clap_plugin_descriptor_t) == 88);
CLAP_ABI_OFFSET(clap_plugin_descriptor_t, id, 16);
CLAP_ABI_OFFSET(clap_plugin_descriptor_t, features, 80);
// 12 bytes of version do not occur here: two pointers come first, so init is at 16, and twelve
// 8-byte members make 96.
static_assert(sizeof(clap_plugin_t) == 96);
CLAP_ABI_OFFSET(clap_plugin_t, init, 16);
CLAP_ABI_OFFSET(clap_plugin_t, process, 72);
CLAP_ABI_OFFSET(clap_plugin_t, on_main_thread, 88);
static_assert(sizeof(clap_host_t) == 88);
CLAP_ABI_OFFSET(clap_host_t, host_data, 16);
CLAP_ABI_OFFSET(clap_host_t, get_extension, 56);
CLAP_ABI_OFFSET(clap_host_t, request_callback, 80);
static_assert(sizeof(clap_audio_buffer_t) == 32);
CLAP_ABI_OFFSET(clap_audio_buffer_t, channel_count, 16);
CLAP_ABI_OFFSET(clap_audio_buffer_t, constant_mask, 24);
// frames_count ends at 12 and is padded to 16 for the transport pointer. The two counts share the
// 8 bytes at 40, which leaves the event lists at 48 and 56.
static_assert(sizeof(clap_process_t) == 64);
CLAP_ABI_OFFSET(clap_process_t, frames_count, 8);
CLAP_ABI_OFFSET(clap_process_t, audio_inputs, 24);
CLAP_ABI_OFFSET(clap_process_t, audio_inputs_count, 40);
CLAP_ABI_OFFSET(clap_process_t, in_events, 48);
static_assert(sizeof(clap_event_header_t) == 16);
CLAP_ABI_OFFSET(clap_event_header_t, space_id, 8);
CLAP_ABI_OFFSET(clap_event_header_t, type, 10);
CLAP_ABI_OFFSET(clap_event_header_t, flags, 12);
static_assert(sizeof(clap_event_param_value_t) == 56);
CLAP_ABI_OFFSET(clap_event_param_value_t, param_id, 16);
CLAP_ABI_OFFSET(clap_event_param_value_t, cookie, 24);
CLAP_ABI_OFFSET(clap_event_param_value_t, note_id, 32);
CLAP_ABI_OFFSET(clap_event_param_value_t, port_index, 36);
CLAP_ABI_OFFSET(clap_event_param_value_t, channel, 38);
CLAP_ABI_OFFSET(clap_event_param_value_t, key, 40);
CLAP_ABI_OFFSET(clap_event_param_value_t, value, 48);
static_assert(sizeof(clap_event_param_mod_t) == 56);
CLAP_ABI_OFFSET(clap_event_param_mod_t, amount, 48);
// Nothing in this event needs 8-byte alignment, so it ends right after the id, 16 + 4 = 20, with
// no padding.
static_assert(sizeof(clap_event_param_gesture_t) == 20);
CLAP_ABI_OFFSET(clap_event_param_gesture_t, param_id, 16);
static_assert(sizeof(clap_input_events_t) == 24);
static_assert(sizeof(clap_output_events_t) == 16);
// The arrays set these figures: name starts at 16, module at 16 + 256 = 272, min_value at 272 +
// 1024 = 1296, and three doubles end at 1320.
static_assert(sizeof(clap_param_info_t) == 1320);
CLAP_ABI_OFFSET(clap_param_info_t, cookie, 8);
CLAP_ABI_OFFSET(clap_param_info_t, name, 16);
CLAP_ABI_OFFSET(clap_param_info_t, module, 272);
CLAP_ABI_OFFSET(clap_param_info_t, min_value, 1296);
CLAP_ABI_OFFSET(clap_param_info_t, max_value, 1304);
CLAP_ABI_OFFSET(clap_param_info_t, default_value, 1312);
// The name starts at 4, so flags land at 260. channel_count ends at 268 and the port_type pointer
// moves up to 272; the last id ends at 284 and the size is rounded up to 288.
static_assert(sizeof(clap_audio_port_info_t) == 288);
CLAP_ABI_OFFSET(clap_audio_port_info_t, flags, 260);
CLAP_ABI_OFFSET(clap_audio_port_info_t, channel_count, 264);
CLAP_ABI_OFFSET(clap_audio_port_info_t, port_type, 272);
CLAP_ABI_OFFSET(clap_audio_port_info_t, in_place_pair, 280);
static_assert(sizeof(clap_audio_port_configuration_request_t) == 32);
CLAP_ABI_OFFSET(clap_audio_port_configuration_request_t, port_index, 4);
CLAP_ABI_OFFSET(clap_audio_port_configuration_request_t, port_type, 16);
static_assert(sizeof(clap_window_t) == 16);
CLAP_ABI_OFFSET(clap_window_t, x11, 8);
static_assert(sizeof(clap_gui_resize_hints_t) == 12);
CLAP_ABI_OFFSET(clap_gui_resize_hints_t, aspect_ratio_width, 4);
static_assert(sizeof(clap_plugin_params_t) == 48);
static_assert(sizeof(clap_plugin_audio_ports_t) == 16);
static_assert(sizeof(clap_plugin_configurable_audio_ports_t) == 16);
static_assert(sizeof(clap_plugin_state_t) == 16);
static_assert(sizeof(clap_plugin_latency_t) == 8);
static_assert(sizeof(clap_plugin_timer_support_t) == 8);
// Fifteen function pointers of 8 bytes. A function added, dropped or inserted changes the size,
// but two swapped ones would pass this check.
static_assert(sizeof(clap_plugin_gui_t) == 120);
static_assert(sizeof(clap_host_params_t) == 24);
static_assert(sizeof(clap_host_timer_support_t) == 16);
static_assert(sizeof(clap_istream_t) == 16);
static_assert(sizeof(clap_ostream_t) == 16);
static_assert(sizeof(clap_plugin_render_t) == 16);
CLAP_ABI_OFFSET(clap_plugin_render_t, set, 8);
static_assert(sizeof(clap_plugin_render_mode) == 4);
static_assert(sizeof(clap_host_thread_check_t) == 16);
CLAP_ABI_OFFSET(clap_host_thread_check_t, is_audio_thread, 8);
static_assert(sizeof(clap_plugin_preset_load_t) == 8);
static_assert(sizeof(clap_host_preset_load_t) == 16);
CLAP_ABI_OFFSET(clap_host_preset_load_t, loaded, 8);
// 256 + 4 + 256 + 8 * 4 puts is_for_preset at 548. It ends at 549, which the 4-byte alignment
// rounds up to 552.
static_assert(sizeof(clap_remote_controls_page_t) == 552);
static_assert(alignof(clap_remote_controls_page_t) == 4);
CLAP_ABI_OFFSET(clap_remote_controls_page_t, page_id, 256);
CLAP_ABI_OFFSET(clap_remote_controls_page_t, page_name, 260);
CLAP_ABI_OFFSET(clap_remote_controls_page_t, param_ids, 516);
CLAP_ABI_OFFSET(clap_remote_controls_page_t, is_for_preset, 548);
static_assert(sizeof(clap_plugin_remote_controls_t) == 16);
CLAP_ABI_OFFSET(clap_plugin_remote_controls_t, get, 8);
static_assert(sizeof(clap_host_remote_controls_t) == 16);
CLAP_ABI_OFFSET(clap_host_remote_controls_t, suggest_page, 8);
static_assert(sizeof(clap_preset_discovery_factory_t) == 24);
CLAP_ABI_OFFSET(clap_preset_discovery_factory_t, get_descriptor, 8);
CLAP_ABI_OFFSET(clap_preset_discovery_factory_t, create, 16);
static_assert(sizeof(clap_preset_discovery_provider_descriptor_t) == 40);
CLAP_ABI_OFFSET(clap_preset_discovery_provider_descriptor_t, id, 16);
CLAP_ABI_OFFSET(clap_preset_discovery_provider_descriptor_t, vendor, 32);
static_assert(sizeof(clap_preset_discovery_provider_t) == 48);
CLAP_ABI_OFFSET(clap_preset_discovery_provider_t, init, 16);
CLAP_ABI_OFFSET(clap_preset_discovery_provider_t, get_metadata, 32);
CLAP_ABI_OFFSET(clap_preset_discovery_provider_t, get_extension, 40);
static_assert(sizeof(clap_preset_discovery_indexer_t) == 88);
CLAP_ABI_OFFSET(clap_preset_discovery_indexer_t, name, 16);
CLAP_ABI_OFFSET(clap_preset_discovery_indexer_t, indexer_data, 48);
CLAP_ABI_OFFSET(clap_preset_discovery_indexer_t, declare_filetype, 56);
CLAP_ABI_OFFSET(clap_preset_discovery_indexer_t, get_extension, 80);
// Eleven pointers. The offsets checked below are spread through the table, to catch a callback
// moved from its place.
static_assert(sizeof(clap_preset_discovery_metadata_receiver_t) == 88);
CLAP_ABI_OFFSET(clap_preset_discovery_metadata_receiver_t, begin_preset, 16);
CLAP_ABI_OFFSET(clap_preset_discovery_metadata_receiver_t, set_flags, 40);
CLAP_ABI_OFFSET(clap_preset_discovery_metadata_receiver_t, set_timestamps, 64);
CLAP_ABI_OFFSET(clap_preset_discovery_metadata_receiver_t, add_extra_info, 80);
static_assert(sizeof(clap_preset_discovery_filetype_t) == 24);
CLAP_ABI_OFFSET(clap_preset_discovery_filetype_t, file_extension, 16);
static_assert(sizeof(clap_preset_discovery_location_t) == 32);
CLAP_ABI_OFFSET(clap_preset_discovery_location_t, name, 8);
CLAP_ABI_OFFSET(clap_preset_discovery_location_t, kind, 16);
CLAP_ABI_OFFSET(clap_preset_discovery_location_t, location, 24);
static_assert(sizeof(clap_preset_discovery_soundpack_t) == 64);
CLAP_ABI_OFFSET(clap_preset_discovery_soundpack_t, id, 8);
CLAP_ABI_OFFSET(clap_preset_discovery_soundpack_t, image_path, 48);
CLAP_ABI_OFFSET(clap_preset_discovery_soundpack_t, release_timestamp, 56);
static_assert(sizeof(clap_universal_plugin_id_t) == 16);
CLAP_ABI_OFFSET(clap_universal_plugin_id_t, id, 8);
static_assert(sizeof(clap_timestamp) == 8);
// The structs and return values above pass bool between modules, so its width is part of the ABI:
// a wider one would move the flags in clap_gui_resize_hints.
static_assert(sizeof(bool) == 1);

#undef CLAP_ABI_OFFSET
