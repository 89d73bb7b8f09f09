// The pages of remote controls a host binds a hardware controller's eight knobs to, read through the
// test host as a DAW reads them, and checked by the parameters' names rather than by their ids.
#include <cstring>
#include <iterator>
#include <set>
#include <string>

#include "tests/plugin/fixture.h"

namespace {

class RemoteControls : public PluginTest {
 protected:
  // The name the plug-in gives the parameter with this id; empty when none has it.
  std::string nameOf(clap_id id) const {
    for (uint32_t i = 0; i < params->count(plugin()); ++i) {
      clap_param_info_t info{};
      if (params->get_info(plugin(), i, &info) && info.id == id) return info.name;
    }
    return {};
  }
};

// What a controller shows for each page, in the panel's order: its section, its name and the
// parameter on each knob; nullptr for a knob left unbound.
struct PageWanted {
  const char* section;
  const char* name;
  const char* knobs[8];
};
const PageWanted kPages[] = {
    {"Amplifier",
     "Amp",
     {"Volume", "Treble", "Middle", "Bass", "Instrument level (mV peak)", "Output level (dB)", "Power amp",
      "Oversampling (distortion)"}},
    {"EQ 1",
     "EQ 1",
     {"EQ 1: Level", "EQ 1: Q", "EQ 1: Frequency", "EQ 1: Preset level", "EQ 1: On (foot switch)", nullptr,
      nullptr, nullptr}},
    {"EQ 2",
     "EQ 2",
     {"EQ 2: Level", "EQ 2: Q", "EQ 2: Frequency", "EQ 2: Preset level", "EQ 2: On (foot switch)", nullptr,
      nullptr, nullptr}},
};

TEST_F(RemoteControls, PagesFollowThePanelEightKnobsEach) {
  bool failed = false;
  const auto pages = inst->remotePages(&failed);
  EXPECT_FALSE(failed) << "a page within the count was refused";
  ASSERT_EQ(pages.size(), std::size(kPages));
  std::set<clap_id> pageIds;
  for (size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE("page " + std::to_string(i));
    const clap_remote_controls_page_t& page = pages[i];
    const PageWanted& want = kPages[i];
    ASSERT_LT(strnlen(page.section_name, sizeof page.section_name), sizeof page.section_name);
    ASSERT_LT(strnlen(page.page_name, sizeof page.page_name), sizeof page.page_name);
    EXPECT_STREQ(page.section_name, want.section);
    EXPECT_STREQ(page.page_name, want.name);
    EXPECT_FALSE(page.is_for_preset) << "the pages belong to the device, whatever preset is loaded";
    pageIds.insert(page.page_id);
    for (int k = 0; k < CLAP_REMOTE_CONTROLS_COUNT; ++k) {
      SCOPED_TRACE("knob " + std::to_string(k + 1));
      if (!want.knobs[k]) {
        EXPECT_EQ(page.param_ids[k], CLAP_INVALID_ID);
      } else {
        EXPECT_EQ(nameOf(page.param_ids[k]), want.knobs[k]) << "id " << page.param_ids[k];
      }
    }
  }
  EXPECT_EQ(pageIds.size(), pages.size()) << "each page has an id of its own";
}

TEST_F(RemoteControls, BothIdsAnswerAndAPageBeyondTheCountIsRefused) {
  const auto* rc = inst->ext<clap_plugin_remote_controls_t>(CLAP_EXT_REMOTE_CONTROLS);
  const auto* draft = inst->ext<clap_plugin_remote_controls_t>(CLAP_EXT_REMOTE_CONTROLS_COMPAT);
  ASSERT_NE(rc, nullptr);
  EXPECT_EQ(draft, rc) << "hosts that ask by the draft's id get the same pages";
  const uint32_t n = rc->count(plugin());
  ASSERT_EQ(n, std::size(kPages));
  struct Case {
    const char* what;
    uint32_t index;
    bool given;
  };
  const Case cases[] = {
      {"the first page", 0, true},
      {"the last page", n - 1, true},
      {"one past the last", n, false},
      {"the largest index", UINT32_MAX, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clap_remote_controls_page_t page;
    std::memset(&page, 0x5a, sizeof page);
    EXPECT_EQ(rc->get(plugin(), c.index, &page), c.given);
  }
  EXPECT_FALSE(rc->get(plugin(), 0, nullptr)) << "no page to fill";
}

}  // namespace
