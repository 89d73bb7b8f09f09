// Work saved with version 1.12 (tests/support/saved_work.h) loads in this version through the CLAP
// interface: the state text a host saved with its project, and a preset file of the user's own,
// found and loaded through the preset discovery and "clap.preset-load" as a host does.
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "tests/plugin/audio.h"
#include "tests/plugin/fixture.h"
#include "tests/support/preset_files.h"
#include "tests/support/saved_work.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t FILE_KIND = CLAP_PRESET_DISCOVERY_LOCATION_FILE;

std::array<double, savedwork::kParams> valuesOf(const clap_plugin_t* pl, const clap_plugin_params_t* params) {
  std::array<double, savedwork::kParams> v{};
  for (clap_id id = 0; id < savedwork::kParams; ++id) EXPECT_TRUE(params->get_value(pl, id, &v[id]));
  return v;
}

std::vector<float> render(const clap_plugin_t* pl) {
  const std::vector<float> in = savedwork::input();
  std::vector<float> out;
  EXPECT_TRUE(pl->activate(pl, savedwork::kRate, 1, savedwork::kBlock));
  EXPECT_TRUE(pl->start_processing(pl));
  for (size_t at = 0; at < in.size(); at += savedwork::kBlock) {
    const Channels o = processBlock(pl, {Signal(in.begin() + long(at), in.begin() + long(at + savedwork::kBlock))}, 1);
    out.insert(out.end(), o[0].begin(), o[0].end());
  }
  pl->stop_processing(pl);
  pl->deactivate(pl);
  return out;
}

class SavedWork : public PluginTest {};

TEST_F(SavedWork, AClapStateTextLoadsToItsSettingAndSound) {
  ASSERT_TRUE(load(presetfiles::readText(savedwork::dir() + "/clap.state")));
  savedwork::expectValues("clap.state", valuesOf(plugin(), params));
  savedwork::expectRender("clap.state", render(plugin()));
}

// The preset file in the user's preset folder of a copy of the module loaded with that folder as
// its data folder.
TEST(SavedPreset, AUsersPresetFileLoadsToItsSettingAndSound) {
  char tmpl[] = "/tmp/q3saved-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const char* was = std::getenv("XDG_DATA_HOME");
  const std::optional<std::string> xdg = was ? std::optional<std::string>(was) : std::nullopt;
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  const fs::path folder = dir / "data/corvane-q500iii/presets";
  fs::create_directories(folder);
  fs::copy_file(savedwork::dir() + "/preset.q3preset", folder / "saved.q3preset");
  fs::copy_file(Q3_PLUGIN_PATH, dir / "corvane-q500iii.clap");
  {
    std::string error;
    auto module = testhost::Module::load((dir / "corvane-q500iii.clap").string(), error);
    ASSERT_TRUE(module) << error;
    testhost::PresetIndexer indexer;
    auto provider = testhost::PresetProvider::create(*module, indexer, error);
    ASSERT_TRUE(provider) << error;
    testhost::PresetReceiver listed;
    ASSERT_TRUE(provider->metadata(FILE_KIND, folder.c_str(), listed));
    ASSERT_EQ(listed.presets.size(), 1u);
    EXPECT_EQ(listed.presets[0].name, "Saved With 1.12");

    testhost::Host host;
    host.offerPresetLoad = true;
    auto inst = testhost::Instance::create(*module, host);
    ASSERT_TRUE(inst);
    const auto* load = inst->ext<clap_plugin_preset_load_t>(CLAP_EXT_PRESET_LOAD);
    const auto* params = inst->ext<clap_plugin_params_t>(CLAP_EXT_PARAMS);
    ASSERT_TRUE(load && params);
    ASSERT_TRUE(load->from_location(inst->plugin(), FILE_KIND, folder.c_str(), listed.presets[0].key.c_str()));
    savedwork::expectValues("preset.q3preset", valuesOf(inst->plugin(), params));
    savedwork::expectRender("preset.q3preset", render(inst->plugin()));
  }
  if (xdg)
    setenv("XDG_DATA_HOME", xdg->c_str(), 1);
  else
    unsetenv("XDG_DATA_HOME");
  fs::remove_all(dir);
}

}  // namespace
