// The module's face: entry, factory, descriptor and extension lookup, as a host walks them.
#include <cstring>
#include <string>
#include <vector>

#include "tests/plugin/fixture.h"

namespace {

// The one id create_plugin may accept, and the descriptor has to report the same text. The near
// misses in CreatesOnlyTheExactPluginId are spelled out by hand, so a change here has to be
// carried over to them.
const char* const PLUGIN_ID = "de.kestrafon.corvane-q500iii";

// Adds nothing to the fixture but a group name for the tests that need a live instance; the Entry
// and Factory tests work on the module alone.
class Extensions : public PluginTest {};

TEST(Entry, SpeaksClap1_2_10AndOffersThePluginAndPresetDiscoveryFactories) {
  const clap_plugin_entry_t* e = builtModule().entry();
  // Literal numbers rather than the CLAP header's version macros: a build against other headers
  // that moves the entry's version fails here.
  EXPECT_EQ(e->clap_version.major, 1u);
  EXPECT_EQ(e->clap_version.minor, 2u);
  EXPECT_EQ(e->clap_version.revision, 10u);
  EXPECT_NE(e->get_factory(CLAP_PLUGIN_FACTORY_ID), nullptr);
  // The preset discovery factory answers to its id and to the draft's, with the same table.
  const void* presets = e->get_factory("clap.preset-discovery-factory/2");
  // Needed before the comparison below, which two null answers would also satisfy.
  EXPECT_NE(presets, nullptr);
  EXPECT_EQ(e->get_factory("clap.preset-discovery-factory/draft-2"), presets);
  // Lookup is by the whole string. The draft spelling begins with the complete plugin factory id,
  // so a prefix compare would accept it, and the upper-case one catches a compare that ignores
  // case.
  for (const char* id : {"clap.preset-discovery-factory/1", "clap.preset-discovery-factory", "clap.plugin-invalidation-factory/1",
                         "clap.plugin-factory.draft", "", "CLAP.PLUGIN-FACTORY"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(e->get_factory(id), nullptr);
  }
  EXPECT_EQ(e->get_factory(nullptr), nullptr);
}

TEST(Factory, HasOneDescriptorWithItsExactTexts) {
  const clap_plugin_factory_t* f = builtModule().factory();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->get_plugin_count(f), 1u);
  // Index 1 is the first past the end. UINT32_MAX would turn into -1 in a signed index and slip
  // through a check of the upper bound alone.
  EXPECT_EQ(f->get_plugin_descriptor(f, 1), nullptr);
  EXPECT_EQ(f->get_plugin_descriptor(f, UINT32_MAX), nullptr);

  const clap_plugin_descriptor_t* d = f->get_plugin_descriptor(f, 0);
  ASSERT_NE(d, nullptr);
  // The descriptor carries its own, older version than the entry.
  EXPECT_EQ(d->clap_version.major, 1u);
  EXPECT_EQ(d->clap_version.minor, 2u);
  EXPECT_EQ(d->clap_version.revision, 2u);
  EXPECT_STREQ(d->id, PLUGIN_ID);
  EXPECT_STREQ(d->name, "Corvane Q500-III Bass Amp");
  EXPECT_STREQ(d->vendor, "kestrafon");
  // Empty strings, never null: hosts print them without checking.
  ASSERT_NE(d->url, nullptr);
  ASSERT_NE(d->manual_url, nullptr);
  ASSERT_NE(d->support_url, nullptr);
  EXPECT_STREQ(d->url, "");
  EXPECT_STREQ(d->manual_url, "");
  EXPECT_STREQ(d->support_url, "");
  EXPECT_STREQ(d->version, "1.12");
  EXPECT_STREQ(d->description,
               "Solid-state bass amp after the 1984 service manual (Q500-112III/115III): input stage, active "
               "treble/middle/bass, two fully parametric EQs with preset level, 100 W power amp; no speaker, "
               "crossover or DI output");
  // The list has no count: a null pointer ends it, and the walk relies on that. Comparing whole
  // vectors fixes the order and the number of entries too.
  std::vector<std::string> features;
  for (const char* const* p = d->features; *p; ++p) features.emplace_back(*p);
  EXPECT_EQ(features, (std::vector<std::string>{"audio-effect", "distortion", "stereo"}));
}

TEST(Factory, CreatesOnlyTheExactPluginId) {
  const clap_plugin_factory_t* f = builtModule().factory();
  testhost::Host host;
  // Each id differs from the real one in one way: empty, one letter short, a trailing blank, one
  // letter long, upper case, cut off after the vendor part. A compare limited to the shorter
  // length would let some of them through.
  for (const char* id : {"", "de.kestrafon.corvane-q500ii", "de.kestrafon.corvane-q500iii ",
                         "de.kestrafon.corvane-q500iiii", "DE.KESTRAFON.CORVANE-Q500III", "de.kestrafon"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(f->create_plugin(f, host.clap(), id), nullptr);
  }
  EXPECT_EQ(f->create_plugin(f, host.clap(), nullptr), nullptr);

  // Made straight from the factory, so init and destroy are up to this test. The host is declared
  // first and therefore outlives the instance.
  const clap_plugin_t* p = f->create_plugin(f, host.clap(), PLUGIN_ID);
  ASSERT_NE(p, nullptr);
  // The same pointer, not just equal texts: the instance refers to the factory's own descriptor.
  EXPECT_EQ(p->desc, f->get_plugin_descriptor(f, 0));
  EXPECT_NE(p->plugin_data, nullptr);
  EXPECT_TRUE(p->init(p));
  p->destroy(p);
}

TEST_F(Extensions, AnswersEachExtensionItOffers) {
  // Asked for as void because only the address matters: both ids must lead to one table.
  const void* capTable = inst->ext<void>(CLAP_EXT_CONFIGURABLE_AUDIO_PORTS);
  EXPECT_NE(capTable, nullptr);
  EXPECT_EQ(inst->ext<void>(CLAP_EXT_CONFIGURABLE_AUDIO_PORTS_COMPAT), capTable);

  const void* presetTable = inst->ext<void>("clap.preset-load/2");
  EXPECT_NE(presetTable, nullptr);
  EXPECT_EQ(inst->ext<void>("clap.preset-load.draft/2"), presetTable);

  for (const char* id : {CLAP_EXT_PARAMS, CLAP_EXT_AUDIO_PORTS, CLAP_EXT_STATE, CLAP_EXT_LATENCY,
                         CLAP_EXT_TIMER_SUPPORT, CLAP_EXT_RENDER}) {
    SCOPED_TRACE(id);
    EXPECT_NE(inst->ext<void>(id), nullptr);
  }
  // Misspelled or wrongly versioned ids, mixed with real CLAP extensions the plugin does not
  // offer; a host takes null as "not supported".
  for (const char* id : {"", "clap.params.draft/0", "clap.note-ports", "clap.render/2", "clap.PARAMS",
                         "clap.preset-load", "clap.preset-load/1",
                         "clap.configurable-audio-ports", "clap.state-context/2", "clap.audio-ports-config",
                         "clap.latency "}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(inst->ext<void>(id), nullptr);
  }
  EXPECT_EQ(plugin()->get_extension(plugin(), nullptr), nullptr);
}

// The extension tables are complete: a host calls any slot without checking it for null.
TEST_F(Extensions, ExtensionTablesHaveEverySlot) {
  EXPECT_TRUE(params->count && params->get_info && params->get_value && params->value_to_text &&
              params->text_to_value && params->flush);
  EXPECT_TRUE(ports->count && ports->get);
  EXPECT_TRUE(cap->can_apply_configuration && cap->apply_configuration);
  EXPECT_TRUE(state->save && state->load);
  const auto* latency = inst->ext<clap_plugin_latency_t>(CLAP_EXT_LATENCY);
  const auto* timer = inst->ext<clap_plugin_timer_support_t>(CLAP_EXT_TIMER_SUPPORT);
  // Stops the test here, since the next line reads through both pointers.
  ASSERT_TRUE(latency && timer);
  EXPECT_TRUE(latency->get && timer->on_timer);
  const clap_plugin_t* p = plugin();
  EXPECT_TRUE(p->init && p->destroy && p->activate && p->deactivate && p->start_processing &&
              p->stop_processing && p->reset && p->process && p->get_extension && p->on_main_thread);
}

TEST_F(Extensions, ReportsALatencyOf31AtEveryRateAndFactor) {
  const auto* latency = inst->ext<clap_plugin_latency_t>(CLAP_EXT_LATENCY);
  ASSERT_NE(latency, nullptr);
  // Asked before any activation: the figure must already be there.
  EXPECT_EQ(latency->get(plugin()), 31u);
  for (double rate : {44100.0, 48000.0, 96000.0}) {
    for (double oversampling : {0.0, 1.0}) {
      SCOPED_TRACE(testing::Message() << rate << " Hz, choice " << oversampling);
      // Set while inactive, so that activate starts with the choice in place; the deactivate at
      // the end of each pass keeps this true for the next.
      setValue(16, oversampling);
      ASSERT_TRUE(plugin()->activate(plugin(), rate, 1, 512));
      // The delay is a count of samples, not a time: 31 samples last about 0.70 ms at 44100 Hz but
      // 0.32 ms at 96000 Hz.
      EXPECT_EQ(latency->get(plugin()), 31u);
      plugin()->deactivate(plugin());
    }
  }
}

}  // namespace
