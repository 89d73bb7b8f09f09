// Host timer and reported latency.
#include <mutex>

#include "plugin/q3plugin.h"

namespace {

// The latency reported to the host, in samples: the same at every rate and oversampling factor.
constexpr uint32_t LATENCY_SAMPLES = 31;

uint32_t g_latency(const clap_plugin_t*) { return LATENCY_SAMPLES; }

// One editor tick. Never waits for the editor lock: a tick that finds it taken is skipped.
void on_timer(const clap_plugin_t* plugin, clap_id) {
  Plugin* p = self(plugin);
  if (!p) return;
  std::unique_lock<std::recursive_mutex> lock(p->guiM, std::try_to_lock);
  if (!lock.owns_lock() || !p->gui) return;
}

}  // namespace

const clap_plugin_latency_t EXT_LATENCY = {
    .get = g_latency,
};

const clap_plugin_timer_support_t EXT_TIMER = {
    .on_timer = on_timer,
};
