// The response plot as PNG and CSV: pixels read back where the editor's scale rules put the
// curves and grid lines, the CSV's exact text, and failures that leave no file behind.
#include "cli/plot.h"

#include <cairo.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The plot's layout: the image is 1200 x 500, the plot area spans x 58 .. 1182 (20 Hz .. 20 kHz)
// and y 40 .. 450 (the top and the bottom of the dB range).
constexpr double kLeft = 58, kRight = 1182, kTop = 40, kBottom = 450;

double xOf(double f) { return kLeft + (kRight - kLeft) * std::log(f / 20) / std::log(1000.0); }
double yOf(double db, double lo, double hi) { return kBottom - (db - lo) * (kBottom - kTop) / (hi - lo); }

struct Rgb {
  int r, g, b;
};
constexpr Rgb kBackground{20, 22, 26}, kCurrent{77, 163, 255}, kReference{141, 145, 154}, kTitle{200, 204, 212};

bool near(Rgb a, Rgb b, int tol = 3) {
  return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol;
}

class Image {
 public:
  explicit Image(const std::string& path) {
    cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
      w_ = cairo_image_surface_get_width(s);
      h_ = cairo_image_surface_get_height(s);
      const int stride = cairo_image_surface_get_stride(s);
      const unsigned char* data = cairo_image_surface_get_data(s);
      px_.resize(static_cast<std::size_t>(w_) * h_);
      for (int y = 0; y < h_; ++y)
        for (int x = 0; x < w_; ++x) px_[y * w_ + x] = reinterpret_cast<const std::uint32_t*>(data + y * stride)[x];
    }
    cairo_surface_destroy(s);
  }
  int width() const { return w_; }
  int height() const { return h_; }
  Rgb at(int x, int y) const {
    const std::uint32_t p = px_.at(static_cast<std::size_t>(y) * w_ + x);
    return {int(p >> 16 & 255), int(p >> 8 & 255), int(p & 255)};
  }
  // The brightest red component in column x over the rows around y: a 1 px line at a fractional
  // height covers at least half of one of them.
  int brightestAround(int x, double y) const {
    int m = 0;
    for (int r = int(std::floor(y)) - 1; r <= int(std::floor(y)) + 1; ++r) m = std::max(m, at(x, r).r);
    return m;
  }
  // The same along row y, for a vertical line at x.
  int brightestBeside(double x, int y) const {
    int m = 0;
    for (int c = int(std::floor(x)) - 1; c <= int(std::floor(x)) + 1; ++c) m = std::max(m, at(c, y).r);
    return m;
  }

 private:
  int w_ = 0, h_ = 0;
  std::vector<std::uint32_t> px_;
};

class ScratchDir {
 public:
  ScratchDir() {
    std::string t = (fs::path(::testing::TempDir()) / "q3amp_plot_XXXXXX").string();
    path_ = ::mkdtemp(t.data());
  }
  ~ScratchDir() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return (fs::path(path_) / name).string(); }
  std::vector<std::string> entries() const {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(path_)) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
  }

 private:
  std::string path_;
};

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// 120 points at 20 x 1000^(k/119) Hz, going linearly in k from a to b dB.
std::vector<double> ramp(double a, double b) {
  std::vector<double> v(120);
  for (int k = 0; k < 120; ++k) v[k] = a + (b - a) * k / 119;
  return v;
}

TEST(Q3ampPlot, DrawsBothCurvesWhereTheScaleRulesPutThem) {
  ScratchDir dir;
  // The current setting 0 dB up to 1 kHz and -10 dB above; the reference flat at 0 dB. The range
  // stays at its minimum, -25 .. +15 dB.
  std::vector<double> now(120), ref(120, 0.0);
  for (int k = 0; k < 120; ++k) now[k] = 20 * std::pow(1000.0, k / 119.0) < 1000 ? 0.0 : -10.0;
  std::string error;
  ASSERT_TRUE(q3amp::writeResponsePng(dir / "r.png", now, ref, "RESPONSE", error)) << error;
  const Image img(dir / "r.png");
  ASSERT_EQ(img.width(), 1200);
  ASSERT_EQ(img.height(), 500);
  for (auto [x, y] : {std::pair{2, 2}, {1197, 2}, {2, 497}, {1197, 497}, {600, 300}})
    EXPECT_TRUE(near(img.at(x, y), kBackground)) << x << "," << y;

  // Around 150 Hz (clear of the grid's verticals) both curves lie at 0 dB, y = 193.75: the current
  // one, 3 px wide, is drawn over the dashed reference and covers rows 193 and 194 in full.
  const double y0 = yOf(0, -25, 15), y10 = yOf(-10, -25, 15);
  ASSERT_DOUBLE_EQ(y0, 193.75);
  for (int x = int(xOf(150)) - 15; x <= int(xOf(150)) + 15; ++x)
    for (int y : {193, 194}) EXPECT_TRUE(near(img.at(x, y), kCurrent)) << x << "," << y;

  // Around 3.5 kHz the current curve has stepped down to -10 dB (y = 296.25) and the reference
  // goes on at 0 dB, 2 px wide, in 8 px dashes with 6 px gaps: over 36 px about 20 are grey, the
  // rest show the 0 dB grid line beneath, and none is blue.
  const int x35 = int(xOf(3500));
  for (int y : {295, 296}) EXPECT_TRUE(near(img.at(x35, y), kCurrent)) << y;
  EXPECT_TRUE(near(img.at(x35, int(y10) - 8), kBackground));
  int grey = 0, gap = 0, blue = 0;
  for (int x = x35 - 18; x < x35 + 18; ++x) {
    const Rgb p = img.at(x, int(y0));
    grey += near(p, kReference) ? 1 : 0;
    blue += near(p, kCurrent, 40) ? 1 : 0;
    gap += p.r > kBackground.r + 20 && p.r < kReference.r - 30 && near(p, {p.r, p.r + 4, p.r + 12}, 3) ? 1 : 0;
  }
  EXPECT_GE(grey, 14);
  EXPECT_LE(grey, 24);
  EXPECT_GE(gap, 8);
  EXPECT_EQ(blue, 0);

  // Legend and title in the top strip: the blue and the grey sample lines right of the middle,
  // the title's text at the left.
  int legendBlue = 0, legendGrey = 0, title = 0;
  for (int x = 600; x < 1182; ++x) {
    legendBlue += near(img.at(x, 18), kCurrent) ? 1 : 0;
    legendGrey += near(img.at(x, 18), kReference) ? 1 : 0;
  }
  for (int y = 8; y < 26; ++y)
    for (int x = 58; x < 300; ++x) title += near(img.at(x, y), kTitle, 8) ? 1 : 0;
  EXPECT_GE(legendBlue, 25);
  EXPECT_GE(legendGrey, 12);
  EXPECT_GT(title, 20);
}

// The dB range and its grid follow the curves: 3 dB of air, rounded out to 5 dB, never less than
// -25 .. +15; 10 dB steps from lo once the span exceeds 60 dB, where 0 dB may fall between lines.
TEST(Q3ampPlot, GridFollowsTheCurves) {
  struct Case {
    const char* name;
    std::vector<double> now, ref;
    double lo, hi;
    std::vector<double> lines;   // level lines in the dim grey
    bool zeroLine;               // the brighter 0 dB line
    std::vector<double> absent;  // levels with no line
  };
  const Case cases[] = {
      {"no curves", {}, {}, -25, 15, {10, -20}, true, {2.5, -7.5}},
      {"flat at -10 dB", std::vector<double>(120, -10.0), std::vector<double>(120, -10.0), -25, 15, {10, -20}, true,
       {2.5, 7.5}},
      {"-12 .. +13 dB", ramp(-12, 13), ramp(-12, 13), -25, 20, {15, -15}, true, {17.5, -17.5}},
      {"-35 .. +15 dB, a span of 60", ramp(-35, 15), ramp(-35, 15), -40, 20, {5, -5}, true, {2.5}},
      {"-40 .. +20 dB, a span of 70", ramp(-40, 20), ramp(-40, 20), -45, 25, {5, -5, 15}, false, {0, 10, -10}},
  };
  ScratchDir dir;
  // At 150 Hz no vertical grid line runs, and the curves (at most -20 dB there in these cases) are
  // far from the levels looked at.
  const int x = int(xOf(150));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    ASSERT_TRUE(q3amp::writeResponsePng(dir / "g.png", c.now, c.ref, "", error)) << error;
    const Image img(dir / "g.png");
    for (double db : c.lines) {
      const int r = img.brightestAround(x, yOf(db, c.lo, c.hi));
      EXPECT_GE(r, 28) << db << " dB";
      EXPECT_LE(r, 45) << db << " dB";
    }
    const int zero = img.brightestAround(x, yOf(0, c.lo, c.hi));
    if (c.zeroLine)
      EXPECT_GE(zero, 50);
    else
      EXPECT_LE(zero, 23);
    for (double db : c.absent) EXPECT_LE(img.brightestAround(x, yOf(db, c.lo, c.hi)), 23) << db << " dB";
  }
}

// The frequency grid: brighter lines at the labelled frequencies, dim ones at the other multiples
// of each decade, on a logarithmic axis.
TEST(Q3ampPlot, FrequencyGridIsLogarithmic) {
  struct Line {
    double hz;
    int lo, hi;  // the brightest red component next to it
  };
  const Line lines[] = {
      {50, 38, 60},  {100, 38, 60},  {1000, 38, 60}, {10000, 38, 60},  // labelled: (58, 62, 70)
      {30, 26, 36},  {300, 26, 36},  {3000, 26, 36}, {7000, 26, 36},   // the rest: (35, 38, 43)
      {150, 20, 22}, {1500, 20, 22}, {14000, 20, 22},                   // between lines
  };
  ScratchDir dir;
  std::string error;
  ASSERT_TRUE(q3amp::writeResponsePng(dir / "f.png", {}, {}, "", error)) << error;
  const Image img(dir / "f.png");
  const int row = int(yOf(2.5, -25, 15));  // halfway between two level lines
  for (const Line& l : lines) {
    const int r = img.brightestBeside(xOf(l.hz), row);
    EXPECT_GE(r, l.lo) << l.hz << " Hz";
    EXPECT_LE(r, l.hi) << l.hz << " Hz";
  }
}

TEST(Q3ampPlot, CsvHasOneExactLinePerPoint) {
  ScratchDir dir;
  std::string error;
  // Three points: 20 Hz, 20 x 1000^(1/2) = 632.455532 Hz and 20 kHz.
  ASSERT_TRUE(q3amp::writeResponseCsv(dir / "r.csv", {0, -1.5, 2.25}, {0.125, 0, -3.0000004}, error)) << error;
  EXPECT_EQ(readAll(dir / "r.csv"),
            "frequency_hz,current_db,reference_db\n"
            "20.000000,0.000000,0.125000\n"
            "632.455532,-1.500000,0.000000\n"
            "20000.000000,2.250000,-3.000000\n");

  // The plot's 120 points, written over the first file, which it replaces whole.
  std::vector<double> now(120), ref(120);
  for (int k = 0; k < 120; ++k) now[k] = 0.5 * k, ref[k] = -k;
  ASSERT_TRUE(q3amp::writeResponseCsv(dir / "r.csv", now, ref, error)) << error;
  std::istringstream in(readAll(dir / "r.csv"));
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 121u);
  EXPECT_EQ(lines[0], "frequency_hz,current_db,reference_db");
  EXPECT_EQ(lines[1], "20.000000,0.000000,0.000000");
  EXPECT_EQ(lines[18], "53.653916,8.500000,-17.000000");  // 20 x 1000^(1/7)
  EXPECT_EQ(lines[120], "20000.000000,59.500000,-119.000000");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"r.csv"});
}

TEST(Q3ampPlot, CsvRefusesCurvesOfDifferentLengths) {
  ScratchDir dir;
  std::string error;
  EXPECT_FALSE(q3amp::writeResponseCsv(dir / "r.csv", std::vector<double>(120, 0.0), std::vector<double>(119, 0.0), error));
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(dir.entries().empty());
}

TEST(Q3ampPlot, AFileThatCannotBeWrittenIsReportedAndLeavesNothing) {
  ScratchDir dir;
  fs::create_directory(dir / "taken");
  const std::vector<double> curve(120, 0.0);
  struct Case {
    const char* name;
    std::string path;
    const char* reason;
  };
  const Case cases[] = {
      {"in a missing directory", dir / "missing/r", "No such file or directory"},
      {"onto a directory", dir / "taken", "directory"},
  };
  for (const Case& c : cases) {
    for (bool png : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (png ? ", PNG" : ", CSV"));
      std::string error;
      const bool ok = png ? q3amp::writeResponsePng(c.path, curve, curve, "t", error)
                          : q3amp::writeResponseCsv(c.path, curve, curve, error);
      EXPECT_FALSE(ok);
      EXPECT_NE(error.find(c.reason), std::string::npos) << error;
      EXPECT_EQ(dir.entries(), std::vector<std::string>{"taken"});
      EXPECT_TRUE(fs::is_empty(dir / "taken"));
    }
  }
}

}  // namespace
