// Files q3amp writes appear complete or not at all: the target is untouched until commit, the
// temporary file beside it is gone after a commit or an abandoned write, the list a second Ctrl-C
// cleans up holds exactly the temporary files alive, and a finished file gets the permissions any
// new file gets.
#include "cli/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/interrupt.h"

namespace {

namespace fs = std::filesystem;

class PendingFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/q3amp-files-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string at(const std::string& name) const { return (dir_ / name).string(); }
  // The names in the folder, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string contents(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  static bool listed(const std::string& path) {
    const q3amp::PendingList pending = q3amp::lockPendingList();
    return std::find(pending.paths.begin(), pending.paths.end(), path) != pending.paths.end();
  }

  fs::path dir_;
};

// An old file of the same name stays as it is until the new one is complete, then the new one
// replaces it; no temporary file remains.
TEST_F(PendingFiles, TheTargetChangesOnlyAtCommit) {
  std::ofstream(at("deck.cir")) << "old";
  q3amp::PendingFile file;
  ASSERT_TRUE(file.create(at("deck.cir")).ok());
  EXPECT_EQ(fs::path(file.path()).parent_path(), dir_);
  EXPECT_TRUE(fs::path(file.path()).filename().string().starts_with(".deck.cir.q3amp-")) << file.path();
  EXPECT_TRUE(listed(file.path()));
  ASSERT_TRUE(file.write("new").ok());
  EXPECT_EQ(contents(at("deck.cir")), "old");

  const std::string temp = file.path();
  ASSERT_TRUE(file.commit().ok());
  EXPECT_EQ(contents(at("deck.cir")), "new");
  EXPECT_EQ(names(), std::vector<std::string>{"deck.cir"});
  EXPECT_FALSE(listed(temp));
}

TEST_F(PendingFiles, AnAbandonedFileLeavesNothingAndTheTargetAsItWas) {
  std::ofstream(at("deck.cir")) << "old";
  std::string temp;
  {
    q3amp::PendingFile file;
    ASSERT_TRUE(file.create(at("deck.cir")).ok());
    ASSERT_TRUE(file.write("half").ok());
    temp = file.path();
  }
  EXPECT_EQ(contents(at("deck.cir")), "old");
  EXPECT_EQ(names(), std::vector<std::string>{"deck.cir"});
  EXPECT_FALSE(listed(temp));
}

TEST_F(PendingFiles, AFinishedFileGetsThePermissionsOfAnyNewFile) {
  for (const mode_t mask : {mode_t(022), mode_t(077), mode_t(002)}) {
    SCOPED_TRACE(mask);
    const mode_t old = umask(mask);
    const q3amp::Status s = q3amp::writeTextFile(at("state"), "0=5\n");
    umask(old);
    ASSERT_TRUE(s.ok()) << s.message;
    struct stat st{};
    ASSERT_EQ(stat(at("state").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  }
}

TEST_F(PendingFiles, ANameThatCannotBeWrittenSaysWhyAndLeavesNothing) {
  const std::string target = at("absent/deck.cir");
  const q3amp::Status s = q3amp::writeTextFile(target, "x");
  EXPECT_EQ(s.code, q3amp::kExitFailure);
  EXPECT_EQ(s.message, "cannot write " + target + ": No such file or directory");
  EXPECT_TRUE(names().empty());

  q3amp::PendingFile unnamed;
  EXPECT_EQ(unnamed.create("").message, "cannot write a file without a name");
  EXPECT_EQ(unnamed.commit().message, "cannot write : nothing was written");
}

TEST_F(PendingFiles, SameFileSeesThroughOtherSpellings) {
  std::ofstream(at("in.wav")) << "x";
  EXPECT_TRUE(q3amp::sameFile(at("in.wav"), dir_.string() + "/./in.wav"));
  fs::create_hard_link(at("in.wav"), at("link.wav"));
  EXPECT_TRUE(q3amp::sameFile(at("in.wav"), at("link.wav")));
  std::ofstream(at("other.wav")) << "x";
  EXPECT_FALSE(q3amp::sameFile(at("in.wav"), at("other.wav")));
  EXPECT_FALSE(q3amp::sameFile(at("in.wav"), at("absent.wav")));
}

}  // namespace
