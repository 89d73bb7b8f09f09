// Factory presets through the CLAP interfaces a host uses: the preset discovery factory lists the
// files of presets/ (as the build put them beside the module), "clap.preset-load" loads each one
// exactly as a state load of the same file would, and a damaged file or a location outside the
// preset folder is reported through the host's on_error and changes nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/plugin/audio.h"
#include "tests/plugin/fixture.h"
#include "tests/plugin/linked.h"
#include "tests/support/preset_files.h"

namespace {

namespace fs = std::filesystem;

const char* const PLUGIN_ID = "de.kestrafon.corvane-q500iii";
constexpr const char* FOLDER = "corvane-q500iii-presets";
constexpr uint32_t FILE_KIND = CLAP_PRESET_DISCOVERY_LOCATION_FILE;

using presetfiles::PresetFile;
using presetfiles::readText;

std::vector<PresetFile> sourcePresets() { return presetfiles::presetFiles(Q3_PRESETS_DIR); }

std::string builtFolder() { return (fs::path(Q3_PLUGIN_PATH).parent_path() / FOLDER).string(); }

class Presets : public PluginTest {
 protected:
  void SetUp() override {
    host.offerPresetLoad = true;
    host.offerState = true;
    PluginTest::SetUp();
    presetLoad = inst->ext<clap_plugin_preset_load_t>(CLAP_EXT_PRESET_LOAD);
    ASSERT_NE(presetLoad, nullptr);
  }
  std::vector<double> values() const {
    std::vector<double> v;
    for (clap_id id = 0; id < 20; ++id) v.push_back(value(id));
    return v;
  }
  bool fromLocation(const std::string& location, const char* key, uint32_t kind = FILE_KIND) {
    return presetLoad->from_location(plugin(), kind, location.c_str(), key);
  }
  const clap_plugin_preset_load_t* presetLoad = nullptr;
};

// ---- discovery ------------------------------------------------------------------------------------

TEST(PresetDiscovery, ListsEveryFileOfThePresetFolderWithItsNameLineAndThePluginId) {
  const std::vector<PresetFile> want = sourcePresets();
  ASSERT_FALSE(want.empty());
  testhost::PresetIndexer indexer;
  std::string error;
  auto provider = testhost::PresetProvider::create(builtModule(), indexer, error);
  ASSERT_TRUE(provider) << error;

  // One file type and two locations: the folder beside the module, all factory content, and the
  // user's own folder.
  ASSERT_EQ(indexer.filetypes.size(), 1u);
  EXPECT_EQ(indexer.filetypes[0].extension, "q3preset");
  ASSERT_EQ(indexer.locations.size(), 2u);
  EXPECT_EQ(indexer.locations[0].kind, FILE_KIND);
  EXPECT_EQ(indexer.locations[0].flags, uint32_t(CLAP_PRESET_DISCOVERY_IS_FACTORY_CONTENT));
  EXPECT_EQ(fs::canonical(indexer.locations[0].location), fs::canonical(builtFolder()));
  EXPECT_EQ(indexer.locations[1].kind, FILE_KIND);
  EXPECT_EQ(indexer.locations[1].flags, uint32_t(CLAP_PRESET_DISCOVERY_IS_USER_CONTENT));

  // The folder: every file, each under its file name as load key.
  testhost::PresetReceiver all;
  EXPECT_TRUE(provider->metadata(FILE_KIND, indexer.locations[0].location.c_str(), all));
  EXPECT_TRUE(all.errors.empty()) << all.errors[0].message;
  EXPECT_EQ(all.strays, 0);
  ASSERT_EQ(all.presets.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].file);
    EXPECT_FALSE(want[i].name.empty());
    EXPECT_FALSE(want[i].about.empty());
    EXPECT_EQ(all.presets[i].name, want[i].name);
    EXPECT_EQ(all.presets[i].key, want[i].file);
    EXPECT_EQ(all.presets[i].description, want[i].about);
    EXPECT_EQ(all.presets[i].pluginIds, std::vector<std::string>{std::string("clap:") + PLUGIN_ID});

    // One file at a time, as a host that crawls the folder itself asks: no key then.
    testhost::PresetReceiver one;
    const std::string file = builtFolder() + "/" + want[i].file;
    EXPECT_TRUE(provider->metadata(FILE_KIND, file.c_str(), one));
    ASSERT_EQ(one.presets.size(), 1u);
    EXPECT_EQ(one.presets[0].name, want[i].name);
    EXPECT_EQ(one.presets[0].key, "(null)");
    EXPECT_EQ(one.presets[0].description, want[i].about);
  }
  // Names are what a host shows in its browser: no two alike.
  for (size_t i = 0; i < want.size(); ++i)
    for (size_t j = i + 1; j < want.size(); ++j) EXPECT_NE(want[i].name, want[j].name);

  // A receiver that wants no more after the first preset gets no more.
  testhost::PresetReceiver first;
  first.acceptLimit = 1;
  provider->metadata(FILE_KIND, indexer.locations[0].location.c_str(), first);
  EXPECT_EQ(first.begins, 2);
  EXPECT_EQ(first.strays, 0);
}

// ---- loading --------------------------------------------------------------------------------------

TEST_F(Presets, EveryPresetLoadsTheValuesOfItsFileLoadedAsAState) {
  const std::vector<PresetFile> want = sourcePresets();
  ASSERT_FALSE(want.empty());
  for (const PresetFile& x : want) {
    SCOPED_TRACE(x.file);
    const std::string file = builtFolder() + "/" + x.file;
    // The same file through the state extension, on an instance of its own.
    testhost::Host otherHost;
    auto other = testhost::Instance::create(builtModule(), otherHost);
    ASSERT_TRUE(other);
    testhost::IStream text(readText(file));
    ASSERT_TRUE(other->ext<clap_plugin_state_t>(CLAP_EXT_STATE)->load(other->plugin(), text.stream()));
    std::vector<double> asState;
    for (clap_id id = 0; id < 20; ++id) {
      double v = 0;
      ASSERT_TRUE(other->ext<clap_plugin_params_t>(CLAP_EXT_PARAMS)->get_value(other->plugin(), id, &v));
      asState.push_back(v);
    }
    // Every id the file names carries its number.
    for (const auto& [id, v] : x.values)
      if (id < 20) {
        EXPECT_EQ(asState[size_t(id)], v) << "id " << id;
      }

    // Both forms a host may hand back: the folder with the preset's key, and the file alone.
    for (const bool byKey : {true, false}) {
      SCOPED_TRACE(byKey ? "folder and key" : "file");
      setValue(0, 9.5);  // something the preset must replace
      host.presetLoads.clear();
      const int rescans = host.rescans.load(), dirties = host.dirties.load();
      const std::string location = byKey ? builtFolder() : file;
      ASSERT_TRUE(fromLocation(location, byKey ? x.file.c_str() : nullptr));
      EXPECT_EQ(values(), asState);
      ASSERT_EQ(host.presetLoads.size(), 1u);
      EXPECT_TRUE(host.presetLoads[0].loaded) << host.presetLoads[0].message;
      EXPECT_EQ(host.presetLoads[0].location, location);
      EXPECT_EQ(host.presetLoads[0].key, byKey ? x.file : "(null)");
      // The host re-reads the values and knows the project changed.
      EXPECT_EQ(host.rescans.load(), rescans + 1);
      EXPECT_EQ(host.dirties.load(), dirties + 1);
    }
  }
}

TEST_F(Presets, APresetLoadAndAStateLoadOfTheSameFileSoundTheSame) {
  // A clean preset and two that clip (one at 4x oversampling): the load must reach the audio,
  // including a rebuild for the oversampling, the same way in both.
  const std::vector<PresetFile> all = sourcePresets();
  std::vector<const PresetFile*> pick;
  for (const PresetFile& x : all) {
    const bool clean = x.values.count(14) && x.values.at(14) == 0;
    const bool fourX = x.values.count(16) && x.values.at(16) == 1;
    if ((clean && pick.empty()) || fourX || x.name == "Growl") pick.push_back(&x);
  }
  ASSERT_GE(pick.size(), 2u);
  const Signal in = sine(0.5, 55.0, 48000.0, 2560 + 28 * 256);  // whole blocks before and after the load
  for (const PresetFile* x : pick) {
    SCOPED_TRACE(x->file);
    const std::string file = builtFolder() + "/" + x->file;
    testhost::Host stateHost;
    auto byState = testhost::Instance::create(builtModule(), stateHost);
    auto byPreset = testhost::Instance::create(builtModule(), host);
    ASSERT_TRUE(byState && byPreset);
    // Both play at the defaults, then the host loads between two blocks, as a user picks a sound
    // while the transport runs; an oversampling change completes on the main thread.
    Channels out[2];
    const clap_plugin_t* plugins[2] = {byState->plugin(), byPreset->plugin()};
    for (int k = 0; k < 2; ++k) {
      const clap_plugin_t* pl = plugins[k];
      ASSERT_TRUE(pl->activate(pl, 48000.0, 1, 256));
      ASSERT_TRUE(pl->start_processing(pl));
      out[k] = processBlocks(pl, {slice(in, 0, 2560), slice(in, 0, 2560)}, 2, 256);
      if (k == 0) {
        // The file as a state, with the input peak the instance has learned so far: a preset
        // keeps it (Presets.KeepTheInputLevelLearnedFromThePlayer), a state without one clears it.
        testhost::OStream now;
        ASSERT_TRUE(byState->ext<clap_plugin_state_t>(CLAP_EXT_STATE)->save(pl, now.stream()));
        const size_t peakAt = now.data.find("\n999=");
        ASSERT_NE(peakAt, std::string::npos);
        testhost::IStream text(readText(file) + now.data.substr(peakAt + 1));
        ASSERT_TRUE(byState->ext<clap_plugin_state_t>(CLAP_EXT_STATE)->load(pl, text.stream()));
      } else {
        ASSERT_TRUE(byPreset->ext<clap_plugin_preset_load_t>(CLAP_EXT_PRESET_LOAD)
                        ->from_location(pl, FILE_KIND, builtFolder().c_str(), x->file.c_str()));
      }
      // A rebuild the load started is delivered before the next block in both instances, so that
      // both take the new amplifiers at the same sample whatever the machine's speed (the module's
      // record is the shell's own type).
      const Plugin& rec = *static_cast<const Plugin*>(pl->plugin_data);
      ASSERT_TRUE(waitFor([&] { return !rec.rebuilding.load() || rec.ready.load() != nullptr; }));
      for (size_t at = 2560; at < in.size(); at += 256) {
        pl->on_main_thread(pl);
        const Channels o = processBlock(pl, {slice(in, at, 256), slice(in, at, 256)}, 2);
        for (size_t c = 0; c < 2; ++c) out[k][c].insert(out[k][c].end(), o[c].begin(), o[c].end());
      }
      pl->stop_processing(pl);
      pl->deactivate(pl);
    }
    double peak = 0;
    for (size_t i = 2560; i < out[0][0].size(); ++i) peak = std::max(peak, std::fabs(out[0][0][i]));
    EXPECT_GT(peak, 1e-3);  // the render is not silence
    EXPECT_EQ(out[1], out[0]);
  }
}

TEST_F(Presets, KeepTheInputLevelLearnedFromThePlayer) {
  // The held peak of the automatic input reference is the player's level, not part of a sound.
  ASSERT_TRUE(load("999=0.25\n19=0\n"));
  ASSERT_TRUE(fromLocation(builtFolder(), sourcePresets().at(0).file.c_str()));
  testhost::OStream saved;
  ASSERT_TRUE(state->save(plugin(), saved.stream()));
  EXPECT_NE(saved.data.find("\n999=0.25\n"), std::string::npos) << saved.data;
}

// ---- refusals -------------------------------------------------------------------------------------

// A copy of the built module in a folder of its own, with its own preset folder beside it: the
// place for damaged presets and for files outside the folder, away from the built tree the other
// tests read.
class PresetFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/q3presets-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // The user's data folder of this copy, read when the module is loaded.
    const char* was = std::getenv("XDG_DATA_HOME");
    savedXdg = was ? std::optional<std::string>(was) : std::nullopt;
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    fs::copy_file(Q3_PLUGIN_PATH, dir / "corvane-q500iii.clap");
    fs::create_directory(dir / FOLDER);
    fs::copy_file(fs::path(Q3_PRESETS_DIR) / sourcePresets().at(0).file, folder() / "good.q3preset");
    std::string error;
    module = testhost::Module::load((dir / "corvane-q500iii.clap").string(), error);
    ASSERT_TRUE(module) << error;
    host.offerPresetLoad = true;
    inst = testhost::Instance::create(*module, host);
    ASSERT_TRUE(inst);
    presetLoad = inst->ext<clap_plugin_preset_load_t>(CLAP_EXT_PRESET_LOAD);
    params = inst->ext<clap_plugin_params_t>(CLAP_EXT_PARAMS);
    ASSERT_TRUE(presetLoad && params);
  }
  void TearDown() override {
    inst.reset();
    if (savedXdg)
      setenv("XDG_DATA_HOME", savedXdg->c_str(), 1);
    else
      unsetenv("XDG_DATA_HOME");
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path folder() const { return dir / FOLDER; }
  fs::path userFolder() const { return dir / "data/corvane-q500iii/presets"; }
  std::optional<std::string> savedXdg;
  void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  std::vector<double> values() const {
    std::vector<double> v;
    for (clap_id id = 0; id < 20; ++id) {
      double x = 0;
      EXPECT_TRUE(params->get_value(inst->plugin(), id, &x));
      v.push_back(x);
    }
    return v;
  }
  // A setting no preset has, so that any change shows.
  void setOdd() {
    testhost::InputEvents in;
    for (clap_id id = 0; id < 8; ++id) in.paramValue(id, 0.37 * double(id));
    params->flush(inst->plugin(), in.list(), nullptr);
  }

  fs::path dir;
  std::unique_ptr<testhost::Module> module;
  testhost::Host host;
  std::unique_ptr<testhost::Instance> inst;
  const clap_plugin_preset_load_t* presetLoad = nullptr;
  const clap_plugin_params_t* params = nullptr;
};

// The user's own folder: declared as user content before it exists (listing nothing, reporting
// nothing), then its presets listed under their file names and loaded like the factory's, each
// setting taken whole.
TEST_F(PresetFolder, TheUsersOwnFolderIsListedAndLoadsLikeTheFactorys) {
  testhost::PresetIndexer indexer;
  std::string error;
  auto provider = testhost::PresetProvider::create(*module, indexer, error);
  ASSERT_TRUE(provider) << error;
  ASSERT_EQ(indexer.locations.size(), 2u);
  EXPECT_EQ(indexer.locations[1].location, userFolder().string());
  EXPECT_EQ(indexer.locations[1].flags, uint32_t(CLAP_PRESET_DISCOVERY_IS_USER_CONTENT));
  testhost::PresetReceiver none;
  EXPECT_TRUE(provider->metadata(FILE_KIND, userFolder().c_str(), none));
  EXPECT_TRUE(none.presets.empty());
  EXPECT_TRUE(none.errors.empty()) << none.errors[0].message;

  fs::create_directories(userFolder());
  write(userFolder() / "mine.q3preset", "name=Mine\nabout=my own\n0=2.5\n3=-4\n15=600\n");
  testhost::PresetReceiver mine;
  EXPECT_TRUE(provider->metadata(FILE_KIND, userFolder().c_str(), mine));
  ASSERT_EQ(mine.presets.size(), 1u);
  EXPECT_EQ(mine.presets[0].name, "Mine");
  EXPECT_EQ(mine.presets[0].key, "mine.q3preset");
  // The factory folder still lists only its own.
  testhost::PresetReceiver factory;
  EXPECT_TRUE(provider->metadata(FILE_KIND, folder().c_str(), factory));
  ASSERT_EQ(factory.presets.size(), 1u);
  EXPECT_EQ(factory.presets[0].key, "good.q3preset");

  setOdd();
  ASSERT_TRUE(presetLoad->from_location(inst->plugin(), FILE_KIND, userFolder().c_str(), "mine.q3preset"));
  const std::vector<double> v = values();
  EXPECT_EQ(v[0], 2.5);
  EXPECT_EQ(v[3], -4.0);
  EXPECT_EQ(v[15], 600.0);
  EXPECT_EQ(v[1], 0.0) << "a setting the preset does not name goes to its default";
  // Its file by itself, and nothing of the folders' parents.
  EXPECT_TRUE(presetLoad->from_location(inst->plugin(), FILE_KIND, (userFolder() / "mine.q3preset").c_str(), nullptr));
  write(dir / "data/outside.q3preset", "name=Out\n0=1\n");
  EXPECT_FALSE(presetLoad->from_location(inst->plugin(), FILE_KIND, (dir / "data/outside.q3preset").c_str(), nullptr));
  EXPECT_FALSE(presetLoad->from_location(inst->plugin(), FILE_KIND, userFolder().c_str(), "../../outside.q3preset"));
}

TEST(UserPresetFolder, FollowsTheXdgDataFolderElseHome) {
  struct Case {
    const char* xdg;   // nullptr: unset
    const char* home;  // nullptr: unset
    std::string want;
  };
  const Case cases[] = {
      {"/x/data", "/h", "/x/data/corvane-q500iii/presets"},
      {"relative/data", "/h", "/h/.local/share/corvane-q500iii/presets"},  // a relative one is ignored
      {"", "/h", "/h/.local/share/corvane-q500iii/presets"},
      {nullptr, "/h", "/h/.local/share/corvane-q500iii/presets"},
      {nullptr, nullptr, ""},
  };
  const char* xdgWas = std::getenv("XDG_DATA_HOME");
  const char* homeWas = std::getenv("HOME");
  const std::optional<std::string> xdg0 = xdgWas ? std::optional<std::string>(xdgWas) : std::nullopt;
  const std::optional<std::string> home0 = homeWas ? std::optional<std::string>(homeWas) : std::nullopt;
  auto put = [](const char* name, const char* v) { v ? setenv(name, v, 1) : unsetenv(name); };
  for (const Case& c : cases) {
    put("XDG_DATA_HOME", c.xdg);
    put("HOME", c.home);
    EXPECT_EQ(userPresetFolder(), c.want) << (c.xdg ? c.xdg : "(unset)") << ", " << (c.home ? c.home : "(unset)");
  }
  put("XDG_DATA_HOME", xdg0 ? xdg0->c_str() : nullptr);
  put("HOME", home0 ? home0->c_str() : nullptr);
}

TEST_F(PresetFolder, ADamagedPresetIsReportedAndChangesNothing) {
  const std::string good = readText(folder() / "good.q3preset");
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;  // makes the file at the path
  };
  const Case cases[] = {
      {"missing", [](const fs::path&) {}},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"a link to nothing", [](const fs::path& p) { fs::create_symlink("nowhere.q3preset", p); }},
      {"empty", [&](const fs::path& p) { write(p, ""); }},
      {"an audio file", [&](const fs::path& p) { write(p, std::string("RIFF\x24\0\0\0WAVEfmt ", 16)); }},
      {"settings without a name", [&](const fs::path& p) { write(p, "about=x\n0=5\n1=2\n"); }},
      {"a name without settings", [&](const fs::path& p) { write(p, "name=Empty\nabout=nothing to set\n"); }},
      {"a value that is a word", [&](const fs::path& p) { write(p, good + "3=loud\n"); }},
      {"a value with trailing characters", [&](const fs::path& p) { write(p, good + "3=2x\n"); }},
      {"an empty value", [&](const fs::path& p) { write(p, good + "3=\n"); }},
      {"an infinite value", [&](const fs::path& p) { write(p, good + "3=inf\n"); }},
      {"a NaN", [&](const fs::path& p) { write(p, "name=N\n3=nan\n"); }},
      {"larger than a state may be", [&](const fs::path& p) { write(p, good + std::string(70000, '\n')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path p = folder() / "bad.q3preset";
    std::error_code ec;
    fs::remove_all(p, ec);
    c.make(p);
    setOdd();
    const std::vector<double> before = values();
    host.presetLoads.clear();
    const int rescans = host.rescans.load();
    EXPECT_FALSE(presetLoad->from_location(inst->plugin(), FILE_KIND, folder().c_str(), "bad.q3preset"));
    EXPECT_EQ(values(), before);
    EXPECT_EQ(host.rescans.load(), rescans);
    ASSERT_EQ(host.presetLoads.size(), 1u);
    EXPECT_FALSE(host.presetLoads[0].loaded);
    EXPECT_FALSE(host.presetLoads[0].message.empty());
    EXPECT_EQ(host.presetLoads[0].key, "bad.q3preset");

    // Discovery reports it through the receiver's on_error and still lists the good one.
    testhost::PresetIndexer indexer;
    std::string error;
    auto provider = testhost::PresetProvider::create(*module, indexer, error);
    ASSERT_TRUE(provider) << error;
    testhost::PresetReceiver r;
    provider->metadata(FILE_KIND, folder().c_str(), r);
    ASSERT_EQ(r.presets.size(), 1u);
    EXPECT_EQ(r.presets[0].key, "good.q3preset");
    // A file missing from the folder is not damaged, only absent.
    EXPECT_EQ(r.errors.size(), std::string(c.what) == "missing" ? 0u : 1u);
  }
  // The good one beside them loads.
  EXPECT_TRUE(presetLoad->from_location(inst->plugin(), FILE_KIND, folder().c_str(), "good.q3preset"));
}

TEST_F(PresetFolder, NoLocationOrKeyReachesOutsideTheFolder) {
  // A valid preset outside the folder, and links inside the folder that lead to it.
  fs::copy_file(folder() / "good.q3preset", dir / "outside.q3preset");
  fs::create_symlink(dir / "outside.q3preset", folder() / "link.q3preset");
  fs::create_directory(folder() / "sub");
  fs::copy_file(folder() / "good.q3preset", folder() / "sub" / "deeper.q3preset");
  const std::string f = folder().string(), d = dir.string();
  struct Case {
    const char* what;
    uint32_t kind;
    std::string location;
    const char* key;
    bool nullLocation = false;
  };
  const Case cases[] = {
      {"a file beside the folder", FILE_KIND, d + "/outside.q3preset", nullptr},
      {"the module itself", FILE_KIND, d + "/corvane-q500iii.clap", nullptr},
      {"a key going up", FILE_KIND, f, "../outside.q3preset"},
      {"a key going up twice", FILE_KIND, f, "../../etc/passwd"},
      {"an absolute key", FILE_KIND, f, "/etc/passwd"},
      {"a key into a subfolder", FILE_KIND, f, "sub/deeper.q3preset"},
      {"a key that is the folder", FILE_KIND, f, "."},
      {"a key that is the parent", FILE_KIND, f, ".."},
      {"a link inside that leads outside", FILE_KIND, f, "link.q3preset"},
      {"a link inside that leads outside, as a file", FILE_KIND, f + "/link.q3preset", nullptr},
      {"the parent with a key into the folder", FILE_KIND, d, "corvane-q500iii-presets/good.q3preset"},
      {"a key with a file location", FILE_KIND, f + "/good.q3preset", "good.q3preset"},
      {"a path that climbs back out", FILE_KIND, f + "/../" + FOLDER + "/../outside.q3preset", nullptr},
      {"the folder without a key", FILE_KIND, f, nullptr},
      {"a system file", FILE_KIND, "/etc/passwd", nullptr},
      {"an empty location", FILE_KIND, "", "good.q3preset"},
      {"no location", FILE_KIND, "", "good.q3preset", true},
      {"inside the plug-in", CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN, "", "good.q3preset", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const char* location = c.nullLocation ? nullptr : c.location.c_str();
    setOdd();
    const std::vector<double> before = values();
    host.presetLoads.clear();
    EXPECT_FALSE(presetLoad->from_location(inst->plugin(), c.kind, location, c.key));
    EXPECT_EQ(values(), before);
    ASSERT_EQ(host.presetLoads.size(), 1u);
    EXPECT_FALSE(host.presetLoads[0].loaded);
    EXPECT_FALSE(host.presetLoads[0].message.empty());

    // Discovery refuses the same location, and lists nothing from it (the folder itself is what
    // it lists; a key is no part of discovery).
    if (c.key || c.location == f) continue;
    testhost::PresetIndexer indexer;
    std::string error;
    auto provider = testhost::PresetProvider::create(*module, indexer, error);
    ASSERT_TRUE(provider) << error;
    testhost::PresetReceiver r;
    EXPECT_FALSE(provider->metadata(c.kind, location, r));
    EXPECT_TRUE(r.presets.empty());
    EXPECT_EQ(r.errors.size(), 1u);
  }
  // The same preset loads from inside.
  EXPECT_TRUE(presetLoad->from_location(inst->plugin(), FILE_KIND, f.c_str(), "good.q3preset"));
}

TEST_F(PresetFolder, APresetLoadsOnTheMainThreadOnly) {
  host.offerThreadCheck = true;
  setOdd();
  const std::vector<double> before = values();
  bool loaded = true;
  std::thread([&] {
    loaded = presetLoad->from_location(inst->plugin(), FILE_KIND, folder().c_str(), "good.q3preset");
  }).join();
  EXPECT_FALSE(loaded);
  EXPECT_EQ(values(), before);
  ASSERT_EQ(host.presetLoads.size(), 1u);
  EXPECT_FALSE(host.presetLoads[0].loaded);
}

}  // namespace
