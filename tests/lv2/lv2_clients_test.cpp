// The bundle in the hands of Debian's own LV2 tools: lv2ls and lv2info read its description,
// sord_validate checks its Turtle against the LV2 schemas, lv2apply renders a file through the mono
// plug-in (which must equal q3amp's render through the CLAP module once the latency is lined up),
// and lv2bench runs both plug-ins.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/synth.h"
#include "lv2/layout.h"
#include "tests/support/preset_files.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr double RATE = 48000.0;
constexpr size_t LATENCY = 31;

struct Result {
  int code = -1;  // exit status, 128 + n after signal n, -1 not started or timed out
  std::string out;  // stdout and stderr together
};

// Runs a program found on PATH with LV2_PATH at the built bundle's folder; stdout and stderr go to
// one file read back at the end. Killed after the timeout.
Result run(const std::vector<std::string>& args, double timeoutSeconds = 120.0) {
  static int serial = 0;
  const fs::path log = fs::temp_directory_path() / ("q3-lv2-clients-" + std::to_string(getpid()) + "-" +
                                                    std::to_string(serial++) + ".log");
  std::vector<std::string> env = {std::string("LV2_PATH=") + fs::path(Q3_LV2_BUNDLE).parent_path().string()};
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "LV2_PATH=", 9) != 0) env.emplace_back(*e);
  std::vector<char*> argv, envp;
  std::vector<std::string> a = args;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  Result r;
  const int spawned = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (spawned != 0) {
    r.out = "could not start " + args[0];
    return r;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      r.out = "timed out: ";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::ifstream f(log);
  std::stringstream s;
  s << f.rdbuf();
  r.out += s.str();
  fs::remove(log);
  return r;
}

bool available(const char* program) { return run({"sh", "-c", std::string("command -v ") + program}).code == 0; }

#define REQUIRE_PROGRAM(p) \
  if (!available(p)) GTEST_SKIP() << p << " is not installed (tools/setup.sh installs it)"

std::vector<float> readMono(const fs::path& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return {};
  std::vector<float> all(size_t(info.frames) * size_t(info.channels));
  sf_readf_float(f, all.data(), info.frames);
  sf_close(f);
  std::vector<float> mono(size_t(info.frames));
  for (size_t k = 0; k < mono.size(); ++k) mono[k] = all[k * size_t(info.channels)];
  return mono;
}

bool writeMono(const fs::path& path, const std::vector<float>& x) {
  SF_INFO info{};
  info.samplerate = int(RATE);
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) return false;
  const sf_count_t n = sf_writef_float(f, x.data(), sf_count_t(x.size()));
  return sf_close(f) == 0 && n == sf_count_t(x.size());
}

class Lv2Clients : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("q3-lv2-clients-" + std::to_string(getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

// lv2ls lists both plug-ins; lv2info shows the ports with ranges, defaults and choices, the
// latency and free-wheeling ports, the UI and the presets.
TEST_F(Lv2Clients, Lv2lsAndLv2infoReadTheDescription) {
  REQUIRE_PROGRAM("lv2info");
  const Result ls = run({"lv2ls"});
  ASSERT_EQ(ls.code, 0) << ls.out;
  EXPECT_NE(ls.out.find(std::string(q3lv2::URI_MONO) + "\n"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find(std::string(q3lv2::URI_STEREO) + "\n"), std::string::npos) << ls.out;

  for (const char* uri : {q3lv2::URI_MONO, q3lv2::URI_STEREO}) {
    const Result info = run({"lv2info", uri});
    ASSERT_EQ(info.code, 0) << info.out;
    const std::string& t = info.out;
    EXPECT_TRUE(std::regex_search(t, std::regex("Has latency: +yes, reported by port 20"))) << t;
    EXPECT_TRUE(std::regex_search(t, std::regex(std::string("UIs:\\s+") + q3lv2::URI_UI + "\\s+Class: +http://lv2plug.in/ns/extensions/ui#X11UI"))) << t;
    EXPECT_TRUE(std::regex_search(t, std::regex("Symbol: +volume\\s+Name: +Volume\\s+Minimum: +0\\.0+\\s+Maximum: +10\\.0+\\s+Default: +5\\.0+"))) << t;
    EXPECT_TRUE(std::regex_search(t, std::regex("Symbol: +instrument_mv\\s+Name: +Instrument level \\(peak\\)\\s+Minimum: +1\\.0+\\s+Maximum: +5000\\.0+\\s+Default: +100\\.0+"))) << t;
    EXPECT_TRUE(std::regex_search(t, std::regex("Symbol: +output_db\\s+Name: +Output level\n"))) << t;
    // This lv2info shows a choice's properties, not its scale points (the lilv tests read those):
    // the on/off switches are toggles, the other choices enumerations.
    struct Choice {
      const char* symbol;
      const char* kind;
    };
    for (const Choice& c : {Choice{"oversampling", "enumeration"}, Choice{"pot_taper", "enumeration"},
                            Choice{"power_amp", "toggled"}, Choice{"eq1_on", "toggled"}, Choice{"eq2_on", "toggled"}}) {
      const std::string kinds = std::string("(") + c.kind + "|integer)";
      EXPECT_TRUE(std::regex_search(t, std::regex(std::string("Symbol: +") + c.symbol + "[^]*?Properties: +http://lv2plug.in/ns/lv2core#" +
                                                  kinds + "\\s+http://lv2plug.in/ns/lv2core#" + kinds + "\n")))
          << c.symbol << "\n" << t;
    }
    EXPECT_TRUE(std::regex_search(t, std::regex("Symbol: +latency\\s+Name: +Latency"))) << t;
    // The host's free-wheeling flag, designated as such, after every other port.
    const int last = int(q3lv2::portCount(std::strcmp(uri, q3lv2::URI_MONO) == 0 ? 1 : 2)) - 1;
    EXPECT_TRUE(std::regex_search(t, std::regex("Port " + std::to_string(last) + ":\\s+Type:[^]*?Symbol: +freewheeling\\s+"
                                                "Name: +Free-wheeling\\s+Designation: +http://lv2plug.in/ns/lv2core#freeWheeling\\s"))) << t;
    for (const auto& f : presetfiles::presetFiles(Q3_PRESETS_DIR)) EXPECT_NE(t.find("   " + f.name + "\n"), std::string::npos) << f.name;
  }
}

// The bundle's Turtle against the schemas of the LV2 specifications (from lv2-dev).
TEST_F(Lv2Clients, SordValidatePassesOnTheBundleWithTheLv2Schemas) {
  REQUIRE_PROGRAM("sord_validate");
  std::vector<std::string> args = {"sord_validate"};
  for (const auto& spec : fs::directory_iterator(LV2_SPEC_DIR)) {
    const std::string name = spec.path().filename().string();
    // The specifications and their schemas only; plug-in bundles of other packages are not ours to judge.
    static const std::regex specs("(atom|buf-size|core|data-access|dynmanifest|event|instance-access|log|midi|morph|"
                                  "options|parameters|patch|port-groups|port-props|presets|resize-port|schemas|state|"
                                  "time|ui|units|uri-map|urid|worker)\\.lv2");
    if (!std::regex_match(name, specs)) continue;
    for (const auto& f : fs::directory_iterator(spec.path()))
      if (f.path().extension() == ".ttl") args.push_back(f.path().string());
  }
  ASSERT_GT(args.size(), 20u) << "the LV2 specifications are missing from " << LV2_SPEC_DIR;
  for (const char* f : {"manifest.ttl", "corvane-q500iii.ttl", "presets.ttl"}) args.push_back(std::string(Q3_LV2_BUNDLE "/") + f);
  const Result r = run(args);
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("Found 0 errors"), std::string::npos) << r.out;
}

// lv2apply (which runs one frame per call and offers the plug-in no features at all) renders what
// q3amp renders through the CLAP module, sample for sample once the latency is lined up: at the
// defaults, and at presets set port by port. Both render offline (lv2apply through the
// free-wheeling port).
TEST_F(Lv2Clients, Lv2applyRendersWhatQ3ampRendersThroughTheClapModule) {
  REQUIRE_PROGRAM("lv2apply");
  std::vector<float> bass = q3amp::bassLine(RATE);
  bass.resize(size_t(1.5 * RATE));
  const fs::path in = dir / "bass.wav";
  ASSERT_TRUE(writeMono(in, bass));
  const auto files = presetfiles::presetFiles(Q3_PRESETS_DIR);
  struct Case {
    std::string what;
    const presetfiles::PresetFile* preset;
  };
  std::vector<Case> cases = {{"defaults", nullptr}};
  for (const auto& f : files)
    if (f.name == "Growl" || f.name == "Power Amp Drive 4x") cases.push_back({f.name, &f});
  ASSERT_EQ(cases.size(), 3u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Free-wheeling, as q3amp renders offline: a stall of a busy machine is no pause of the host.
    std::vector<std::string> lv2 = {"lv2apply", "-i", in.string(), "-o", (dir / "lv2.wav").string(), "-c", "freewheeling", "1"};
    std::vector<std::string> q3 = {Q3AMP_PATH, "render", "--quiet", "--plugin", Q3_PLUGIN_PATH, in.string(),
                                   (dir / "clap.wav").string()};
    if (c.preset) {
      for (const auto& [id, v] : c.preset->values) {
        std::ostringstream value;
        value.precision(9);
        value << v;
        lv2.insert(lv2.end(), {"-c", q3lv2::SYMBOL[id], value.str()});
      }
      q3.insert(q3.begin() + 2, {"--preset", c.preset->name});
    }
    lv2.push_back(q3lv2::URI_MONO);
    const Result a = run(lv2);
    ASSERT_EQ(a.code, 0) << a.out;
    const Result b = run(q3);
    ASSERT_EQ(b.code, 0) << b.out;
    const std::vector<float> viaLv2 = readMono(dir / "lv2.wav");
    const std::vector<float> viaClap = readMono(dir / "clap.wav");
    ASSERT_EQ(viaLv2.size(), bass.size());
    ASSERT_EQ(viaClap.size(), bass.size());
    double diff = 0.0, peak = 0.0;
    for (size_t k = 0; k + LATENCY < bass.size(); ++k) {
      diff = std::fmax(diff, std::fabs(double(viaLv2[k + LATENCY]) - viaClap[k]));
      peak = std::fmax(peak, std::fabs(viaClap[k]));
    }
    EXPECT_GT(peak, 1e-2);
    EXPECT_EQ(diff, 0.0);
    for (size_t k = 0; k < LATENCY; ++k) ASSERT_LT(std::fabs(viaLv2[k]), 1e-6) << "before the latency, k = " << k;
  }
}

// lv2bench instantiates and runs every plug-in it is pointed at, and times them.
TEST_F(Lv2Clients, Lv2benchRunsBothPlugins) {
  REQUIRE_PROGRAM("lv2bench");
  for (const char* uri : {q3lv2::URI_MONO, q3lv2::URI_STEREO}) {
    const Result r = run({"lv2bench", "-n", "48000", "-b", "512", uri});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("[0-9.e+-]+\\s+" + std::regex_replace(std::string(uri), std::regex("[.#]"), "\\$&")))) << r.out;
  }
}

}  // namespace
