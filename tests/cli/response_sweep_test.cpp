// `q3amp response --sweep` run as a user runs it: each curve of a family against the response of
// its own setting from a run of its own, the legend's labels as the plug-in shows the values, the
// titles of the pictures saying what the curves are relative to, and the sweeps it refuses.
#include <cairo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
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

  std::vector<std::string> files() const {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(dir_)) v.push_back(e.path().filename().string());
    return v;
  }

  fs::path dir_;
};

// A CSV of numbers under one line of headings (none of which holds a comma here).
struct Table {
  std::vector<std::string> headings;
  std::vector<std::vector<double>> rows;
};

std::vector<std::string> cells(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream in(line);
  for (std::string c; std::getline(in, c, ',');) out.push_back(c);
  return out;
}

Table readTable(const std::string& path) {
  Table t;
  std::ifstream in(path);
  std::string line;
  if (std::getline(in, line)) t.headings = cells(line);
  while (std::getline(in, line)) {
    std::vector<double> row;
    for (const std::string& c : cells(line)) row.push_back(std::strtod(c.c_str(), nullptr));
    t.rows.push_back(row);
  }
  return t;
}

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

// A PNG file's width, or 0 when cairo does not read it as one.
int pngWidth(const std::string& path) {
  cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
  const int w = cairo_surface_status(s) == CAIRO_STATUS_SUCCESS ? cairo_image_surface_get_width(s) : 0;
  cairo_surface_destroy(s);
  return w;
}

const char* const kRefHeading = "dB re 1 kHz at volume 5 with tone and EQ flat";

TEST_F(ResponseCli, EachCurveIsTheResponseOfItsSettingAlone) {
  struct Case {
    const char* what;
    std::vector<std::string> setting;  // --preset and --set options, as typed
    std::string name;                  // the swept parameter as typed
    std::vector<std::string> values;   // as typed
    std::string shown;                 // the parameter's name in the legend
    std::vector<std::string> labels;   // the values as the plug-in shows them
    std::string rest;                  // what the title says of the rest of the setting
  };
  const Case cases[] = {
      {"a bipolar knob over its range", {}, "Bass", {"-5", "-2.5", "0", "2.5", "5"}, "Bass",
       {"-5.0", "-2.5", "+0.0", "+2.5", "+5.0"}, "the rest at default setting"},
      {"a dial by its id, over a preset and a set",
       {"--preset", "Growl", "--set", "EQ 1: Level=4"}, "6", {"0", "5", "10"}, "EQ 1: Frequency",
       {"0.0 (50 Hz)", "5.0 (250 Hz)", "10.0 (2340 Hz)"}, "the rest at Growl with EQ 1: Level +4.0"},
      {"a choice by its labels in any case",
       {"--set", "Volume=3", "--set", "EQ 2: Level=5"}, "pot taper", {"linear", "log 10", "Log 15 % (original)"},
       "Pot taper", {"Linear", "Log 10 %", "Log 15 % (original)"}, "the rest at Volume 3.0, EQ 2: Level +5.0"},
      {"a foot switch that a --set also set: the sweep wins and the title leaves it out",
       {"--set", "EQ 2: Level=-5", "--set", "EQ 2: On (foot switch)=Off"}, "EQ 2: On", {"Off", "On"}, "EQ 2: On",
       {"Off", "On"}, "the rest at EQ 2: Level -5.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string sweep = c.name + "=";
    for (std::size_t i = 0; i < c.values.size(); ++i) sweep += (i ? "," : "") + c.values[i];
    std::vector<std::string> args{"response", at("family.csv"), "--sweep", sweep};
    args.insert(args.end(), c.setting.begin(), c.setting.end());
    const Result family = run(args);
    ASSERT_EQ(family.code, 0) << family.err;
    const Table t = readTable(at("family.csv"));

    // The headings: the frequency, a curve per value labelled as the plug-in shows it, then the
    // reference; each saying what the values are relative to.
    std::vector<std::string> want{"frequency_hz"};
    for (const std::string& l : c.labels) want.push_back("dB re 1 kHz at " + c.shown + " " + l);
    want.push_back(kRefHeading);
    EXPECT_EQ(t.headings, want);
    ASSERT_EQ(t.rows.size(), 120u);

    // The same setting without the sweep gives the reference; with each value set alone, the curve.
    std::vector<std::string> plain{"response", at("one.csv")};
    plain.insert(plain.end(), c.setting.begin(), c.setting.end());
    Result one = run(plain);
    ASSERT_EQ(one.code, 0) << one.err;
    const Table base = readTable(at("one.csv"));
    ASSERT_EQ(base.rows.size(), 120u);
    const std::size_t n = c.values.size();
    for (std::size_t k = 0; k < 120; ++k) {
      ASSERT_EQ(t.rows[k].size(), n + 2) << k;
      // Both files print six decimals of the same arithmetic: they differ by a rounding at most.
      EXPECT_NEAR(t.rows[k][0], base.rows[k][0], 1.01e-6) << k;
      EXPECT_NEAR(t.rows[k][n + 1], base.rows[k][2], 1.01e-6) << k;
    }
    for (std::size_t i = 0; i < n; ++i) {
      SCOPED_TRACE(c.labels[i]);
      std::vector<std::string> single = plain;
      single.insert(single.end(), {"--set", c.name + "=" + c.values[i]});
      one = run(single);
      ASSERT_EQ(one.code, 0) << one.err;
      const Table alone = readTable(at("one.csv"));
      ASSERT_EQ(alone.rows.size(), 120u);
      for (std::size_t k = 0; k < 120; ++k) EXPECT_NEAR(t.rows[k][i + 1], alone.rows[k][1], 1.01e-6) << k;
    }

    // The picture of the same sweep, titled with the control, the rest of the setting and the
    // reference point of its dB.
    args[1] = at("family.png");
    const Result png = run(args);
    ASSERT_EQ(png.code, 0) << png.err;
    EXPECT_EQ(pngWidth(at("family.png")), 1200);
    const std::string title = pngTitle(readAll(at("family.png")));
    EXPECT_NE(title.find("over " + c.shown + ", " + c.rest + " "), std::string::npos) << title;
    EXPECT_NE(title.find("dB re 1 kHz"), std::string::npos) << title;
  }
}

// The family in the order the values were given, told apart by physics alone: above the
// treble network's corner more treble is more level, and every curve is 0 dB at 1 kHz.
TEST_F(ResponseCli, TheCurvesFollowTheOrderOfTheValues) {
  const Result r = run({"response", at("t.csv"), "--sweep", "Treble=-5,-2.5,0,2.5,5"});
  ASSERT_EQ(r.code, 0) << r.err;
  const Table t = readTable(at("t.csv"));
  ASSERT_EQ(t.rows.size(), 120u);
  auto nearest = [&t](double hz) {
    std::size_t best = 0;
    for (std::size_t k = 0; k < t.rows.size(); ++k)
      if (std::fabs(std::log(t.rows[k][0] / hz)) < std::fabs(std::log(t.rows[best][0] / hz))) best = k;
    return t.rows[best];
  };
  for (double hz : {5000.0, 10000.0}) {
    const std::vector<double> row = nearest(hz);
    ASSERT_EQ(row.size(), 7u);
    for (std::size_t i = 1; i < 5; ++i) EXPECT_GT(row[i + 1], row[i] + 0.1) << hz << " Hz, curve " << i;
  }
  // The grid's point nearest 1 kHz, 977 Hz, lies 2.3 % below it: the steepest curve, treble at an
  // end, has moved less than 0.15 dB there (its slope near 1 kHz is under 4 dB an octave).
  const std::vector<double> at1k = nearest(1000.0);
  for (std::size_t i = 1; i <= 5; ++i) EXPECT_NEAR(at1k[i], 0.0, 0.15) << "curve " << i;
}

// --relative-to moves every curve, the reference too, to read 0 dB at the frequency given; here
// at points of the grid, where the curves relative to 1 kHz give the shift directly.
TEST_F(ResponseCli, RelativeToMovesEveryCurveToReadZeroThere) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string hz;       // a grid frequency, as the CSV prints it
    std::size_t k;        // its index on the grid
    std::string heading;  // the first curve's heading, or empty for the two-curve file
  };
  const Case cases[] = {
      {"the current setting and the neutral one", {"--set", "Treble=4", "--set", "Bass=-3"}, "6638.017592", 100, ""},
      {"a sweep", {"--sweep", "Treble=-5,0,5"}, "35.738049", 10, "dB re 35.738 Hz at Treble -5.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args{"response", at("base.csv")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    args[1] = at("moved.csv");
    args.insert(args.end(), {"--relative-to", c.hz});
    r = run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    const Table base = readTable(at("base.csv")), moved = readTable(at("moved.csv"));
    ASSERT_EQ(base.rows.size(), 120u);
    ASSERT_EQ(moved.rows.size(), 120u);
    if (!c.heading.empty()) {
      EXPECT_EQ(moved.headings.at(1), c.heading);
    }
    for (std::size_t k = 0; k < 120; ++k)
      for (std::size_t col = 1; col < base.rows[k].size(); ++col) {
        // Three numbers of six decimals each: at most three roundings apart.
        EXPECT_NEAR(moved.rows[k][col], base.rows[k][col] - base.rows[c.k][col], 1.6e-6) << k << ", column " << col;
        EXPECT_NEAR(moved.rows[k][0], base.rows[k][0], 1e-9) << k;
      }
  }
  for (const char* hz : {"19", "20001", "treble"}) {
    SCOPED_TRACE(hz);
    const Result r = run({"response", at("r.csv"), "--relative-to", hz});
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find("20 to 20000"), std::string::npos) << r.err;
  }
}

TEST_F(ResponseCli, TheSingleResponsesTitleSaysWhatItIsRelativeTo) {
  struct Case {
    const char* what;
    std::vector<std::string> setting;
    std::string names;
    std::string relativeTo = "dB re 1 kHz";
  };
  const Case cases[] = {
      {"the defaults", {}, "at default setting "},
      {"a set", {"--set", "Treble=3"}, "at Treble +3.0 "},
      {"a preset and a set", {"--preset", "Growl", "--set", "Treble=3"}, "at Growl with Treble +3.0 "},
      {"another frequency", {"--set", "Treble=3", "--relative-to", "50"}, "at Treble +3.0 ", "dB re 50 Hz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args{"response", at("r.png")};
    args.insert(args.end(), c.setting.begin(), c.setting.end());
    const Result r = run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string title = pngTitle(readAll(at("r.png")));
    EXPECT_NE(title.find(c.names), std::string::npos) << title;
    EXPECT_NE(title.find(c.relativeTo), std::string::npos) << title;
  }
}

TEST_F(ResponseCli, ABadSweepIsAUsageErrorThatSaysWhy) {
  struct Case {
    const char* what;
    std::string sweep;
    std::string mentions;
  };
  const Case cases[] = {
      {"no values", "Bass", "NAME=VALUE,VALUE"},
      {"one value", "Bass=2", "two or more"},
      {"an empty value", "Bass=1,,2", "empty value"},
      {"a trailing comma", "Bass=1,2,", "empty value"},
      {"an unknown parameter, with the name meant", "Bas=1,2", "\"Bass\""},
      {"a value out of range", "Bass=-6,0", "runs from -5 to 5"},
      {"a label the choice does not have", "Pot taper=Log 15,Curved", "Curved"},
      {"the same value twice, typed two ways", "Bass=1,+1.0,2", "twice"},
      {"the setting's own value alone", "Treble=0,0", "one value"},
      {"ten values", "Bass=-5,-4,-3,-2,-1,1,2,3,4,5", "at most 9"},
      {"a level, which the curves do not show", "Output level=-6,0", "does not change the small-signal response"},
      {"the clipping, which the curves do not show", "Power amp=Linear,On", "does not change the small-signal response"},
  };
  for (const Case& c : cases)
    for (const char* out : {"bad.csv", "bad.png"}) {
      SCOPED_TRACE(std::string(c.what) + ", " + out);
      const Result r = run({"response", at(out), "--sweep", c.sweep});
      EXPECT_EQ(r.code, 2) << r.err;
      EXPECT_EQ(r.err.rfind("q3amp: ", 0), 0u) << r.err;
      EXPECT_TRUE(!r.err.empty() && r.err.find('\n') == r.err.size() - 1) << "not one line: " << r.err;
      EXPECT_NE(r.err.find(c.mentions), std::string::npos) << r.err;
      EXPECT_TRUE(files().empty()) << r.err;
    }
}

}  // namespace
