// The editor's drawing, read back from image surfaces: the panel cache, the pointers and LEDs over
// the photograph, the lever switches, the drive meters, the INPUT/OUTPUT knobs, the plot's grid
// and curves, the placement of texts, the read-out tooltip and the rate limit on curve requests.
// Every render is also saved as a PNG under Q3_SHOTS_DIR for a look by eye.
#include <gtest/gtest.h>

#include <cairo.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "gui/panel.h"

namespace {

using q3gui::Gui;

constexpr double kPi = 3.14159265358979323846;

struct Rgb {
  int r, g, b;
};

std::ostream& operator<<(std::ostream& o, Rgb c) {
  return o << "(" << c.r << ", " << c.g << ", " << c.b << ")";
}

::testing::AssertionResult near(Rgb got, Rgb want, int tol = 3) {
  if (std::abs(got.r - want.r) <= tol && std::abs(got.g - want.g) <= tol &&
      std::abs(got.b - want.b) <= tol)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "pixel " << got << ", expected " << want << " +-" << tol;
}

constexpr Rgb kBlack10{10, 10, 10};
constexpr Rgb kStrip{25, 27, 31};
constexpr Rgb kPlotBg{20, 22, 26};
constexpr Rgb kPointer{28, 28, 30};
constexpr Rgb kRing{208, 154, 16};
constexpr Rgb kTrough{15, 17, 20};
constexpr Rgb kGreen{62, 194, 90}, kAmber{232, 178, 60}, kRed{255, 59, 42};
constexpr Rgb kZeroLine{90, 94, 102}, kLevelLine{42, 45, 51};
constexpr Rgb kNowCurve{77, 163, 255}, kRefCurve{141, 145, 154};
constexpr Rgb kSelected{255, 217, 138}, kUnselected{80, 83, 90};

// An editor record wired to a parameter array holding the plug-in's defaults, drawn into an image
// surface of the editor's size that starts out magenta, so that unpainted pixels stand out.
class Rig {
 public:
  double p[20] = {5, 0, 0, 0, 0, 5, 5, 0, 1, 0, 5, 5, 0, 1, 1, 100, 0, 0, 0, 0};
  std::string status = "engine ready";
  std::vector<double> now = std::vector<double>(120, 1.0);  // what askCurves hands out
  std::vector<double> ref = std::vector<double>(120, 0.0);
  int asks = 0;
  Gui g;

  explicit Rig(int w) {
    g.width = w;
    g.height = heightOf(w);
    g.getParam = [this](int id) { return id >= 0 && id < 20 ? p[id] : 0.0; };
    g.setParam = [this](int id, double v) {
      if (id >= 0 && id < 20) p[id] = v;
    };
    g.statusText = [this] { return status; };
    g.askCurves = [this](std::vector<double>& a, std::vector<double>& b) {
      ++asks;
      a = now;
      b = ref;
    };
  }
  ~Rig() {
    if (surf_) cairo_surface_destroy(surf_);
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  static int heightOf(int w) { return static_cast<int>(std::lround(w * 990.0 / 2000.0)); }
  double s() const { return g.width / 2000.0; }
  double t() const { return g.width / 1200.0; }

  void resize(int w) {
    g.width = w;
    g.height = heightOf(w);
  }

  // One pass of drawTo; shot names a PNG to keep.
  void draw(const char* shot = nullptr) {
    if (!surf_ || cairo_image_surface_get_width(surf_) != g.width ||
        cairo_image_surface_get_height(surf_) != g.height) {
      if (surf_) cairo_surface_destroy(surf_);
      surf_ = cairo_image_surface_create(CAIRO_FORMAT_RGB24, g.width, g.height);
    }
    cairo_t* cr = cairo_create(surf_);
    cairo_set_source_rgb(cr, 1, 0, 1);  // magenta shows whatever is left unpainted
    cairo_paint(cr);
    cairo_matrix_t before, after;
    cairo_get_matrix(cr, &before);
    g.drawTo(cr);
    cairo_get_matrix(cr, &after);
    EXPECT_EQ(before.yy, after.yy);
    EXPECT_EQ(before.y0, after.y0);
    EXPECT_EQ(cairo_status(cr), CAIRO_STATUS_SUCCESS);
    cairo_destroy(cr);
    cairo_surface_flush(surf_);
    if (shot) {
      std::filesystem::create_directories(Q3_SHOTS_DIR);
      const std::string path = std::string(Q3_SHOTS_DIR) + "/draw_" + shot + ".png";
      cairo_surface_write_to_png(surf_, path.c_str());
    }
  }

  Rgb at(int x, int y) const {
    if (!surf_ || x < 0 || y < 0 || x >= cairo_image_surface_get_width(surf_) ||
        y >= cairo_image_surface_get_height(surf_)) {
      ADD_FAILURE() << "pixel (" << x << ", " << y << ") outside the editor";
      return {-1, -1, -1};
    }
    const unsigned char* d = cairo_image_surface_get_data(surf_);
    const auto v = *reinterpret_cast<const std::uint32_t*>(
        d + static_cast<std::size_t>(y) * cairo_image_surface_get_stride(surf_) + 4 * x);
    return {int(v >> 16 & 255), int(v >> 8 & 255), int(v & 255)};
  }
  // The pixel containing a point in panel units, lower units or plot units (lower y + 150).
  Rgb panel(double x, double y) const { return at(px(x * s()), px(y * s())); }
  Rgb lower(double x, double y) const { return at(px(x * t()), px(240 * s() + y * t())); }
  Rgb plot(double x, double y) const { return lower(x, y + 150); }

 private:
  static int px(double v) { return static_cast<int>(std::floor(v)); }
  cairo_surface_t* surf_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// The photograph and its cache

TEST(DrawPanel, DecodesThePhotographOnceAsRgb24OfPanelSize) {
  Rig rig(1000);
  rig.g.decodePanel();
  cairo_surface_t* img = rig.g.panelImage;
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(cairo_image_surface_get_format(img), CAIRO_FORMAT_RGB24);
  EXPECT_EQ(cairo_image_surface_get_width(img), 2000);
  EXPECT_EQ(cairo_image_surface_get_height(img), 240);
  rig.g.decodePanel();
  EXPECT_EQ(rig.g.panelImage, img);
}

TEST(DrawPanel, CacheHoldsThePhotographAtTheEditorsScale) {
  struct Case {
    int w, cacheW, cacheH;
  } cases[] = {{1000, 1000, 120},
               {1234, 1234, 149},
               {2000, 2000, 240},
               // 2007 / 2000 x 2000 and 2075 / 2000 x 240 come out a hair above 2007 and 249 in
               // doubles; the cache must not grow a pixel for that.
               {2007, 2007, 241},
               {2075, 2075, 249}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.w);
    Rig rig(c.w);
    rig.g.decodePanel();
    rig.draw(("cache_" + std::to_string(c.w)).c_str());
    ASSERT_NE(rig.g.panelCache, nullptr);
    EXPECT_EQ(cairo_image_surface_get_format(rig.g.panelCache), CAIRO_FORMAT_RGB24);
    EXPECT_EQ(cairo_image_surface_get_width(rig.g.panelCache), c.cacheW);
    EXPECT_EQ(cairo_image_surface_get_height(rig.g.panelCache), c.cacheH);
    EXPECT_DOUBLE_EQ(rig.g.panelCacheScale, c.w / 2000.0);
  }
}

TEST(DrawPanel, AtWidth1000TheEditorEndsWithThePlotAtRow495) {
  Rig rig(1000);
  rig.g.decodePanel();
  rig.draw();
  ASSERT_EQ(rig.g.height, 495);
  // The plot's background reaches the last row, to the right of the grid (x > 1182 lower units).
  EXPECT_TRUE(near(rig.at(995, 494), kPlotBg, 0));
  EXPECT_TRUE(near(rig.at(3, 494), kPlotBg, 0));
}

TEST(DrawPanel, PhotographAtScaleOneIsCopiedPixelForPixel) {
  Rig rig(2000);
  rig.g.decodePanel();
  rig.draw();
  const unsigned char* d = cairo_image_surface_get_data(rig.g.panelImage);
  const int stride = cairo_image_surface_get_stride(rig.g.panelImage);
  // Corners and an edge point, away from the knobs and LEDs.
  for (auto [x, y] : {std::pair{3, 3}, std::pair{1996, 236}, std::pair{100, 230}}) {
    const auto v = *reinterpret_cast<const std::uint32_t*>(d + y * stride + 4 * x);
    EXPECT_TRUE(near(rig.at(x, y), {int(v >> 16 & 255), int(v >> 8 & 255), int(v & 255)}, 1))
        << x << ", " << y;
  }
}

TEST(DrawPanel, CacheIsRebuiltOnlyWhenTheScaleChanges) {
  Rig rig(1234);
  rig.g.decodePanel();
  rig.draw();
  cairo_surface_t* first = rig.g.panelCache;
  ASSERT_NE(first, nullptr);

  // Mark the cache: a pass that reuses it shows the mark, a rebuilt one would not.
  cairo_t* c = cairo_create(first);
  cairo_set_source_rgb(c, 0, 1, 0);
  cairo_paint(c);
  cairo_destroy(c);
  cairo_surface_mark_dirty(first);
  rig.draw();
  EXPECT_EQ(rig.g.panelCache, first);
  EXPECT_TRUE(near(rig.at(5, 5), {0, 255, 0}, 0));

  rig.resize(1000);
  rig.draw();
  ASSERT_NE(rig.g.panelCache, nullptr);
  EXPECT_EQ(cairo_image_surface_get_width(rig.g.panelCache), 1000);
  EXPECT_DOUBLE_EQ(rig.g.panelCacheScale, 0.5);
  EXPECT_FALSE(near(rig.at(5, 5), {0, 255, 0}, 40));
  cairo_surface_t* second = rig.g.panelCache;
  rig.draw();
  EXPECT_EQ(rig.g.panelCache, second);
}

TEST(DrawPanel, WithoutAPhotographThePanelStripIsPlainAndNothingBreaks) {
  Rig rig(1400);
  rig.draw();
  EXPECT_EQ(rig.g.panelCache, nullptr);
  EXPECT_TRUE(near(rig.panel(20, 20), kBlack10, 0));
  EXPECT_TRUE(near(rig.panel(1990, 230), kBlack10, 0));
  EXPECT_TRUE(near(rig.lower(400, 140), kStrip, 0));
}

// ---------------------------------------------------------------------------------------------
// Overlays on the panel (drawn without the photograph, so that only the overlays show)

TEST(DrawPanel, KnobPointersTurnWithTheirPosition) {
  // Position 0 points 150 degrees left of straight up, 5 straight up, 10 150 degrees right;
  // bipolar parameters sit at value + 5.
  struct Case {
    const char* what;
    int knob, param;
    double value, degrees;
  } cases[] = {
      {"TREBLE +5", 1, 1, 5, 150},         {"TREBLE -5", 1, 1, -5, -150},
      {"VOLUME 5", 0, 0, 5, 0},            {"VOLUME 0", 0, 0, 0, -150},
      {"EQ 1 LEVEL -2.5", 4, 4, -2.5, -75}, {"EQ 2 Q 10", 9, 10, 10, 150},
      {"EQ 2 PRESET +2", 11, 12, 2, 60},    {"EQ 1 FREQUENCY 1", 6, 6, 1, -120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(2000);
    rig.p[c.param] = c.value;
    rig.draw();
    const double x = q3gui::Q3KNOB[c.knob][0], y = q3gui::Q3KNOB[c.knob][1];
    const double r = q3gui::Q3KNOB[c.knob][2];
    const double a = c.degrees * kPi / 180, L = 0.4 * r;
    EXPECT_TRUE(near(rig.panel(x + L * std::sin(a), y - L * std::cos(a)), kPointer));
    // Nothing on the other side of the centre.
    EXPECT_TRUE(near(rig.panel(x - L * std::sin(a), y + L * std::cos(a)), kBlack10, 0));
  }
}

TEST(DrawPanel, CrossoverKnobsAreNotSimulatedAndGetNoPointer) {
  Rig rig(2000);
  rig.draw();
  for (int k = 12; k < 15; ++k)
    EXPECT_TRUE(near(rig.panel(q3gui::Q3KNOB[k][0], q3gui::Q3KNOB[k][1] - 10), kBlack10, 0)) << k;
  // Whereas a simulated knob at position 5 points straight up.
  EXPECT_TRUE(near(rig.panel(q3gui::Q3KNOB[5][0], q3gui::Q3KNOB[5][1] - 10), kPointer));
}

TEST(DrawPanel, EqLedsShowTheFootSwitchesWithAGlowWhenLit) {
  struct Case {
    double eq1, eq2;
  } cases[] = {{1, 0}, {0, 1}, {1, 1}, {0, 0}, {0.6, 0.4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.eq1 << " " << c.eq2);
    Rig rig(2000);
    rig.p[8] = c.eq1;
    rig.p[13] = c.eq2;
    rig.draw();
    const double on[2] = {c.eq1, c.eq2};
    for (int i = 0; i < 2; ++i) {
      const double x = q3gui::Q3LED[i][0], y = q3gui::Q3LED[i][1];
      const Rgb centre = rig.panel(x, y), halo = rig.panel(x + 10, y);
      if (on[i] > 0.5) {
        // The glow adds a little of its own orange to the red at the centre.
        EXPECT_TRUE(near(centre, {255, 58, 40}, 4)) << "LED " << i;
        EXPECT_GT(halo.r, 60) << "LED " << i << ": no glow outside the LED";
        EXPECT_GT(halo.r, 2 * halo.g);
      } else {
        EXPECT_TRUE(near(centre, {70, 22, 26})) << "LED " << i;
        EXPECT_TRUE(near(halo, kBlack10, 0)) << "LED " << i;
      }
    }
  }
}

TEST(DrawPanel, HoverAndDragRingsAroundThePointedControl) {
  struct Case {
    const char* what;
    int hover, drag;
    int knob;  // ring at 1.1 r around this panel knob, or -1
    int led;   // ring at 13 around this LED, or -1
  } cases[] = {
      {"hovered knob", 2, -1, 2, -1},
      {"dragged knob", -1, 7, 7, -1},
      {"hovered LED", q3gui::LED_EQ2, -1, -1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(2000);
    rig.g.hover = c.hover;
    rig.g.dragKnob = c.drag;
    rig.draw();
    for (int k = 0; k < 12; ++k) {
      const double x = q3gui::Q3KNOB[k][0], y = q3gui::Q3KNOB[k][1], r = 1.1 * q3gui::Q3KNOB[k][2];
      // Left of the centre, where no pointer at its default position reaches.
      const Rgb px = rig.panel(x - r, y);
      if (k == c.knob)
        EXPECT_TRUE(near(px, kRing)) << "knob " << k;
      else
        EXPECT_TRUE(near(px, kBlack10, 0)) << "knob " << k;
    }
    for (int i = 0; i < 2; ++i) {
      const Rgb px = rig.panel(q3gui::Q3LED[i][0], q3gui::Q3LED[i][1] + 13);
      if (i == c.led)
        EXPECT_TRUE(near(px, kRing, 6)) << "LED " << i;
      else
        EXPECT_FALSE(near(px, kRing, 40)) << "LED " << i;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The lower strip (drawn at 2400 pixels: two pixels per lower unit)

TEST(DrawStrip, BackgroundTopLineAndPlotBackground) {
  Rig rig(2400);
  rig.draw("strip");
  EXPECT_TRUE(near(rig.lower(400, 140), kStrip, 0));
  EXPECT_TRUE(near(rig.lower(400, 0.25), {42, 45, 51}, 0));
  EXPECT_TRUE(near(rig.lower(400, 1.25), kStrip, 0));
  EXPECT_TRUE(near(rig.plot(1190, 150), kPlotBg, 0));
  EXPECT_TRUE(near(rig.plot(5, 296), kPlotBg, 0));
}

// The first and last ink columns in a band of rows that differ from the background.
std::pair<int, int> inkColumns(const Rig& rig, int x0, int x1, int y0, int y1, Rgb bg) {
  int first = -1, last = -1;
  for (int x = x0; x < x1; ++x)
    for (int y = y0; y < y1; ++y)
      if (!near(rig.at(x, y), bg, 6)) {
        if (first < 0) first = x;
        last = x;
        break;
      }
  return {first, last};
}

// The ink width of a text in "Sans" at a size, in lower units at two pixels each.
double inkWidth(const char* s, double size) {
  cairo_surface_t* sf = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
  cairo_t* cr = cairo_create(sf);
  cairo_scale(cr, 2, 2);
  cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, size);
  cairo_text_extents_t e;
  cairo_text_extents(cr, s, &e);
  cairo_destroy(cr);
  cairo_surface_destroy(sf);
  return e.width;
}

TEST(DrawStrip, VersionStartsAtX16AndStatusEndsAtX1184) {
  Rig rig(2400);
  rig.status = "running 2x \xc2\xb7 48 kHz";
  rig.draw();
  // Text rows above the baseline 20, in lower units (2 pixels each), below the photograph.
  const int y0 = 288 + 2 * 6, y1 = 288 + 2 * 20;
  const auto [vFirst, vLast] = inkColumns(rig, 0, 800, y0, y1, kStrip);
  EXPECT_NEAR(vFirst, 2 * 16, 1);
  EXPECT_NEAR(vLast, 2 * (16 + inkWidth("PLUGIN VERSION 1.12", 12)), 2);
  const auto [sFirst, sLast] = inkColumns(rig, 1400, 2400, y0, y1, kStrip);
  EXPECT_NEAR(sLast, 2 * 1184 - 1, 1);
  EXPECT_NEAR(sFirst, 2 * (1184 - inkWidth(rig.status.c_str(), 12)), 2);

  // Without a status callable only the version is drawn.
  rig.g.statusText = nullptr;
  rig.draw();
  EXPECT_EQ(inkColumns(rig, 1200, 2400, y0, y1, kStrip).first, -1);
}

TEST(DrawStrip, LeverSwitchesPointAtTheSelectedPosition) {
  // Lever tips at y 57 (upper position) and 119 (lower); the middle of POT TAPER shows a ball in
  // the nut instead. Dots at x c + 13, y 61 / 115, or 61 / 88 / 115 for three positions.
  struct Case {
    const char* what;
    int param;
    double value;
    double c;
    int n, selected;
  } cases[] = {
      {"2x", 16, 0, 60, 2, 0},          {"4x", 16, 1, 60, 2, 1},
      {"CLIP", 14, 1, 172, 2, 0},       {"LINEAR", 14, 0, 172, 2, 1},
      {"power 0.5 is linear", 14, 0.5, 172, 2, 1},
      {"LOG 15 %", 18, 0, 290, 3, 0},   {"LOG 10 %", 18, 1, 290, 3, 1},
      {"LINEAR taper", 18, 2, 290, 3, 2}, {"taper 1.6 rounds to 2", 18, 1.6, 290, 3, 2},
  };
  auto bright = [](Rgb p) { return p.r > 150 && p.g > 150 && p.b > 150; };
  auto dark = [](Rgb p) { return p.r < 80 && p.g < 80 && p.b < 80; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(2400);
    rig.p[c.param] = c.value;
    rig.draw((std::string("lever_") + std::to_string(c.param) + "_" +
              std::to_string(c.selected)).c_str());
    const bool up = c.selected == 0, down = c.selected == c.n - 1;
    EXPECT_EQ(bright(rig.lower(c.c, 57)), up);
    EXPECT_EQ(dark(rig.lower(c.c, 57)), !up);
    EXPECT_EQ(bright(rig.lower(c.c, 119)), down);
    EXPECT_EQ(dark(rig.lower(c.c, 119)), !down);
    if (c.n == 3) {
      // Left of the shaft, inside the nut's hole: the ball of the middle position, else the hole.
      EXPECT_EQ(bright(rig.lower(c.c - 6, 86)), !up && !down);
      EXPECT_EQ(dark(rig.lower(c.c - 6, 86)), up || down);
    }
    for (int i = 0; i < c.n; ++i) {
      const double y = c.n == 3 ? 61 + 27 * i : 61 + 54 * i;
      EXPECT_TRUE(near(rig.lower(c.c + 13, y), i == c.selected ? kSelected : kUnselected))
          << "dot " << i;
    }
  }
}

TEST(DrawStrip, OversamplingSaysSwitchingUntilTheEngineRunsTheFactorAskedFor) {
  // The sub-title band under the switch (baseline 144), above which the lever and names differ.
  auto band = [](int param, int running) {
    Rig rig(2400);
    rig.p[16] = param;
    rig.g.running4x = running;
    rig.draw((std::string("os_") + std::to_string(param) + std::to_string(running)).c_str());
    std::vector<std::uint32_t> px;
    for (int y = 288 + 2 * 132; y < 288 + 2 * 149; ++y)
      for (int x = 0; x < 2 * 125; ++x) {
        const Rgb c = rig.at(x, y);
        px.push_back(std::uint32_t(c.r) << 16 | c.g << 8 | c.b);
      }
    return px;
  };
  const auto settled2x = band(0, 0), settled4x = band(1, 1);
  const auto to4x = band(1, 0), to2x = band(0, 1);
  EXPECT_EQ(settled2x, settled4x);
  EXPECT_NE(to4x, settled4x);
  EXPECT_EQ(to4x, to2x);
}

TEST(DrawStrip, DriveMetersColourTheirBarsByLevel) {
  // Rows at y = 36 + 18 i; bars from x 561, 158 wide at full scale (150 % for the stages,
  // 125 W for the power amp); amber above 70 % / 70 W, red from 100 % / above 100 W.
  struct Case {
    const char* what;
    int row;
    double level;
    double f;  // bar fraction
    Rgb colour;
  } cases[] = {
      {"stage 30 %", 0, 0.3, 0.2, kGreen},
      {"stage 69 %", 1, 0.69, 0.46, kGreen},
      {"stage 80 %", 2, 0.8, 0.8 / 1.5, kAmber},
      {"stage at the rail", 3, 1.0, 1 / 1.5, kRed},
      {"stage 120 %", 1, 1.2, 0.8, kRed},
      {"stage far over", 0, 3.0, 1.0, kRed},
      {"4.6 W", 4, 4.6, 4.6 / 125, kGreen},
      {"60 W", 4, 60, 0.48, kGreen},
      {"80 W", 4, 80, 0.64, kAmber},
      {"100 W", 4, 100, 0.8, kAmber},
      {"105 W", 4, 105, 0.84, kRed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(2400);
    rig.g.metersLive = true;
    rig.g.stageLevel[c.row] = c.level;
    rig.draw();
    const double y = 36 + 18 * c.row + 6.5;
    EXPECT_TRUE(near(rig.lower(561 + 158 * c.f / 2, y), c.colour));
    // Just short of the bar's end, and just past it the empty trough.
    EXPECT_TRUE(near(rig.lower(561 + 158 * c.f - 1, y), c.colour));
    if (c.f < 0.97) {
      EXPECT_TRUE(near(rig.lower(561 + 158 * c.f + 2, y), kTrough));
    }
    // The other rows stay empty.
    const int other = (c.row + 2) % 5;
    EXPECT_TRUE(near(rig.lower(565, 36 + 18 * other + 6.5), kTrough)) << "row " << other;
  }
}

TEST(DrawStrip, IdleMetersShowNoBarsButKeepTheirHundredPercentMarks) {
  Rig rig(2400);
  rig.g.metersLive = false;
  const double levels[5] = {0.8, 1.2, 0.3, 0.5, 105};
  for (int i = 0; i < 5; ++i) rig.g.stageLevel[i] = levels[i];
  rig.draw("meters_idle");
  // White at alpha 0.45 over the trough.
  const Rgb mark{123, 124, 126};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const double y = 36 + 18 * i + 6.5;
    const double m = i < 4 ? 1 / 1.5 : 0.8;
    EXPECT_TRUE(near(rig.lower(565, y), kTrough));
    EXPECT_TRUE(near(rig.lower(561 + 158 * m * 0.5, y), kTrough));
    EXPECT_TRUE(near(rig.lower(561 + 158 * m, y), mark));
    EXPECT_TRUE(near(rig.lower(561 + 158 * m + 1.5, y), kTrough));
  }
  // The same levels with the engine running do show bars.
  rig.g.metersLive = true;
  rig.draw("meters_live");
  EXPECT_TRUE(near(rig.lower(565, 36 + 6.5), kAmber));
  EXPECT_TRUE(near(rig.lower(565, 36 + 18 * 4 + 6.5), kRed));
}

TEST(DrawStrip, InputAndOutputPointersFollowTheirLaws) {
  // 300 degrees of travel: INPUT logarithmic over 1 .. 5000 mV, OUTPUT linear over -36 .. +24 dB.
  struct Case {
    const char* what;
    int knob;  // 0 INPUT, 1 OUTPUT
    double value, degrees;
  } cases[] = {
      {"1 mV", 0, 1, -150},
      {"0.2 mV is held at 1 mV", 0, 0.2, -150},
      {"100 mV", 0, 100, 300 * std::log(100.0) / std::log(5000.0) - 150},
      {"5000 mV", 0, 5000, 150},
      {"-36 dB", 1, -36, -150},
      {"0 dB", 1, 0, 30},
      {"+24 dB", 1, 24, 150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(2400);
    rig.p[c.knob == 0 ? 15 : 17] = c.value;
    rig.draw();
    const double x = q3gui::KN_X[c.knob], y = 72, a = c.degrees * kPi / 180, L = 12.5;
    EXPECT_TRUE(near(rig.lower(x + L * std::sin(a), y - L * std::cos(a)), {242, 242, 238}));
    EXPECT_TRUE(near(rig.lower(x - L * std::sin(a), y + L * std::cos(a)), {12, 12, 12}));
    // The other knob keeps its default (100 mV; 0 dB).
    const double b = (c.knob == 0 ? 30 : 300 * std::log(100.0) / std::log(5000.0) - 150) * kPi / 180;
    const double x2 = q3gui::KN_X[1 - c.knob];
    EXPECT_TRUE(near(rig.lower(x2 + L * std::sin(b), y - L * std::cos(b)), {242, 242, 238}));
  }
}

TEST(DrawStrip, InputAndOutputRingWhenPointedAt) {
  for (int id : {q3gui::KNOB_INPUT, q3gui::KNOB_OUTPUT}) {
    for (bool drag : {false, true}) {
      SCOPED_TRACE(::testing::Message() << id << (drag ? " dragged" : " hovered"));
      Rig rig(2400);
      (drag ? rig.g.dragKnob : rig.g.hover) = id;
      rig.draw();
      for (int i = 0; i < 2; ++i) {
        const Rgb px = rig.lower(q3gui::KN_X[i] - 28, 72);
        if (q3gui::KNOB_INPUT + i == id)
          EXPECT_TRUE(near(px, {255, 211, 77})) << i;
        else
          EXPECT_TRUE(near(px, kStrip, 0)) << i;
      }
    }
  }
}

TEST(DrawStrip, ReadoutTooltipSitsAtTheTopOfTheStripUnderThePointedControl) {
  Rig rig(2400);
  rig.g.hover = 1;  // TREBLE, x 306 on the panel: 306 x 0.6 = 183.6 in lower units
  rig.draw();
  const Rgb idle = rig.lower(183.6, 4);
  EXPECT_TRUE(near(idle, kStrip, 0)) << "no read-out wanted yet";

  rig.g.showReadout = true;
  rig.draw("readout_treble");
  // Box fill (12, 13, 16) at alpha 0.92 over the strip.
  const Rgb box{13, 14, 17};
  EXPECT_TRUE(near(rig.lower(183.6, 4), box, 2));
  EXPECT_TRUE(near(rig.lower(183.6, 30), kStrip, 0)) << "the box ends above y 24";

  // OUTPUT, in lower units already.
  rig.g.hover = q3gui::KNOB_OUTPUT;
  rig.draw("readout_output");
  EXPECT_TRUE(near(rig.lower(1130, 4), box, 2));

  // A drag wins over the hover.
  rig.g.dragKnob = 10;  // EQ 2 FREQUENCY at 1176 x 0.6 = 705.6
  rig.draw();
  EXPECT_TRUE(near(rig.lower(705.6, 4), box, 2));
  EXPECT_TRUE(near(rig.lower(1130, 4), kStrip, 0));
}

// ---------------------------------------------------------------------------------------------
// The plot

TEST(DrawPlot, GridRangeFollowsTheCurves) {
  // The range keeps 3 dB of air around the curves in 5 dB steps and never shrinks below
  // -25 .. +15 dB; above 60 dB of span the level lines are 10 dB apart.
  struct Case {
    const char* shot;
    double nowValue, refValue, refLast;  // the reference's last point may differ
    double lo, span;
    std::vector<double> lines, noLines;  // levels that have a line / that have none
  } cases[] = {
      {"grid_narrow", 2, -3, -3, -25, 40, {-25, -5, 0, 5, 15}, {-2.5, -22.5}},
      {"grid_wide", 20, -10, -40, -45, 70, {-45, -35, -5, 5, 25}, {0, -40, -30, 10}},
      {"grid_empty", NAN, NAN, NAN, -25, 40, {-25, -10, 0, 15}, {-7.5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shot);
    Rig rig(2400);
    if (std::isnan(c.nowValue)) {
      rig.now.clear();
      rig.ref.clear();
    } else {
      rig.now.assign(120, c.nowValue);
      rig.ref.assign(120, c.refValue);
      rig.ref.back() = c.refLast;
    }
    rig.draw(c.shot);
    // The pixel row inside the 1 unit (2 pixel) wide line at level db.
    auto rowOf = [&](double db) {
      const double y = 260 - (db - c.lo) * 224 / c.span;
      return static_cast<int>(std::floor(288 + 2 * (150 + y) - 0.5));
    };
    // x 90 lies between the 20 Hz and 30 Hz lines.
    for (double db : c.lines)
      EXPECT_TRUE(near(rig.at(180, rowOf(db)), db == 0 ? kZeroLine : kLevelLine)) << db << " dB";
    for (double db : c.noLines) EXPECT_TRUE(near(rig.at(180, rowOf(db)), kPlotBg)) << db << " dB";
  }
}

TEST(DrawPlot, CurvesInTheirColoursAtTheirLevels) {
  Rig rig(2400);
  // Current: +5 dB over the lower half of the points, -5 dB over the upper; reference -12 dB.
  for (int m = 0; m < 120; ++m) rig.now[m] = m < 60 ? 5 : -5;
  rig.ref.assign(120, -12);
  rig.draw("curves");
  // Range -25 .. +15: y(dB) = 260 - (dB + 25) x 5.6; x(point m) = 58 + 1124 m / 119.
  auto y = [](double db) { return 260 - (db + 25) * 5.6; };
  EXPECT_TRUE(near(rig.plot(300, y(5)), kNowCurve));
  EXPECT_TRUE(near(rig.plot(900, y(-5)), kNowCurve));
  // Where the current curve is not, only the grid lines at +5 and -5 dB remain.
  EXPECT_TRUE(near(rig.plot(900, y(5)), kLevelLine));
  EXPECT_TRUE(near(rig.plot(300, y(-5)), kLevelLine));
  // The reference is dashed 8 on, 6 off from its start at x 58.
  EXPECT_TRUE(near(rig.plot(62, y(-12)), kRefCurve));
  EXPECT_TRUE(near(rig.plot(76, y(-12)), kRefCurve));
  EXPECT_TRUE(near(rig.plot(69, y(-12)), kPlotBg));
  // Both start at 20 Hz.
  EXPECT_TRUE(near(rig.plot(55, y(5)), kPlotBg));
}

double steadyNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

TEST(DrawPlot, CurvesAreAskedForOnlyWhenTheirKeyChangesAndAtMostEveryTenthOfASecond) {
  Rig rig(300);  // small, so that a pass takes far less than 0.1 s
  const double before = steadyNow();
  rig.draw();
  const double after = steadyNow();
  EXPECT_EQ(rig.asks, 1);
  // Parameters 0 to 13, 18 and 19 at their defaults.
  EXPECT_EQ(rig.g.plotKey, "5|0|0|0|0|5|5|0|1|0|5|5|0|1|0|0|");
  EXPECT_FALSE(rig.g.plotPending);
  EXPECT_EQ(rig.g.curveNow.size(), 120u);
  EXPECT_EQ(rig.g.curveRef.size(), 120u);
  EXPECT_GE(rig.g.plotAskedAt, before);
  EXPECT_LE(rig.g.plotAskedAt, after);

  rig.g.plotAskedAt -= 0.2;
  rig.draw();
  EXPECT_EQ(rig.asks, 1) << "unchanged key";

  // Power amp, instrument level, oversampling and output level do not shape the curves.
  rig.p[14] = 0;
  rig.p[15] = 300;
  rig.p[16] = 1;
  rig.p[17] = -6;
  rig.draw();
  EXPECT_EQ(rig.asks, 1);
  EXPECT_FALSE(rig.g.plotPending);

  rig.p[2] = 1.5;
  rig.g.plotAskedAt = steadyNow();  // as if just asked
  rig.draw();
  EXPECT_EQ(rig.asks, 1) << "within 0.1 s of the last request";
  EXPECT_TRUE(rig.g.plotPending);
  rig.draw();
  EXPECT_EQ(rig.asks, 1);
  EXPECT_TRUE(rig.g.plotPending);

  rig.g.plotAskedAt -= 0.2;  // as if 0.2 s had passed
  rig.draw();
  EXPECT_EQ(rig.asks, 2);
  EXPECT_FALSE(rig.g.plotPending);
  EXPECT_EQ(rig.g.plotKey, "5|0|1.5|0|0|5|5|0|1|0|5|5|0|1|0|0|");

  rig.p[18] = 2;
  rig.p[19] = 1;
  rig.p[6] = 7.25;
  rig.g.plotAskedAt -= 0.2;
  rig.g.plotKey.clear();  // also what the timer does when a new plot engine is ready
  rig.draw();
  EXPECT_EQ(rig.asks, 3);
  EXPECT_EQ(rig.g.plotKey, "5|0|1.5|0|0|5|7.25|0|1|0|5|5|0|1|2|1|");
}

TEST(DrawPlot, AnEmptyAnswerIsAskedAgainAtOnceOnTheNextChange) {
  Rig rig(1200);
  rig.now.clear();
  rig.ref.clear();  // the plot engine is not ready yet
  rig.draw();
  EXPECT_EQ(rig.asks, 1);
  rig.p[0] = 7;
  rig.draw();
  EXPECT_EQ(rig.asks, 2);
  EXPECT_FALSE(rig.g.plotPending);
  rig.draw();
  EXPECT_EQ(rig.asks, 2) << "unchanged key";
}

TEST(DrawPlot, WithoutAskCurvesNothingIsPending) {
  Rig rig(1200);
  rig.g.askCurves = nullptr;
  rig.g.plotPending = true;
  rig.draw();
  EXPECT_FALSE(rig.g.plotPending);
  EXPECT_TRUE(rig.g.curveNow.empty());
}

// A full editor with the photograph, a running engine and some settings (also kept as PNGs for a
// look by eye): the overlays lie on top of the photograph.
TEST(DrawShots, OverlaysLieOnThePhotograph) {
  for (int w : {1400, 2000}) {
    SCOPED_TRACE(w);
    Rig rig(w);
    rig.g.decodePanel();
    rig.p[0] = 6.5;
    rig.p[1] = 2;
    rig.p[3] = -1.5;
    rig.p[4] = 3;
    rig.p[13] = 0;
    rig.p[16] = 1;
    rig.p[18] = 1;
    rig.p[15] = 350;
    rig.p[17] = -4.5;
    rig.g.running4x = 0;
    rig.g.metersLive = true;
    const double levels[5] = {0.35, 0.82, 1.1, 0.2, 23.4};
    for (int i = 0; i < 5; ++i) rig.g.stageLevel[i] = levels[i];
    rig.g.inputPeakDbfs = -12.34;
    rig.g.hover = 0;
    rig.g.showReadout = true;
    for (int m = 0; m < 120; ++m) {
      const double x = m / 119.0;
      rig.now[m] = 4 * std::exp(-std::pow((x - 0.15) / 0.08, 2)) -
                   6 * std::exp(-std::pow((x - 0.55) / 0.1, 2)) + 3 * x - 8 * (x < 0.05);
      rig.ref[m] = -2 * std::exp(-std::pow((x - 0.5) / 0.15, 2)) - 10 * (x < 0.03);
    }
    rig.draw(("full_" + std::to_string(w)).c_str());
    // VOLUME at 6.5 points 45 degrees right; TREBLE at +2 (position 7) 60 degrees right.
    const double L = 0.4 * 27;
    EXPECT_TRUE(near(rig.panel(214 + L * std::sin(kPi / 4), 140 - L * std::cos(kPi / 4)), kPointer));
    EXPECT_TRUE(near(rig.panel(306 + L * std::sin(kPi / 3), 140 - L * std::cos(kPi / 3)), kPointer));
    EXPECT_TRUE(near(rig.panel(574, 42), {255, 58, 40}, 4));
    EXPECT_TRUE(near(rig.panel(958, 42), {70, 22, 26}));
    EXPECT_TRUE(near(rig.panel(214 - 29.7, 140), kRing));
  }
}

}  // namespace
