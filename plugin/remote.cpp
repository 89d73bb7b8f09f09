// Remote controls ("clap.remote-controls/2"): the pages a host binds a hardware controller's eight
// knobs to, in the panel's order: the amplifier's own controls, then each parametric EQ. The pages
// are fixed, so the host is never told they changed. Main thread.
#include <cstdio>

#include "plugin/q3plugin.h"

namespace {

constexpr clap_id UNBOUND = CLAP_INVALID_ID;

struct Page {
  const char* section;  // the panel's section
  const char* name;     // short: a controller's display has a few characters per page
  clap_id ids[CLAP_REMOTE_CONTROLS_COUNT];
};

// Parameter ids as plugin/params.cpp numbers them. The amplifier's page runs left to right over the
// panel's knobs, then the levels in and out, then the two switches that change the sound most.
const Page PAGES[] = {
    {"Amplifier", "Amp", {0 /* Volume */, 1 /* Treble */, 2 /* Middle */, 3 /* Bass */,
                          15 /* Instrument level */, 17 /* Output level */, 14 /* Power amp */,
                          16 /* Oversampling */}},
    {"EQ 1", "EQ 1", {4 /* Level */, 5 /* Q */, 6 /* Frequency */, 7 /* Preset level */, 8 /* On */,
                      UNBOUND, UNBOUND, UNBOUND}},
    {"EQ 2", "EQ 2", {9 /* Level */, 10 /* Q */, 11 /* Frequency */, 12 /* Preset level */, 13 /* On */,
                      UNBOUND, UNBOUND, UNBOUND}},
};
constexpr uint32_t N_PAGES = sizeof PAGES / sizeof PAGES[0];

uint32_t rc_count(const clap_plugin_t* plugin) { return self(plugin) ? N_PAGES : 0; }

bool rc_get(const clap_plugin_t* plugin, uint32_t index, clap_remote_controls_page_t* page) {
  if (!self(plugin) || !page || index >= N_PAGES) return false;
  const Page& from = PAGES[index];
  *page = clap_remote_controls_page_t{};
  std::snprintf(page->section_name, sizeof page->section_name, "%s", from.section);
  std::snprintf(page->page_name, sizeof page->page_name, "%s", from.name);
  page->page_id = index;
  for (int k = 0; k < CLAP_REMOTE_CONTROLS_COUNT; ++k) page->param_ids[k] = from.ids[k];
  page->is_for_preset = false;
  return true;
}

}  // namespace

const clap_plugin_remote_controls_t EXT_REMOTE_CONTROLS = {
    .count = rc_count,
    .get = rc_get,
};
