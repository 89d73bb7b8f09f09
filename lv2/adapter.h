// The LV2 adapter: one LV2 instance hosts one instance of the plug-in's own CLAP implementation and
// plays its CLAP host. Control ports become parameter events, the audio ports the process buffers,
// LV2 state the CLAP state text; the main thread the plug-in expects is played by whichever thread
// holds the adapter's main lock (the host's instantiation thread, the UI thread, or the adapter's
// own service thread, which answers the plug-in's request_callback).
//
// The UI (ui.cpp) reaches the instance through the host's instance-access feature and drives the
// plug-in's editor through the same CLAP calls a CLAP host makes.
#pragma once

#include <semaphore.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "clap/clap_abi.h"
#include "lv2/layout.h"

namespace q3lv2 {

// One editor edit on its way from the audio thread (the plug-in's output events) to the UI thread,
// which hands it to the host as a port write or a touch.
struct Edit {
  uint32_t port = 0;
  float value = 0.0f;
  uint16_t type = 0;  // CLAP_EVENT_PARAM_VALUE, _GESTURE_BEGIN or _GESTURE_END
};

// Single producer (the audio thread), single consumer (the UI thread), fixed capacity: no
// allocation, no lock. A full ring refuses, and the plug-in keeps the edit for its next block.
class EditRing {
 public:
  bool push(const Edit& e) {
    const uint32_t h = head_.load(std::memory_order_relaxed);
    if (h - tail_.load(std::memory_order_acquire) >= SIZE) return false;
    slot_[h % SIZE] = e;
    head_.store(h + 1, std::memory_order_release);
    return true;
  }
  bool pop(Edit& e) {
    const uint32_t t = tail_.load(std::memory_order_relaxed);
    if (t == head_.load(std::memory_order_acquire)) return false;
    e = slot_[t % SIZE];
    tail_.store(t + 1, std::memory_order_release);
    return true;
  }

 private:
  static constexpr uint32_t SIZE = 256;
  std::array<Edit, SIZE> slot_{};
  std::atomic<uint32_t> head_{0};
  std::atomic<uint32_t> tail_{0};
};

struct Instance {
  static constexpr uint64_t MAGIC = 0x71336c7632616470ull;  // checks a handle the UI is given
  uint64_t magic = MAGIC;
  int channels = 2;  // 1 for the mono plug-in, 2 for the stereo one
  double rate = 48000.0;
  uint32_t maxBlock = 4096;  // frames per process call of the plug-in; longer runs are split

  // The plug-in and the CLAP host this instance plays for it.
  clap_host_t host{};
  const clap_plugin_t* plugin = nullptr;
  const clap_plugin_params_t* params = nullptr;
  const clap_plugin_state_t* state = nullptr;
  const clap_plugin_latency_t* latency = nullptr;
  const clap_plugin_gui_t* gui = nullptr;
  const clap_plugin_timer_support_t* timer = nullptr;
  clap_id timerId = CLAP_INVALID_ID;  // the timer the plug-in holds, ticked by the UI's idle call
  uint32_t stateKey = 0;              // URID of URI_STATE
  uint32_t atomString = 0;            // URID of atom:String

  // Ports, as the host connected them (any may be null).
  const float* control[N_PARAMS] = {};
  float* latencyOut = nullptr;
  const float* audioIn[2] = {};
  float* audioOut[2] = {};
  const float* freeWheeling = nullptr;

  // Audio thread.
  float lastPort[N_PARAMS] = {};  // control value last handed to the plug-in, per port
  bool portSeen[N_PARAMS] = {};   // lastPort holds a value
  bool active = false;            // the plug-in's activation succeeded (else run() is silent)
  bool started = false;           // start_processing called since activation
  bool offline = false;           // the render mode last given to the plug-in is offline
  std::vector<float> silence;     // maxBlock zeros for an input the host left unconnected
  std::vector<float> discard[2];  // maxBlock frames for an output the host left unconnected
  EditRing edits;                 // the editor's edits, audio thread to UI thread

  // The main thread, played under mainM.
  std::mutex mainM;
  bool editorOpen = false;        // a UI shows the plug-in's one editor (under mainM)
  std::thread service;            // answers request_callback
  sem_t wake{};                   // posted by request_callback (any thread, never blocks)
  std::atomic<bool> quit{false};  // the service thread ends
};

// Holds the instance's main lock and makes the calling thread the plug-in's main thread meanwhile.
class MainScope {
 public:
  explicit MainScope(Instance& inst);
  ~MainScope();
  MainScope(const MainScope&) = delete;
  MainScope& operator=(const MainScope&) = delete;

 private:
  Instance& inst_;
  Instance* outer_;
};

// The instance behind an LV2 handle the UI was given; null for anything else.
Instance* fromHandle(void* handle);

// Main thread (under MainScope). While the plug-in is inactive no run() takes the editor's edits
// out of it, yet hosts keep the editor of a deactivated plug-in open (a bypass, a disabled insert):
// then its flush hands them to the edit ring, for the UI's idle call to write to the host's ports.
// Does nothing while the plug-in is active.
void flushWhileInactive(Instance& inst);

}  // namespace q3lv2
