// The LV2 edition as an LV2 host meets it, checked against the CLAP module as a CLAP host meets it:
// the description (ports, ranges, labels, presets) against the CLAP parameter table, presets and
// state against the state files and the CLAP state, the audio against the CLAP instance's audio
// sample for sample, and what a careless host hands over (no URID map, foreign or damaged state,
// unconnected ports, blocks longer than promised).
#include <gtest/gtest.h>
#include <lilv/lilv.h>
#include <lv2/instance-access/instance-access.h>
#include <lv2/ui/ui.h>
#include <lv2/units/units.h>

#include <dlfcn.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/synth.h"
#include "tests/lv2/lv2host.h"
#include "tests/plugin/audio.h"
#include "tests/plugin/fixture.h"
#include "tests/support/preset_files.h"
#include "tests/support/saved_work.h"

namespace {

namespace fs = std::filesystem;
using Audio = std::vector<std::vector<float>>;
constexpr double RATE = 48000.0;
constexpr size_t BLOCK = 256;

std::string slugOf(const std::string& file) {
  std::string stem = fs::path(file).stem().string();
  return stem.substr(stem.find('-') + 1);
}

std::string presetUri(const presetfiles::PresetFile& f) { return q3lv2::URI_PRESET_PREFIX + slugOf(f.file); }

// The first seconds of the demo's bass line, on every channel; channel 2 a little quieter, so that a
// stereo plug-in runs two different channels.
Audio bass(int channels, double seconds) {
  std::vector<float> line = q3amp::bassLine(RATE);
  line.resize(size_t(seconds * RATE));
  Audio a(size_t(channels), line);
  if (channels == 2)
    for (float& x : a[1]) x *= 0.7f;
  return a;
}

// The values a saved state text gives, by id.
std::map<int, double> valuesOf(const std::string& text) { return presetfiles::keyedNumbers(text); }

// A CLAP instance of the built module, activated offline (no wall clock in the way).
struct Clap {
  testhost::Host host;
  std::unique_ptr<testhost::Instance> inst;
  const clap_plugin_state_t* state = nullptr;
  const clap_plugin_params_t* params = nullptr;

  Clap() {
    inst = testhost::Instance::create(builtModule(), host);
    state = inst->ext<clap_plugin_state_t>(CLAP_EXT_STATE);
    params = inst->ext<clap_plugin_params_t>(CLAP_EXT_PARAMS);
    inst->setRenderMode(CLAP_RENDER_OFFLINE);
  }
  const clap_plugin_t* pl() const { return inst->plugin(); }
  bool load(const std::string& text) {
    testhost::IStream in(text);
    return state->load(pl(), in.stream());
  }
  std::string saved() {
    testhost::OStream out;
    EXPECT_TRUE(state->save(pl(), out.stream()));
    return out.data;
  }
  void start() {
    ASSERT_TRUE(pl()->activate(pl(), RATE, 1, 4096));
    ASSERT_TRUE(pl()->start_processing(pl()));
  }
  Audio render(const Audio& in, size_t block = BLOCK) {
    std::vector<Signal> sig(in.begin(), in.end());
    const Channels out = processBlocks(pl(), sig, uint32_t(in.size()), block);
    Audio a;
    for (const auto& c : out) a.emplace_back(c.begin(), c.end());
    return a;
  }
};

double maxDiff(const Audio& a, const Audio& b) {
  double m = a.size() == b.size() ? 0.0 : INFINITY;
  for (size_t c = 0; c < std::min(a.size(), b.size()); ++c) {
    if (a[c].size() != b[c].size()) return INFINITY;
    for (size_t k = 0; k < a[c].size(); ++k) m = std::fmax(m, std::fabs(double(a[c][k]) - b[c][k]));
  }
  return m;
}

double peakOf(const Audio& a) {
  double m = 0.0;
  for (const auto& c : a)
    for (float x : c) m = std::fmax(m, std::fabs(x));
  return m;
}

// ---- the description -------------------------------------------------------------------------------

// Every control port has the range, default and labels of its CLAP parameter as a CLAP host reads
// them; choices are integers whose scale points read as the CLAP value texts: the on/off switches
// toggles, the others enumerations. A port with a declared unit leaves the unit out of its name
// (hosts print it beside the value); every other port has the CLAP parameter's name.
TEST(Lv2Bundle, PortsCarryTheClapParametersRangesDefaultsAndLabels) {
  lv2host::World& w = lv2host::World::built();
  Clap clap;
  const std::set<uint32_t> toggles = {8, 13, 14};  // EQ 1 and EQ 2 on (foot switches), power amp
  const std::map<uint32_t, std::string> namesBesideUnits = {{15, "Instrument level (peak)"}, {17, "Output level"}};
  LilvNode* toggled = lilv_new_uri(w.get(), LV2_CORE__toggled);
  LilvNode* unit = lilv_new_uri(w.get(), LV2_UNITS__unit);
  for (int channels : {1, 2}) {
    const LilvPlugin* p = w.plugin(channels == 1 ? q3lv2::URI_MONO : q3lv2::URI_STEREO);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(lilv_plugin_get_num_ports(p), q3lv2::portCount(channels));
    LilvNode* integer = lilv_new_uri(w.get(), LV2_CORE__integer);
    LilvNode* enumeration = lilv_new_uri(w.get(), LV2_CORE__enumeration);
    for (uint32_t id = 0; id < N_PARAMS; ++id) {
      SCOPED_TRACE("channels " + std::to_string(channels) + ", port " + std::to_string(id));
      clap_param_info_t info{};
      ASSERT_TRUE(clap.params->get_info(clap.pl(), id, &info));
      ASSERT_EQ(info.id, id);
      const LilvPort* port = lilv_plugin_get_port_by_index(p, id);
      LilvNode *def = nullptr, *min = nullptr, *max = nullptr;
      lilv_port_get_range(p, port, &def, &min, &max);
      ASSERT_TRUE(def && min && max);
      EXPECT_EQ(lilv_node_as_float(def), float(info.default_value));
      EXPECT_EQ(lilv_node_as_float(min), float(info.min_value));
      EXPECT_EQ(lilv_node_as_float(max), float(info.max_value));
      EXPECT_STREQ(lilv_node_as_string(lilv_port_get_symbol(p, port)), q3lv2::SYMBOL[id]);
      LilvNode* name = lilv_port_get_name(p, port);
      const bool hasUnit = namesBesideUnits.count(id) != 0;
      EXPECT_STREQ(lilv_node_as_string(name), hasUnit ? namesBesideUnits.at(id).c_str() : info.name);
      lilv_node_free(name);
      LilvNodes* units = lilv_port_get_value(p, port, unit);
      EXPECT_EQ(units != nullptr && lilv_nodes_size(units) > 0, hasUnit);
      lilv_nodes_free(units);
      lilv_node_free(def);
      lilv_node_free(min);
      lilv_node_free(max);

      const bool choice = (info.flags & CLAP_PARAM_IS_ENUM) != 0;
      const bool toggle = toggles.count(id) != 0;
      EXPECT_EQ(lilv_port_has_property(p, port, enumeration), choice && !toggle);
      EXPECT_EQ(lilv_port_has_property(p, port, toggled), toggle);
      EXPECT_EQ(lilv_port_has_property(p, port, integer), choice);
      if (toggle) {
        EXPECT_TRUE(choice && info.min_value == 0.0 && info.max_value == 1.0) << "an on/off switch";
      }
      LilvScalePoints* points = lilv_port_get_scale_points(p, port);
      std::map<int, std::string> labels;
      LILV_FOREACH (scale_points, i, points) {
        const LilvScalePoint* sp = lilv_scale_points_get(points, i);
        labels[int(lilv_node_as_float(lilv_scale_point_get_value(sp)))] = lilv_node_as_string(lilv_scale_point_get_label(sp));
      }
      lilv_scale_points_free(points);
      if (!choice) {
        EXPECT_TRUE(labels.empty());
        continue;
      }
      EXPECT_EQ(labels.size(), size_t(info.max_value - info.min_value + 1));
      for (const auto& [v, label] : labels) {
        char text[256] = {};
        ASSERT_TRUE(clap.params->value_to_text(clap.pl(), id, v, text, sizeof text));
        EXPECT_EQ(label, text) << "value " << v;
      }
    }
    lilv_node_free(integer);
    lilv_node_free(enumeration);

    // The latency port says what the CLAP latency extension says, once the plug-in has run.
    auto lv2 = lv2host::Plugin::create(channels);
    ASSERT_TRUE(lv2);
    lv2->render(bass(channels, 0.01), BLOCK);
    const auto* latency = clap.inst->ext<clap_plugin_latency_t>(CLAP_EXT_LATENCY);
    ASSERT_NE(latency, nullptr);
    EXPECT_EQ(lv2->latency, float(latency->get(clap.pl())));
    EXPECT_EQ(lv2->latency, 31.0f);
  }
  lilv_node_free(toggled);
  lilv_node_free(unit);
}

// The host's free-wheeling flag has a port of its own, designated as such (hosts find it by the
// designation), a toggle that is off unless the host sets it. It comes after every port the
// plug-ins had before it, which keep the index and symbol that saved sessions hold.
TEST(Lv2Bundle, TheFreeWheelingPortComesLastAndEveryOtherPortKeepsItsPlace) {
  lv2host::World& w = lv2host::World::built();
  LilvNode* input = lilv_new_uri(w.get(), LV2_CORE__InputPort);
  LilvNode* control = lilv_new_uri(w.get(), LV2_CORE__ControlPort);
  LilvNode* freeWheeling = lilv_new_uri(w.get(), LV2_CORE__freeWheeling);
  LilvNode* toggled = lilv_new_uri(w.get(), LV2_CORE__toggled);
  for (int channels : {1, 2}) {
    SCOPED_TRACE("channels " + std::to_string(channels));
    const LilvPlugin* p = w.plugin(channels == 1 ? q3lv2::URI_MONO : q3lv2::URI_STEREO);
    ASSERT_NE(p, nullptr);
    const LilvPort* port = lilv_plugin_get_port_by_designation(p, input, freeWheeling);
    ASSERT_NE(port, nullptr) << "no input port designated lv2:freeWheeling";
    EXPECT_EQ(lilv_port_get_index(p, port), q3lv2::portCount(channels) - 1);
    EXPECT_EQ(lilv_port_get_index(p, port), 21u + 2u * uint32_t(channels));
    EXPECT_STREQ(lilv_node_as_string(lilv_port_get_symbol(p, port)), "freewheeling");
    EXPECT_TRUE(lilv_port_is_a(p, port, control));
    EXPECT_TRUE(lilv_port_has_property(p, port, toggled));
    LilvNode *def = nullptr, *min = nullptr, *max = nullptr;
    lilv_port_get_range(p, port, &def, &min, &max);
    ASSERT_TRUE(def && min && max);
    EXPECT_EQ(lilv_node_as_float(def), 0.0f);
    EXPECT_EQ(lilv_node_as_float(min), 0.0f);
    EXPECT_EQ(lilv_node_as_float(max), 1.0f);
    lilv_node_free(def);
    lilv_node_free(min);
    lilv_node_free(max);

    std::vector<std::string> before(q3lv2::SYMBOL, q3lv2::SYMBOL + N_PARAMS);
    before.push_back("latency");
    const std::vector<std::string> audio = channels == 1 ? std::vector<std::string>{"in", "out"}
                                                         : std::vector<std::string>{"in_l", "in_r", "out_l", "out_r"};
    before.insert(before.end(), audio.begin(), audio.end());
    ASSERT_EQ(before.size(), q3lv2::portCount(channels) - 1);
    for (uint32_t i = 0; i < before.size(); ++i)
      EXPECT_STREQ(lilv_node_as_string(lilv_port_get_symbol(p, lilv_plugin_get_port_by_index(p, i))), before[i].c_str())
          << "port " << i;
  }
  for (LilvNode* n : {input, control, freeWheeling, toggled}) lilv_node_free(n);
}

// The editor needs instance access and a parent window; idle calls, resizing, touches and a port
// map it takes where the host offers them. A host that calls idle without announcing
// ui:idleInterface must not find that feature required and turn the editor away.
TEST(Lv2Bundle, TheEditorRequiresOnlyInstanceAccessAndAParentWindow) {
  lv2host::World& w = lv2host::World::built();
  LilvNode* ui = lilv_new_uri(w.get(), q3lv2::URI_UI);
  lilv_world_load_resource(w.get(), ui);
  auto objects = [&](const char* predicate) {
    LilvNode* p = lilv_new_uri(w.get(), predicate);
    LilvNodes* found = lilv_world_find_nodes(w.get(), ui, p, nullptr);
    std::set<std::string> uris;
    LILV_FOREACH (nodes, i, found) uris.insert(lilv_node_as_uri(lilv_nodes_get(found, i)));
    lilv_nodes_free(found);
    lilv_node_free(p);
    return uris;
  };
  EXPECT_EQ(objects(LV2_CORE__requiredFeature), (std::set<std::string>{LV2_INSTANCE_ACCESS_URI, LV2_UI__parent}));
  EXPECT_EQ(objects(LV2_CORE__optionalFeature),
            (std::set<std::string>{LV2_UI__idleInterface, LV2_UI__resize, LV2_UI__touch, LV2_UI__portMap}));
  lilv_node_free(ui);
}

// ---- presets ---------------------------------------------------------------------------------------

class Lv2Presets : public ::testing::TestWithParam<int> {};

// Each preset, as an LV2 host loads it (lilv setting the ports), gives the parameter values of
// its file loaded through the CLAP state, and the same output sample for sample.
TEST_P(Lv2Presets, EachPresetGivesTheParametersAndTheOutputOfItsStateFile) {
  const int channels = GetParam();
  const auto files = presetfiles::presetFiles(Q3_PRESETS_DIR);
  ASSERT_GE(files.size(), 10u);
  const Audio in = bass(channels, 0.5);
  for (const auto& f : files) {
    SCOPED_TRACE(f.file);
    auto lv2 = lv2host::Plugin::create(channels);
    ASSERT_TRUE(lv2);
    lv2->deactivate();
    ASSERT_TRUE(lv2->applyPreset(presetUri(f)));
    lv2->activate();
    const Audio viaLv2 = lv2->render(in, BLOCK);

    Clap clap;
    ASSERT_TRUE(clap.load(presetfiles::readText(fs::path(Q3_PRESETS_DIR) / f.file)));
    const auto clapValues = valuesOf(clap.saved());
    const auto lv2Values = valuesOf(lv2->save().text());
    for (int id = 0; id < N_PARAMS; ++id) {
      EXPECT_EQ(lv2Values.at(id), float(f.values.at(id))) << "id " << id;
      EXPECT_EQ(clapValues.at(id), f.values.at(id)) << "id " << id;
    }
    clap.start();
    const Audio viaClap = clap.render(in);
    EXPECT_GT(peakOf(viaClap), 1e-3);
    EXPECT_EQ(maxDiff(viaLv2, viaClap), 0.0);
  }
}

INSTANTIATE_TEST_SUITE_P(MonoAndStereo, Lv2Presets, ::testing::Values(1, 2),
                         [](const auto& info) { return info.param == 1 ? "mono" : "stereo"; });

// Every preset file is in the bundle under its name, for both plug-ins.
TEST(Lv2Bundle, ListsEveryPresetFileByItsNameForBothPlugins) {
  lv2host::World& w = lv2host::World::built();
  const auto files = presetfiles::presetFiles(Q3_PRESETS_DIR);
  LilvNode* presetClass = lilv_new_uri(w.get(), LV2_PRESETS__Preset);
  LilvNode* label = lilv_new_uri(w.get(), LILV_NS_RDFS "label");
  for (const char* uri : {q3lv2::URI_MONO, q3lv2::URI_STEREO}) {
    std::map<std::string, std::string> listed;  // uri -> label
    LilvNodes* presets = lilv_plugin_get_related(w.plugin(uri), presetClass);
    LILV_FOREACH (nodes, i, presets) {
      const LilvNode* preset = lilv_nodes_get(presets, i);
      LilvNodes* labels = lilv_world_find_nodes(w.get(), preset, label, nullptr);
      listed[lilv_node_as_uri(preset)] = labels ? lilv_node_as_string(lilv_nodes_get_first(labels)) : "";
      lilv_nodes_free(labels);
    }
    lilv_nodes_free(presets);
    EXPECT_EQ(listed.size(), files.size()) << uri;
    for (const auto& f : files) EXPECT_EQ(listed[presetUri(f)], f.name) << uri << " " << f.file;
  }
  lilv_node_free(label);
  lilv_node_free(presetClass);
}

// ---- state -----------------------------------------------------------------------------------------

// A setting saved in one format loads in the other: the LV2 state holds the CLAP state's text,
// held input peak included, and lilv's own state files carry it through.
TEST(Lv2State, TheSameTextMovesBetweenTheFormats) {
  auto lv2 = lv2host::Plugin::create(1);
  ASSERT_TRUE(lv2);
  lv2->control[0] = 7.5f;
  lv2->control[3] = -2.0f;
  lv2->control[16] = 1.0f;
  lv2->control[18] = 2.0f;
  lv2->render(bass(1, 0.2), BLOCK);  // learns the input peak
  const lv2host::Plugin::Saved saved = lv2->save();
  ASSERT_EQ(saved.status, LV2_STATE_SUCCESS);
  ASSERT_EQ(saved.props.size(), 1u);
  EXPECT_EQ(saved.props.begin()->second.first, LV2_ATOM__String);
  const std::string text = saved.text();
  const auto values = valuesOf(text);
  EXPECT_EQ(values.at(0), 7.5);
  EXPECT_EQ(values.at(16), 1.0);
  EXPECT_GT(values.at(999), 0.1) << "the learned input peak";

  Clap clap;
  ASSERT_TRUE(clap.load(text));
  EXPECT_EQ(clap.saved(), text) << "LV2 to CLAP";

  clap.load("0=2\n1=3.25\n17=-6\n999=0.5\n");
  const std::string clapText = clap.saved();
  auto other = lv2host::Plugin::create(2);
  ASSERT_TRUE(other);
  ASSERT_EQ(other->restoreText(clapText), LV2_STATE_SUCCESS);
  EXPECT_EQ(other->save().text(), clapText) << "CLAP to LV2";

  // Through lilv's state snapshot as a host writes it into a session and reads it back.
  lv2host::World& w = lv2host::World::built();
  LilvState* snap = lilv_state_new_from_instance(w.plugin(q3lv2::URI_STEREO), other->instance(), &w.urids.map, nullptr,
                                                 nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr);
  ASSERT_NE(snap, nullptr);
  char* ttl = lilv_state_to_string(w.get(), &w.urids.map, &w.urids.unmap, snap, "urn:q3:test-state", nullptr);
  lilv_state_free(snap);
  ASSERT_NE(ttl, nullptr);
  LilvState* back = lilv_state_new_from_string(w.get(), &w.urids.map, ttl);
  lilv_free(ttl);
  ASSERT_NE(back, nullptr);
  auto third = lv2host::Plugin::create(2);
  ASSERT_TRUE(third);
  lilv_state_restore(back, third->instance(), nullptr, nullptr, 0, nullptr);
  lilv_state_free(back);
  EXPECT_EQ(third->save().text(), clapText) << "through a lilv state file";
}

// What is not the plug-in's own state is refused and changes nothing; a damaged text of its own
// loads as tolerantly as the CLAP state does.
TEST(Lv2State, RefusesWhatIsNotItsOwnAndChangesNothing) {
  struct Case {
    const char* what;
    std::string key, type, bytes;
    LV2_State_Status status;
  };
  const std::string str = LV2_ATOM__String;
  const std::string big(70000, '1');
  const std::vector<Case> cases = {
      {"another plug-in's property", "urn:other:plugin#state", str, std::string("0=9\n", 5), LV2_STATE_ERR_NO_PROPERTY},
      {"a number, not a text", q3lv2::URI_STATE, LV2_ATOM__Int, std::string("\x09\0\0\0", 4), LV2_STATE_ERR_BAD_TYPE},
      {"a text that names no setting", q3lv2::URI_STATE, str, std::string("gain=3\nmode=warm\n", 18),
       LV2_STATE_ERR_UNKNOWN},
      {"binary noise", q3lv2::URI_STATE, str, std::string("\xff\xfe\x01\x02garbage", 11), LV2_STATE_ERR_UNKNOWN},
      {"an oversized text", q3lv2::URI_STATE, str, "0=" + big, LV2_STATE_ERR_UNKNOWN},
      {"an empty property", q3lv2::URI_STATE, str, std::string(), LV2_STATE_ERR_UNKNOWN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto lv2 = lv2host::Plugin::create(1);
    ASSERT_TRUE(lv2);
    ASSERT_EQ(lv2->restoreText("0=8\n2=-1\n999=0.25\n"), LV2_STATE_SUCCESS);
    const std::string before = lv2->save().text();
    EXPECT_EQ(lv2->restore(c.key, c.type, c.bytes), c.status);
    EXPECT_EQ(lv2->save().text(), before);
  }

  // A text of its own with a bad line: the good lines load, the rest take their defaults.
  auto lv2 = lv2host::Plugin::create(1);
  ASSERT_TRUE(lv2);
  ASSERT_EQ(lv2->restoreText("0=8\n3=abc\n"), LV2_STATE_SUCCESS);
  Clap clap;
  ASSERT_TRUE(clap.load("0=8\n3=abc\n"));
  EXPECT_EQ(lv2->save().text(), clap.saved());
}

// A host without a URID map (lv2apply offers none) still runs the plug-in through its ports; only
// the state, whose property it cannot name, is out of reach, and says so.
TEST(Lv2State, WithoutTheUridMapThePluginPlaysAndItsStateAnswersThatAFeatureIsMissing) {
  auto bare = lv2host::Plugin::create(1, {.map = false});
  ASSERT_TRUE(bare);
  auto full = lv2host::Plugin::create(1);
  ASSERT_TRUE(full);
  bare->control[0] = full->control[0] = 8.0f;
  const Audio in = bass(1, 0.3);
  EXPECT_EQ(maxDiff(bare->render(in, BLOCK), full->render(in, BLOCK)), 0.0);
  EXPECT_EQ(bare->save().status, LV2_STATE_ERR_NO_FEATURE);
  EXPECT_EQ(bare->restoreText("0=2\n"), LV2_STATE_ERR_NO_FEATURE);
}

// ---- running -----------------------------------------------------------------------------------------

// Control ports that move between blocks glide exactly as the CLAP plug-in's parameter events at
// the start of a block do: knobs and a foot switch, mid-note.
TEST(Lv2Run, ControlPortChangesGlideAsParameterEventsDo) {
  for (int channels : {1, 2}) {
    SCOPED_TRACE(channels);
    const Audio in = bass(channels, 0.6);
    const size_t cut = 40 * BLOCK;
    auto part = [&](size_t from, size_t to) {
      Audio a;
      for (const auto& c : in) a.emplace_back(c.begin() + long(from), c.begin() + long(to));
      return a;
    };
    const std::vector<std::pair<int, float>> moves = {{0, 8.5f}, {3, 4.0f}, {8, 0.0f}, {17, -6.0f}};

    auto lv2 = lv2host::Plugin::create(channels);
    ASSERT_TRUE(lv2);
    Audio a = lv2->render(part(0, cut), BLOCK);
    for (auto [id, v] : moves) lv2->control[id] = v;
    const Audio a2 = lv2->render(part(cut, in[0].size()), BLOCK);

    Clap clap;
    clap.start();
    Audio b = clap.render(part(0, cut));
    testhost::InputEvents events;
    for (auto [id, v] : moves) events.paramValue(clap_id(id), v);
    std::vector<Signal> first;
    for (const auto& c : part(cut, cut + BLOCK)) first.push_back(c);
    const Channels b1 = processBlock(clap.pl(), first, uint32_t(channels), {}, events.list());
    const Audio b2 = clap.render(part(cut + BLOCK, in[0].size()));
    for (size_t c = 0; c < size_t(channels); ++c) {
      a[c].insert(a[c].end(), a2[c].begin(), a2[c].end());
      b[c].insert(b[c].end(), b1[c].begin(), b1[c].end());
      b[c].insert(b[c].end(), b2[c].begin(), b2[c].end());
    }
    EXPECT_EQ(maxDiff(a, b), 0.0);
    // And the change is heard: the later part differs from a render that never moved.
    auto still = lv2host::Plugin::create(channels);
    ASSERT_TRUE(still);
    EXPECT_GT(maxDiff(still->render(in, BLOCK), a), 1e-3);
  }
}

// A run longer than the block length the host promised is split, not refused or overrun, and
// sounds as the same audio in short blocks does; so do buffers shared between input and output.
TEST(Lv2Run, LongRunsAndInPlaceBuffersSoundTheSame) {
  const Audio in = bass(2, 0.4);
  auto reference = lv2host::Plugin::create(2, {.maxBlock = 4096});
  ASSERT_TRUE(reference);
  const Audio want = reference->render(in, 64);

  auto promisedLittle = lv2host::Plugin::create(2, {.maxBlock = 64});
  ASSERT_TRUE(promisedLittle);
  EXPECT_EQ(maxDiff(promisedLittle->render(in, 3000), want), 0.0) << "runs of 3000 frames after a promise of 64";

  auto inPlace = lv2host::Plugin::create(2);
  ASSERT_TRUE(inPlace);
  Audio io = in;
  for (size_t at = 0; at < io[0].size(); at += BLOCK) {
    const auto n = uint32_t(std::min(BLOCK, io[0].size() - at));
    for (uint32_t c = 0; c < 2; ++c) {
      inPlace->connect(q3lv2::PORT_AUDIO + c, io[c].data() + at);
      inPlace->connect(q3lv2::PORT_AUDIO + 2 + c, io[c].data() + at);
    }
    lilv_instance_run(inPlace->instance(), n);
  }
  EXPECT_EQ(maxDiff(io, want), 0.0) << "in place";
}

// The host stops calling run() for half a second (a stopped transport, a stall): in real time the
// amplifier restarts from its settled state, so the audio after the pause carries no tail of the
// audio before it. LV2 gives no clock of the host's; the plug-in reads the pause from the wall
// clock, except while the host free-wheels (a bounce that waited on a slow disk plays on as if it
// had not). The flag counts from the first run that sees it; a port not connected is real time.
TEST(Lv2Run, APauseOfTheHostRestartsTheAmplifierUnlessItFreeWheels) {
  struct Case {
    const char* what;
    bool connected;
    float before, after;  // the free-wheeling port's value before the pause, and from it on
    bool restarts;
  };
  const Audio in = bass(1, 0.4);
  const size_t cut = 56 * BLOCK;  // 0.3 s, mid-note
  auto part = [&](size_t from, size_t to) { return Audio{std::vector<float>(in[0].begin() + long(from), in[0].begin() + long(to))}; };
  const Case cases[] = {
      {"real time", true, 0.0f, 0.0f, true},
      {"the free-wheeling port not connected", false, 0.0f, 0.0f, true},
      {"free-wheeling", true, 1.0f, 1.0f, false},
      {"free-wheeling, back to real time over the pause", true, 1.0f, 0.0f, true},
      {"real time, free-wheeling from the pause on", true, 0.0f, 1.0f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The audio after the cut, with or without a pause of the host before it.
    auto after = [&](bool pause) {
      auto lv2 = lv2host::Plugin::create(1);
      EXPECT_TRUE(lv2);
      if (!lv2) return Audio{};
      float flag = c.before;
      if (c.connected) lv2->connect(q3lv2::portFreeWheeling(1), &flag);
      // The last block before the cut comes a block's duration after the one before it, as a host
      // that plays in real time gives them: a render faster than real time knows no pauses.
      lv2->render(part(0, cut - BLOCK), BLOCK);
      std::this_thread::sleep_for(std::chrono::microseconds(int64_t(1e6 * BLOCK / 48000.0) + 1));
      lv2->render(part(cut - BLOCK, cut), BLOCK);
      flag = c.after;
      if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(500));
      return lv2->render(part(cut, cut + BLOCK), BLOCK);
    };
    const Audio paused = after(true), straight = after(false);
    ASSERT_GT(peakOf(straight), 1e-2) << "the note still sounds after the cut";
    if (c.restarts) {
      EXPECT_GT(maxDiff(paused, straight), 1e-2) << "the pause changed nothing";
    } else {
      EXPECT_EQ(maxDiff(paused, straight), 0.0);
    }
  }
}

// Ports the host leaves unconnected: the plug-in runs, writes nothing through a null pointer, and
// an output whose input is missing is silent.
TEST(Lv2Run, UnconnectedPortsGiveSilenceAndNoCrash) {
  struct Case {
    const char* what;
    bool inputs, outputs, controls;
  };
  for (const Case& c : {Case{"nothing connected", false, false, false}, Case{"outputs only", false, true, true},
                        Case{"no control ports", true, true, false}}) {
    SCOPED_TRACE(c.what);
    auto lv2 = lv2host::Plugin::create(2);
    ASSERT_TRUE(lv2);
    for (uint32_t port = 0; port < q3lv2::portCount(2); ++port) lv2->connect(port, nullptr);
    Audio in = bass(2, 0.3);
    Audio out(2, std::vector<float>(in[0].size(), 7.0f));
    for (uint32_t ch = 0; ch < 2; ++ch) {
      if (c.inputs) lv2->connect(q3lv2::PORT_AUDIO + ch, in[ch].data());
      if (c.outputs) lv2->connect(q3lv2::PORT_AUDIO + 2 + ch, out[ch].data());
    }
    if (c.controls)
      for (uint32_t id = 0; id < N_PARAMS; ++id) lv2->connect(id, &lv2->control[id]);
    lilv_instance_run(lv2->instance(), uint32_t(in[0].size()));
    if (!c.outputs) continue;
    if (c.inputs) {
      EXPECT_GT(peakOf(out), 1e-3) << "plays at its defaults";
    } else {
      EXPECT_LT(peakOf(out), 1e-6) << "silence in, silence out";
    }
  }
}

// ---- the UI ------------------------------------------------------------------------------------------

// Without instance access or a parent window the editor cannot work: the UI refuses to start (the
// host then shows its own controls) and the plug-in plays on untouched. (A host that does not
// announce idle calls gets the editor: it may call idle all the same; see the X tests.)
TEST(Lv2Ui, RefusesCleanlyWhenTheHostLacksWhatTheEditorNeeds) {
  void* so = dlopen(Q3_LV2_BUNDLE "/corvane-q500iii.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(so, nullptr) << dlerror();
  const auto describe = reinterpret_cast<LV2UI_DescriptorFunction>(dlsym(so, "lv2ui_descriptor"));
  ASSERT_NE(describe, nullptr);
  const LV2UI_Descriptor* ui = describe(0);
  ASSERT_NE(ui, nullptr);
  EXPECT_STREQ(ui->URI, q3lv2::URI_UI);
  EXPECT_EQ(describe(1), nullptr);

  auto lv2 = lv2host::Plugin::create(2);
  ASSERT_TRUE(lv2);
  uint64_t foreignObject[16] = {};
  const LV2_Feature instance{LV2_INSTANCE_ACCESS_URI, lv2->handle()};
  const LV2_Feature foreign{LV2_INSTANCE_ACCESS_URI, foreignObject};
  const LV2_Feature parent{LV2_UI__parent, reinterpret_cast<void*>(uintptr_t(0x1234))};
  const LV2_Feature idle{LV2_UI__idleInterface, nullptr};
  struct Case {
    const char* what;
    std::vector<const LV2_Feature*> features;
  };
  const std::vector<Case> cases = {
      {"no instance access", {&parent, &idle, nullptr}},
      {"another plug-in's instance", {&foreign, &parent, &idle, nullptr}},
      {"no parent window", {&instance, &idle, nullptr}},
      {"no features at all", {nullptr}},
  };
  const auto write = [](LV2UI_Controller, uint32_t, uint32_t, uint32_t, const void*) {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LV2UI_Widget widget = nullptr;
    EXPECT_EQ(ui->instantiate(ui, q3lv2::URI_STEREO, Q3_LV2_BUNDLE, write, nullptr, &widget, c.features.data()), nullptr);
    EXPECT_EQ(widget, nullptr);
  }
  lv2->control[0] = 9.0f;
  EXPECT_GT(peakOf(lv2->render(bass(2, 0.3), BLOCK)), 1e-3);
  EXPECT_EQ(valuesOf(lv2->save().text()).at(0), 9.0);
  dlclose(so);
}

// An LV2 state folder saved with version 1.12 as lilv writes it (tests/support/saved_work.h) loads
// to its ports' values and its sound.
TEST(Lv2SavedWork, AStateFolderLoadsToItsSettingAndSound) {
  auto p = lv2host::Plugin::create(1);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->loadStateDir(savedwork::dir() + "/lv2-state"));
  std::array<double, savedwork::kParams> got{};
  for (int id = 0; id < savedwork::kParams; ++id) got[size_t(id)] = p->control[id];
  savedwork::expectValues("lv2-state", got);
  savedwork::expectRender("lv2-state", p->render({savedwork::input()}, savedwork::kBlock).at(0));
}

}  // namespace
