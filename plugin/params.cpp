// Parameters: the table PD, the "clap.params" extension, incoming events and the editor queue.
#include "plugin/params.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "model/parts.h"
#include "plugin/q3plugin.h"

const char* const N_ONOFF[2] = {"Off", "On"};
const char* const N_PWR[2] = {"Linear (no clipping)", "On (clipping at 100 W into 8 ohm)"};
const char* const N_OS[2] = {"2x", "4x"};
const char* const N_TAP[3] = {"Log 15 % (original)", "Log 10 %", "Linear"};
namespace kfin {
const char* const N_REF[2] = {"Peak of your playing (auto)", "0 dBFS (fixed, before this version)"};
}  // namespace kfin

const PDef PD[20] = {
    {"Volume", 0, 10, 5, nullptr, 0},
    {"Treble", -5, 5, 0, nullptr, 0},
    {"Middle", -5, 5, 0, nullptr, 0},
    {"Bass", -5, 5, 0, nullptr, 0},
    {"EQ 1: Level", -5, 5, 0, nullptr, 0},
    {"EQ 1: Q", 0, 10, 5, nullptr, 0},
    {"EQ 1: Frequency", 0, 10, 5, nullptr, 0},
    {"EQ 1: Preset level", -5, 5, 0, nullptr, 0},
    {"EQ 1: On (foot switch)", 0, 1, 1, N_ONOFF, 2},
    {"EQ 2: Level", -5, 5, 0, nullptr, 0},
    {"EQ 2: Q", 0, 10, 5, nullptr, 0},
    {"EQ 2: Frequency", 0, 10, 5, nullptr, 0},
    {"EQ 2: Preset level", -5, 5, 0, nullptr, 0},
    {"EQ 2: On (foot switch)", 0, 1, 1, N_ONOFF, 2},
    {"Power amp", 0, 1, 1, N_PWR, 2},
    {"Instrument level (mV peak)", 1, 5000, 100, nullptr, 0},
    {"Oversampling (distortion)", 0, 1, 0, N_OS, 2},
    {"Output level (dB)", -36, 24, 0, nullptr, 0},
    {"Pot taper (A pots)", 0, 2, 0, N_TAP, 3},
    {"Input reference", 0, 1, 0, kfin::N_REF, 2},
};

namespace {

constexpr clap_id ID_EQ1_FREQ = 6;
constexpr clap_id ID_EQ2_FREQ = 11;
constexpr clap_id ID_INSTRUMENT = 15;
constexpr clap_id ID_OUTPUT = 17;
constexpr double MAX_DIAL_HZ = 2340.0;  // the highest frequency the EQ circuit reaches

}  // namespace

double clampParam(const PDef& d, double v) {
  v = v < d.max ? v : d.max;
  return v > d.min ? v : d.min;
}

// ---- events ---------------------------------------------------------------------------------------

// Audio thread: no allocation, no lock, no virtual call.
void apply_events(Plugin* p, const clap_input_events_t* in) {
  if (!in || !in->size || !in->get) return;
  const uint32_t n = in->size(in);
  for (uint32_t i = 0; i < n; ++i) {
    const clap_event_header_t* h = in->get(in, i);
    if (!h || h->space_id != CLAP_CORE_EVENT_SPACE_ID || h->type != CLAP_EVENT_PARAM_VALUE) continue;
    // A header that claims less than a whole value event cannot be read as one.
    if (h->size < sizeof(clap_event_param_value_t)) continue;
    const auto* e = reinterpret_cast<const clap_event_param_value_t*>(h);
    if (e->param_id >= N_PARAMS) continue;
    p->param[e->param_id].store(clampParam(PD[e->param_id], e->value));
    p->paramsDirty.store(true);
  }
}

// Audio thread (or main): never waits for guiEvM. When the editor holds it, the records wait for
// the next block or flush; so do those after the first one the host refuses (a bounded output
// list), in order, since a record leaves the queue only once the host has taken it. No allocation
// and no free (the queue is a fixed ring).
void emit_gui(Plugin* p, const clap_output_events_t* out) {
  std::unique_lock<std::mutex> lock(p->guiEvM, std::try_to_lock);
  if (!lock.owns_lock() || p->guiEv.empty()) return;
  if (!out || !out->try_push) {
    p->guiEv.clear();
    return;
  }
  Plugin::GuiEv ev;
  while (!p->guiEv.empty()) {
    const Plugin::GuiEv& next = p->guiEv.front();
    bool taken;
    if (next.what == q3edit::VALUE) {
      clap_event_param_value_t e{};
      e.header = {sizeof e, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};
      e.param_id = static_cast<clap_id>(next.id);
      e.cookie = nullptr;
      e.note_id = -1;
      e.port_index = -1;
      e.channel = -1;
      e.key = -1;
      e.value = next.value;
      taken = out->try_push(out, &e.header);
    } else {
      clap_event_param_gesture_t e{};
      const uint16_t type = next.what == q3edit::BEGIN ? CLAP_EVENT_PARAM_GESTURE_BEGIN : CLAP_EVENT_PARAM_GESTURE_END;
      e.header = {sizeof e, 0, CLAP_CORE_EVENT_SPACE_ID, type, 0};
      e.param_id = static_cast<clap_id>(next.id);
      taken = out->try_push(out, &e.header);
    }
    if (!taken) return;
    p->guiEv.pop(ev);
  }
}

// ---- the extension --------------------------------------------------------------------------------

namespace {

uint32_t par_count(const clap_plugin_t*) { return N_PARAMS; }

bool par_info(const clap_plugin_t* plugin, uint32_t index, clap_param_info_t* info) {
  if (!self(plugin) || index >= N_PARAMS || !info) return false;
  const PDef& d = PD[index];
  std::memset(info, 0, sizeof *info);
  info->id = index;
  info->flags = d.labels ? CLAP_PARAM_IS_STEPPED | CLAP_PARAM_IS_AUTOMATABLE | CLAP_PARAM_IS_ENUM
                         : CLAP_PARAM_IS_AUTOMATABLE;
  info->cookie = nullptr;
  std::snprintf(info->name, sizeof info->name, "%s", d.name);
  std::snprintf(info->module, sizeof info->module, "%s", "Corvane Q500-III");
  info->min_value = d.min;
  info->max_value = d.max;
  info->default_value = d.def;
  return true;
}

bool par_value(const clap_plugin_t* plugin, clap_id id, double* out) {
  Plugin* p = self(plugin);
  if (!p || id >= N_PARAMS || !out) return false;
  *out = p->param[id].load();
  return true;
}

// Label index of a choice value: lround(value) limited to 0 .. n-1. The limits are taken before
// rounding so that values far outside (or not a number) never reach lround's undefined range.
int choiceIndex(const PDef& d, double value) {
  if (!(value > 0.0)) return 0;
  if (value >= d.nlabels - 1) return d.nlabels - 1;
  return static_cast<int>(std::lround(value));
}

bool par_v2t(const clap_plugin_t* plugin, clap_id id, double value, char* out, uint32_t capacity) {
  // Without room for at least the terminator there is no text to hand back.
  if (!self(plugin) || id >= N_PARAMS || !out || capacity == 0) return false;
  const PDef& d = PD[id];
  if (d.labels) {
    std::snprintf(out, capacity, "%s", d.labels[choiceIndex(d, value)]);
  } else if (id == ID_OUTPUT) {
    std::snprintf(out, capacity, "%+.1f dB", value);
  } else if (id == ID_INSTRUMENT) {
    // Peak millivolts as an RMS level against 0 dBu = 0.7746 V: r = (v / 1000 / sqrt 2) / 0.7746.
    const double r = value > 1e-6 ? value / 1000.0 / 1.4142135623730951 / 0.7745966692 : 9.128709292241653e-10;
    std::snprintf(out, capacity, "%.0f mV (%+.1f dBu)", value, 20.0 * std::log10(r));
  } else if (d.min < 0.0) {
    std::snprintf(out, capacity, "%+.1f", value);
  } else if (id == ID_EQ1_FREQ || id == ID_EQ2_FREQ) {
    std::snprintf(out, capacity, "%.1f (%.0f Hz)", value, std::fmin(q3::dialFreq(value / 10.0), MAX_DIAL_HZ));
  } else {
    std::snprintf(out, capacity, "%.1f", value);
  }
  return true;
}

bool par_t2v(const clap_plugin_t* plugin, clap_id id, const char* text, double* out) {
  if (!self(plugin) || id >= N_PARAMS || !text || !out) return false;
  const PDef& d = PD[id];
  for (int i = 0; i < d.nlabels; ++i) {
    if (std::strncmp(text, d.labels[i], std::strlen(d.labels[i])) == 0) {
      *out = i;
      return true;
    }
  }
  *out = std::strtod(text, nullptr);
  return true;
}

void par_flush(const clap_plugin_t* plugin, const clap_input_events_t* in, const clap_output_events_t* out) {
  Plugin* p = self(plugin);
  if (!p) return;
  apply_events(p, in);
  emit_gui(p, out);
  // On the main thread (an inactive instance, or a host that flushes there while not processing)
  // the work a changed oversampling choice needs starts here; from the audio thread it is asked for.
  if (onMainThread(p))
    pl_main(plugin);
  else if (p->active.load() && p->curFactor.load() != requestedFactor(*p))
    ask_main(p);
}

}  // namespace

const clap_plugin_params_t EXT_PARAMS = {
    .count = par_count,
    .get_info = par_info,
    .get_value = par_value,
    .value_to_text = par_v2t,
    .text_to_value = par_t2v,
    .flush = par_flush,
};
