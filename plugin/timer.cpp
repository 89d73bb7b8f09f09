// Host timer and reported latency. One host timer (33 ms) is held while the instance is active or
// has an editor. Each tick runs the main thread's pending work (the host may never answer
// request_callback), and while the editor exists hands the audio thread's figures to it - held
// input peak, load, meters, running and oversampling state -, commits the status line and lets the
// editor pump its window events.
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>

#include "gui/kfx.h"
#include "gui/panel.h"
#include "plugin/q3plugin.h"

namespace {

constexpr uint32_t TIMER_PERIOD_MS = 33;
// The latency reported to the host, in samples: the same at every rate and oversampling factor.
constexpr uint32_t LATENCY_SAMPLES = 31;
// The load figure is refreshed on every 15th tick (about 0.5 s); anything else shows at once.
constexpr int STATUS_REFRESH_TICKS = 15;
// The meters hold their peak and fall by 15 % a tick.
constexpr double METER_DECAY = 0.85;
constexpr const char* SEP = " \u00b7 ";

uint32_t g_latency(const clap_plugin_t*) { return LATENCY_SAMPLES; }

// What runs: the load, the running amplifier's factor and the rate. While inactive no amplifier
// exists, so the line says so and names the factor that activation will build.
std::string statusNow(const Plugin& p) {
  char text[160];
  if (!p.active.load()) {
    std::snprintf(text, sizeof text, "not running \u00b7 %dx oversampling chosen", requestedFactor(p));
    return text;
  }
  std::snprintf(text, sizeof text, "CPU %.0f %% of one core \u00b7 %dx oversampling \u00b7 %.0f Hz%s",
                p.cpuLoad.load() * 100.0, p.curFactor.load(), p.sampleRate,
                p.idle.load() ? " \u00b7 idle (silent input)" : "");
  return text;
}

const clap_host_timer_support_t* hostTimers(const Plugin* p) {
  const auto* t = hostExt<clap_host_timer_support_t>(p, CLAP_EXT_TIMER_SUPPORT);
  return t && t->register_timer && t->unregister_timer ? t : nullptr;
}

// One tick: the main thread's pending work, then the editor's. The editor part never waits for
// the editor lock: a tick that finds it taken skips it.
void on_timer(const clap_plugin_t* plugin, clap_id) {
  Plugin* p = self(plugin);
  if (!p) return;
  pl_main(plugin);
  if (!p->gui) return;
  std::unique_lock<std::recursive_mutex> lock(p->guiM, std::try_to_lock);
  if (!lock.owns_lock() || !p->gui) return;
  kfx::Guard guard(p->display.get());
  q3gui::Gui& g = *p->gui;

  const double peak = p->inPeak.load();
  g.inputPeakDbfs = peak > 0.0 ? 20.0 * std::log10(peak) : -999.0;
  if (p->plotFresh.exchange(false)) {
    // The editor asks for curves only while drawing, and draws only when its signature changes;
    // a plot engine that arrives while nothing else moves must still bring its curves, so this
    // tick redraws.
    g.plotKey.clear();
    g.lastSignature.clear();
  }

  const std::string text = statusNow(*p);
  const size_t sep = text.find(SEP);
  const std::string tail = sep == std::string::npos ? std::string() : text.substr(sep);
  if (++p->statusTicks >= STATUS_REFRESH_TICKS || tail != p->statusTail || p->status.empty()) {
    p->statusTicks = 0;
    p->statusTail = tail;
    p->status = text;
  }

  g.metersLive = p->active.load() && !p->idle.load();
  g.running4x = p->curFactor.load() > 3 ? 1 : 0;
  for (int k = 0; k < 5; ++k) g.stageLevel[k] = std::fmax(METER_DECAY * g.stageLevel[k], p->meter[k].load());
  g.pump();
}

}  // namespace

void syncTimer(Plugin* p) {
  const bool wanted = p->active.load() || p->gui;
  if (wanted == (p->timerId != CLAP_INVALID_ID)) return;
  if (!wanted) {
    dropTimer(p);
  } else if (const auto* timers = hostTimers(p)) {
    if (!timers->register_timer(p->host, TIMER_PERIOD_MS, &p->timerId)) p->timerId = CLAP_INVALID_ID;
  }
}

void dropTimer(Plugin* p) {
  if (p->timerId == CLAP_INVALID_ID) return;
  if (const auto* timers = hostTimers(p)) timers->unregister_timer(p->host, p->timerId);
  p->timerId = CLAP_INVALID_ID;
}

const clap_plugin_latency_t EXT_LATENCY = {
    .get = g_latency,
};

const clap_plugin_timer_support_t EXT_TIMER = {
    .on_timer = on_timer,
};
