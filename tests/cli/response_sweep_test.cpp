// `q3amp response` run as a user runs it: the titles of its pictures say what the curves are
// relative to.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string kProgram = Q3AMP_PATH;
const std::string kModule = Q3_PLUGIN_PATH;

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Result {
  int code = -1;
  std::string err;
};

class ResponseCli : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kProgram.empty()) GTEST_SKIP() << "q3amp is not built";
    std::string t = (fs::path(::testing::TempDir()) / "q3amp_response_XXXXXX").string();
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    dir_ = t;
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  std::string at(const std::string& name) const { return (dir_ / name).string(); }

  // q3amp with the module under test, stdout and stderr into files beside the results.
  Result run(std::vector<std::string> args) const {
    args.insert(args.begin(), {kProgram});
    args.insert(args.end(), {"--plugin", kModule});
    const std::string err = (dir_.parent_path() / (dir_.filename().string() + ".stderr")).string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Result r;
    pid_t pid = -1;
    const bool started = posix_spawn(&pid, kProgram.c_str(), &fa, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_TRUE(started) << "cannot start " << kProgram;
    int status = 0;
    if (started && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.code = WEXITSTATUS(status);
    r.err = readAll(err);
    fs::remove(err);
    return r;
  }

  fs::path dir_;
};

// The text of a PNG's "Title" (tEXt, or uncompressed iTXt), read from its chunks; empty when it
// has none.
std::string pngTitle(const std::string& png) {
  auto u32 = [&png](std::size_t at) {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v = v << 8 | static_cast<unsigned char>(png[at + k]);
    return v;
  };
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t length = u32(at);
    const std::string type = png.substr(at + 4, 4);
    const std::string data = png.substr(at + 8, length);
    if ((type == "tEXt" || type == "iTXt") && data.rfind(std::string("Title") + '\0', 0) == 0) {
      if (type == "tEXt") return data.substr(6);
      // keyword NUL, compression flag and method, language NUL, translated keyword NUL, text
      std::size_t p = data.find('\0', 8);
      p = p == std::string::npos ? p : data.find('\0', p + 1);
      return p == std::string::npos ? "" : data.substr(p + 1);
    }
    at += 12 + length;
  }
  return {};
}

TEST_F(ResponseCli, TheSingleResponsesTitleSaysWhatItIsRelativeTo) {
  struct Case {
    const char* what;
    std::vector<std::string> setting;
    std::string names;
  };
  const Case cases[] = {
      {"the defaults", {}, "at default setting "},
      {"a set", {"--set", "Treble=3"}, "at Treble +3.0 "},
      {"a preset and a set", {"--preset", "Growl", "--set", "Treble=3"}, "at Growl with Treble +3.0 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args{"response", at("r.png")};
    args.insert(args.end(), c.setting.begin(), c.setting.end());
    const Result r = run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string title = pngTitle(readAll(at("r.png")));
    EXPECT_NE(title.find(c.names), std::string::npos) << title;
    EXPECT_NE(title.find("dB re 1 kHz"), std::string::npos) << title;
  }
}

}  // namespace
