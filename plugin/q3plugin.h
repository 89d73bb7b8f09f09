// The instance record of the plug-in and the pieces of the shell that several units share.
// Threads: "main" is the host's main thread, "audio" its audio thread (see each field).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clap/clap_abi.h"
#include "plugin/editqueue.h"
#include "plugin/handover.h"

namespace q3 {
struct Amp;
struct Core;
struct Setting;
}  // namespace q3
namespace q3gui {
struct Gui;
}  // namespace q3gui
struct _XDisplay;  // Xlib's Display

// Deleting what a Plugin owns needs the complete types (and, for a display, the X error guard); the
// deleters live in one unit (owned.cpp).
struct AmpDelete {
  void operator()(q3::Amp* a) const noexcept;
};
struct CoreDelete {
  void operator()(q3::Core* c) const noexcept;
};
struct GuiDelete {
  void operator()(q3gui::Gui* g) const noexcept;
};
// A display connection ends through kfx::closeDisplay, and only there.
struct DisplayClose {
  void operator()(_XDisplay* d) const noexcept;
};
using AmpPtr = std::unique_ptr<q3::Amp, AmpDelete>;
using CorePtr = std::unique_ptr<q3::Core, CoreDelete>;
using GuiPtr = std::unique_ptr<q3gui::Gui, GuiDelete>;
using DisplayPtr = std::unique_ptr<_XDisplay, DisplayClose>;

constexpr int N_PARAMS = 20;

// One plug-in instance. The host holds `plugin`, whose plugin_data points back here.
// Fields marked atomic are shared between threads; every write to them is sequentially consistent.
struct Plugin {
  // Amplifiers travelling between the rebuild worker, the audio thread and the main thread.
  struct AmpSet {
    AmpPtr amp;              // the amplifier that will run
    AmpPtr amp2;             // the one channel 2 will run
    AmpPtr proto;            // a pristine copy of it, never processed
    AmpSet* next = nullptr;  // link of the retired list
  };
  // One editor edit on its way to the host: {id, value, what}, what 0 value, 1 begin, 2 end.
  using GuiEv = q3edit::Ev;

  std::atomic<double> inPeak{0.0};         // held absolute input peak of the automatic reference
  std::atomic<AmpSet*> retired{nullptr};   // lock-free list of sets the audio thread no longer uses
  // The hand-over of the audio path (plugin/handover.h), audio thread.
  Phase phase = Phase::fresh;              // where the hand-over stands
  AmpSet* staged = nullptr;                // delivered set waiting in Phase::swapOut
  int fadeLen = 0;                         // length of the running fade, or of the one after a hold, samples
  int fadePos = 0;                         // samples of the fade already done
  int fadeHold = 0;                        // silent samples still to emit in Phase::switchHold
  double applied[N_PARAMS] = {};           // parameter values as last applied to the amplifiers
  std::atomic<int> inChannels{2};          // configured channels of the input port
  std::atomic<int> outChannels{2};         // configured channels of the output port
  clap_plugin_t plugin{};                  // the object the host holds
  const clap_host_t* host = nullptr;       // the host
  double sampleRate = 48000.0;             // rate of the last activation, Hz
  AmpPtr amp;                              // amplifier of channel 1 (the only one in mono)
  AmpPtr amp2;                             // amplifier of channel 2
  std::atomic<double> param[N_PARAMS];     // current values, indexed by id, always in range
  std::atomic<bool> paramsDirty{false};    // param changed since it was last applied
  std::atomic<double> cpuLoad{0.0};        // smoothed fraction of real time spent processing
  std::atomic<double> meter[5];            // four level read-outs and the output power (W)
  int meterCount = 0;                      // samples since the last meter refresh
  std::vector<float> bufL;                 // work buffer, channel 1
  std::vector<float> bufR;                 // work buffer, channel 2
  double gainTarget = 1.0;                 // linear output gain from "Output level (dB)"
  double gain = 1.0;                       // smoothed output gain; not yet set in Phase::fresh
  bool chanSame = true;                    // channel 2 is produced as a copy of channel 1
  bool amp2Stale = true;                   // amp2 must be copied from amp before it runs
  int64_t silentSamples = 0;               // consecutive silent samples
  std::atomic<bool> idle{false};           // processing suspended on silent input
  std::atomic<int> curFactor{1};           // oversampling of the running amplifier (1: none yet)
  std::atomic<AmpSet*> ready{nullptr};     // set delivered by the worker, not yet taken
  std::thread worker;                      // rebuild worker
  std::mutex workerM;                      // serialises starting and joining the worker
  std::atomic<bool> rebuilding{false};     // a rebuild is in flight
  std::atomic<bool> callbackAsked{false};  // request_callback asked, on_main_thread not yet run
  std::atomic<bool> active{false};         // between activate and deactivate
  std::atomic<bool> resetAsked{true};      // the audio thread resets the amplifier at its next block
  int64_t lastProcessEnd = 0;              // steady clock (ns) at the end of the last process call
  uint32_t lastFrames = 0;                 // frames of the last process call
  bool hostPaced = true;                   // the host waited before the last call, as in real time
  int64_t nextSteadyTime = -1;             // the host's steady_time that continues the last block; -1 none
  std::atomic<bool> offline{false};        // the host renders offline: the wall clock means nothing
  std::thread::id mainThread;              // the thread that created the instance (the host's main)
  AmpPtr proto;                            // pristine copy of the running amplifier
  GuiPtr gui;                              // the editor
  DisplayPtr display;                      // the editor's display connection, from create to destroy
  clap_id timerId = CLAP_INVALID_ID;       // registered host timer
  std::mutex guiEvM;                       // guards guiEv and gesture
  std::recursive_mutex guiM;               // editor lock
  q3edit::EditQueue guiEv;                 // editor edits on their way to the host (fixed capacity)
  int gesture = -1;                        // parameter whose gesture is open, -1 none
  double editorW = 1400.0;                 // editor width, pixels
  double editorH = 693.0;                  // editor height, pixels (990 / 2000 of the width)
  std::string statusTail;                  // committed status text from its first separator on
  int statusTicks = 0;                     // timer ticks since the status text was committed
  std::string status;                      // committed status text
  CorePtr plotCore;                        // circuit core of the response plot (main thread)
  double plotRate = 0.0;                   // rate plotCore was built for
  std::thread plotThread;                  // plot job
  std::atomic<bool> plotBusy{false};       // a plot job is running
  std::atomic<bool> plotFresh{false};      // a plot job delivered a new core
  std::atomic<bool> plotAbort{false};      // abort flag of the plot job's build
  std::atomic<bool> workerAbort{false};    // abort flag of the worker's build
  std::mutex plotM;                        // guards plotReady and plotReadyRate
  CorePtr plotReady;                       // core delivered by the plot job, not yet taken
  double plotReadyRate = 0.0;              // rate of plotReady

  Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  // Writes the current parameter values into one non-null amplifier (audio thread).
  void applyTo(q3::Amp* a, bool force) const;
  // Stops and joins the rebuild worker, frees every pending set, ends the hand-over (main thread).
  void joinWorker();
};

// The Plugin behind a clap_plugin handed in by the host; null for a null or foreign handle.
Plugin* self(const clap_plugin_t* plugin);
// Oversampling factor the parameters ask for: 4 for choice "4x", else 2.
int requestedFactor(const Plugin& p);
// Frees a set and whatever amplifiers it still holds (null is fine).
void freeSet(Plugin::AmpSet* set);
// Frees every set of a retired list.
void freeList(Plugin::AmpSet* head);

// A new amplifier ready to process at rate and factor: a copy of the process-wide prototype, or a
// fresh build (well under a millisecond, on the calling thread) that becomes the prototype.
// Null when abort is given and was raised during the build. Never on the audio thread.
AmpPtr newAmp(double rate, int factor, const std::atomic<bool>* abort);
// A complete set (both channels and a prototype) for rate and factor, built on the calling thread
// without the prototype cache's lock: what the worker would deliver, sample for sample. For an
// offline block, which has no deadline; allocates, and throws when memory runs out.
Plugin::AmpSet* buildSet(double rate, int factor);
// Amplifiers newAmp has built rather than copied since the module was loaded (for tests and
// diagnostics: a second instance at a known rate and factor must not add to it).
long ampBuildCount();

// The amplifier setting the current parameter values ask for (knob positions, foot switches,
// taper); the setting the audio glides toward and the plot's current curve.
q3::Setting settingOf(const Plugin& p);

// The editor's response curves, 120 values in dB each (main thread). Both come back empty while
// no circuit core exists for the current rate; a background job then builds one.
void curves(Plugin* p, std::vector<double>& cur, std::vector<double>& ref);
// Starts the plot job for rate unless one is running (main thread).
void startPlotJob(Plugin* p, double rate);
// Plot jobs started since the module was loaded (for tests and diagnostics).
long plotJobCount();

// The host's extension id as T; null when the host offers none.
template <class T>
const T* hostExt(const Plugin* p, const char* id) {
  return p->host && p->host->get_extension ? static_cast<const T*>(p->host->get_extension(p->host, id)) : nullptr;
}
// Asks the host once for on_main_thread until it has run (any thread). The host may never call
// back; the main-thread entries it does make (flush, state load, activation, the timer) run the
// same work, so nothing waits on the callback alone.
void ask_main(Plugin* p);
// True on the host's main thread: the host's own answer where it offers "clap.thread-check", else
// whether this is the thread that created the instance.
bool onMainThread(const Plugin* p);
// Main thread: holds the host timer while the instance is active or has an editor (one timer at
// most, shared by both), and gives it back when neither is left. dropTimer gives it back always.
void syncTimer(Plugin* p);
void dropTimer(Plugin* p);
// Writes zeros into every channel of every output port (audio thread).
void zeroOut(const clap_process_t* process);
// CLAP process callback (audio thread).
clap_process_status pl_process(const clap_plugin_t* plugin, const clap_process_t* process);
// CLAP on_main_thread callback (main thread).
void pl_main(const clap_plugin_t* plugin);

// The automatic input reference of one block, in two halves (audio thread). normaliseInput reads
// inPeak, scales the first n samples of the work buffers by the held peak, raising it with every
// louder sample, and returns the value it read; `peak` receives the raised one. commitPeak stores
// that peak only while inPeak still holds the value read: whatever the main thread stored in
// between (a state load, the editor's reset) is newer than the block and stays.
double normaliseInput(Plugin* p, bool stereo, int n, double& peak);
void commitPeak(Plugin* p, double seen, double peak);
// Whether two channels' outputs count as the same, so that channel 2 can go back to being a copy:
// every one of the n samples within 1e-7 (audio thread).
bool channelsConverged(const float* l, const float* r, int n);

// Applies one input event list to param (audio thread, or main thread while inactive).
void apply_events(Plugin* p, const clap_input_events_t* in);
// Moves the editor queue's records into the host's output events, oldest first, up to the first
// one the host refuses; a null list discards them. Never waits for the queue's lock.
void emit_gui(Plugin* p, const clap_output_events_t* out);

extern const clap_plugin_descriptor_t DESC;
extern const clap_plugin_factory_t FACTORY;
extern const clap_plugin_params_t EXT_PARAMS;
extern const clap_plugin_audio_ports_t EXT_PORTS;
extern const clap_plugin_configurable_audio_ports_t EXT_CAP;
extern const clap_plugin_state_t EXT_STATE;
extern const clap_plugin_latency_t EXT_LATENCY;
extern const clap_plugin_timer_support_t EXT_TIMER;
extern const clap_plugin_gui_t EXT_GUI;
extern const clap_plugin_render_t EXT_RENDER;
extern const clap_plugin_preset_load_t EXT_PRESET_LOAD;
extern const clap_plugin_remote_controls_t EXT_REMOTE_CONTROLS;
extern const clap_preset_discovery_factory_t PRESET_FACTORY;

// The factory presets live in the folder "corvane-q500iii-presets" beside the module file; the
// module's path comes in clap_entry.init (main thread, before any factory call). The user's own
// presets live in userPresetFolder(), which discovery and preset load read as well.
void setPresetFolder(const char* modulePath);
// $XDG_DATA_HOME/corvane-q500iii/presets, else ~/.local/share/corvane-q500iii/presets; empty when
// neither names an absolute folder.
std::string userPresetFolder();

// Tears the editor down for good: unregisters the timer, destroys the window and the record,
// closes the display (main thread, instance destruction).
void closeEditor(Plugin* p);
