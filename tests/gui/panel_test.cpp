// The panel model without a window: hit tests in both unit systems, the position <-> value laws of
// the knobs, the lever switches, the read-out texts and the change signature.
#include <gtest/gtest.h>

#include <cairo.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gui/panel.h"

namespace {

using q3gui::Gui;

// A record wired to a plain parameter array holding the plug-in's defaults; every write is logged.
class Panel : public ::testing::Test {
 protected:
  // The index is the parameter id: 8 and 13 hold the two EQ switches, 15 the input level in mV, 17
  // the output level in dB and 18 the pot taper. Tests store into this array directly to set up a
  // state, which leaves the write log empty.
  double params[20] = {5, 0, 0, 0, 0, 5, 5, 0, 1, 0, 5, 5, 0, 1, 1, 100, 0, 0, 0, 0};
  std::vector<std::pair<int, double>> writes;
  Gui gui;

  // Both callbacks capture the fixture, which owns the record and the array together, so they stay
  // valid for the whole test. The height stays at 693 even in the tests that change the width.
  void SetUp() override {
    gui.width = 1400;
    gui.height = 693;
    gui.getParam = [this](int id) {
      // A stray id fails the test but still returns a value, so the array is not read past its end
      // and the remaining checks run.
      if (id < 0 || id >= 20) {
        ADD_FAILURE() << "read of parameter " << id;
        return 0.0;
      }
      return params[id];
    };
    gui.setParam = [this](int id, double v) {
      // The write is logged before the range check, so a write to an id outside the array still
      // shows up in the log although nothing is stored.
      writes.emplace_back(id, v);
      if (id >= 0 && id < 20) params[id] = v;
    };
  }

  // The buffer is one byte longer than the size passed on, and that last byte keeps its X unless
  // knobText writes beyond its limit. The returned string ends at the first NUL.
  std::string text(int knob, std::size_t size = 128) const {
    std::vector<char> buf(size + 1, 'X');
    gui.knobText(knob, buf.data(), size);
    EXPECT_EQ(buf[size], 'X') << "written past the given size";
    return std::string(buf.data());
  }
};

// Pixel position of a point given in panel units (s = W / 2000).
std::pair<double, double> panelPx(int w, double x, double y) { return {x * w / 2000.0, y * w / 2000.0}; }
// Pixel position of a point given in lower units (t = W / 1200, origin at pixel y 240 s).
std::pair<double, double> lowerPx(int w, double x, double y) {
  // At width 1200 one lower unit is one pixel and the origin lies at 240 * 0.6 = 144, so the lower
  // point (28, 26) becomes pixel (28, 170).
  return {x * w / 1200.0, 240.0 * w / 2000.0 + y * w / 1200.0};
}

// Probes just inside and just outside pin the reach of a knob: between 35.09 and 35.2 panel units
// for the panel knobs, between 31.95 and 32.05 lower units for 50 and 51. The offset (21, -28) has
// length 35, so it must still hit. A miss gives -1, and so do the crossover knobs and the LEDs.
TEST_F(Panel, HitKnobInPanelAndLowerUnits) {
  struct Case {
    const char* what;
    bool lower;  // the point is in lower units, else panel units
    double x, y;
    int knob;
  };
  const Case cases[] = {
      {"VOLUME centre", false, 214, 140, 0},
      {"TREBLE 35.0 right", false, 306 + 35.0, 140, 1},
      {"TREBLE 35.2 right", false, 306 + 35.2, 140, -1},
      {"TREBLE 35.09 left", false, 306 - 35.09, 140, 1},
      {"BASS 35.0 diagonal", false, 500 + 21, 140 - 28, 3},
      {"BASS 35.2 up", false, 500, 140 - 35.2, -1},
      {"EQ 2 LEVEL centre", false, 990, 140, 8},
      {"EQ 2 PRESET LEVEL 35.0 right", false, 1272 + 35.0, 140, 11},
      {"CROSSOVER LPF centre", false, 1370, 140, -1},
      {"CROSSOVER FREQUENCY centre", false, 1468, 140, -1},
      {"CROSSOVER HPF centre", false, 1566, 140, -1},
      {"EQ 1 LED is no knob", false, 574, 42, -1},
      {"INPUT centre", true, 1020, 72, 50},
      {"INPUT 31.95 right", true, 1020 + 31.95, 72, 50},
      {"INPUT 32.05 right", true, 1020 + 32.05, 72, -1},
      {"INPUT 31.95 down", true, 1020, 72 + 31.95, 50},
      {"INPUT 32.05 up", true, 1020, 72 - 32.05, -1},
      {"OUTPUT centre", true, 1130, 72, 51},
      {"OUTPUT 31.95 left", true, 1130 - 31.95, 72, 51},
      {"OUTPUT 32.05 right", true, 1130 + 32.05, 72, -1},
      {"lower area left", true, 600, 72, -1},
  };
  // Only the width changes here, so the hit test has to derive both scales and the lower origin
  // from it. Width 1234 adds a scale of 0.617, where the centres no longer fall on whole pixels.
  for (int w : {1400, 700, 2000, 1234}) {
    gui.width = w;
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.what << " at width " << w);
      // The coordinates stay unrounded on purpose. At width 700 a panel unit is 0.35 pixel, so the
      // probes at 35.0 and 35.2 are only 0.07 pixel apart and would merge if rounded.
      const auto [px, py] = c.lower ? lowerPx(w, c.x, c.y) : panelPx(w, c.x, c.y);
      EXPECT_EQ(gui.hitKnob(px, py), c.knob);
    }
  }
}

TEST_F(Panel, HitLedWithin16PanelUnits) {
  struct Case {
    double x, y;
    int led;
  };
  // The diagonal pairs show that the distance counts, not each axis alone: (9.57, 12.76) has
  // length 15.95 and hits, while (9.63, 12.84) has length 16.05 and misses although both offsets
  // are below 16.
  const Case cases[] = {
      {574, 42, 40},        {574 + 15.95, 42, 40}, {574 + 16.05, 42, -1}, {574, 42 - 15.95, 40},
      {958, 42, 41},        {958, 42 + 15.95, 41}, {958 - 16.05, 42, -1}, {958 - 9.57, 42 + 12.76, 41},
      {958 + 9.63, 42 - 12.84, -1}, {606, 140, -1}, {766, 42, -1},
  };
  for (int w : {1400, 700}) {
    gui.width = w;
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "(" << c.x << ", " << c.y << ") at width " << w);
      const auto [px, py] = panelPx(w, c.x, c.y);
      EXPECT_EQ(gui.hitLed(px, py), c.led);
    }
  }
}

// The three switches lie side by side from x 28 to 378 and y 26 to 148, outer edges included. A
// shared edge belongs to the switch on its left: x 148 is still 16 and x 260 still 14. The halves
// meet at y 88, which already counts as the lower half, 1.
TEST_F(Panel, HitSwitchBoundsAndHalves) {
  struct Case {
    double x, y;  // lower units
    int param, half;
  };
  const Case cases[] = {
      {28, 26, 16, 0},   {27.9, 60, -1, -1}, {148, 87.9, 16, 0},  {148, 88, 16, 1},   {148.1, 100, 14, 1},
      {260, 148, 14, 1}, {260.1, 26, 18, 0}, {378, 60, 18, 0},    {378.1, 60, -1, -1}, {100, 25.9, -1, -1},
      {100, 148.1, -1, -1}, {200, 87.9, 14, 0},
  };
  // Widths where t is exact, so that the inclusive bounds land exactly on the boundary.
  for (int w : {1200, 2400}) {
    gui.width = w;
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "(" << c.x << ", " << c.y << ") at width " << w);
      const auto [px, py] = lowerPx(w, c.x, c.y);
      // 7 is no valid half, so a miss has to store -1 actively; leaving the argument alone would
      // fail the check.
      int half = 7;
      EXPECT_EQ(gui.hitSwitch(px, py, half), c.param);
      EXPECT_EQ(half, c.half);
    }
  }
}

// Knobs 8 to 11 read parameters 9 to 12, one higher than their own number, because parameter 8 is
// a switch. A bipolar knob shows value + 5. Knob 50 is logarithmic from 1 to 5000 mV, so 100 mV
// gives 10 * ln 100 / ln 5000 = 5.4069, and values outside that range rest at the end stops. Knob
// 51 is linear with 6 dB per division: -6 dB gives (-6 + 36) / 6 = 5.
TEST_F(Panel, KnobPositionFromParameter) {
  struct Case {
    int knob, param;
    double value, pos;
  };
  // Every operable panel knob at value 1: the bipolar ones (1, 2, 3, 4, 7, 9, 12) sit at 6.
  const Case cases[] = {
      {0, 0, 1, 1},   {1, 1, 1, 6},    {2, 2, 1, 6},   {3, 3, 1, 6},   {4, 4, 1, 6},
      {5, 5, 1, 1},   {6, 6, 1, 1},    {7, 7, 1, 6},   {8, 9, 1, 6},   {9, 10, 1, 1},
      {10, 11, 1, 1}, {11, 12, 1, 6},  {1, 1, 5, 10},  {1, 1, -5, 0},  {3, 3, -2.3, 2.7},
      {50, 15, 0.5, 0}, {50, 15, 0, 0}, {50, 15, 1, 0}, {50, 15, 9000, 10}, {50, 15, 5000, 10},
      {50, 15, 100, 5.406910566064481}, {51, 17, -36, 0}, {51, 17, 0, 6}, {51, 17, 24, 10},
      {51, 17, -6, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "knob " << c.knob << " parameter " << c.param << " = " << c.value);
    params[c.param] = c.value;
    EXPECT_NEAR(gui.knobVal(c.knob), c.pos, 1e-12);
  }
  // The crossover knobs are not simulated and always point to the middle.
  for (int k : {12, 13, 14}) {
    SCOPED_TRACE(k);
    EXPECT_EQ(gui.knobVal(k), 5.0);
  }
}

// The inverse of the position law, with the position limited to 0..10 first and the value rounded
// afterwards. Panel knobs round to 0.1: position 7.26 on a bipolar knob is 2.26 and becomes 2.3.
// Knob 50 rounds to whole mV: position 5 is the square root of 5000, 70.7, and becomes 71. Knob 51
// rounds to 0.5 dB: 6.04 is 0.24 dB and becomes 0, while 6.0625 is 0.375 dB and becomes 0.5.
TEST_F(Panel, SetKnobWritesRoundedValues) {
  struct Case {
    int knob;
    double pos;
    int param;
    double value;
  };
  const Case cases[] = {
      {1, 12, 1, 5.0},      {1, -3, 1, -5.0},    {1, 7.26, 1, 2.3},   {0, 7.26, 0, 7.3},
      {5, 0.25, 5, 0.3},  // half a step rounds away from zero
      {8, 2.5, 9, -2.5},    {9, 2.5, 10, 2.5},   {11, 10, 12, 5.0},   {6, 0, 6, 0.0},
      {50, 0, 15, 1},       {50, 10, 15, 5000},  {50, -1, 15, 1},     {50, 5.406910566064481, 15, 100},
      {50, 5, 15, 71},      {51, 6, 17, 0.0},    {51, 6.04, 17, 0.0}, {51, 0, 17, -36},
      {51, 10, 17, 24},     {51, 11, 17, 24},    {51, 6.0625, 17, 0.5}, {51, 5.9375, 17, -0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "knob " << c.knob << " to " << c.pos);
    writes.clear();
    gui.setKnob(c.knob, c.pos);
    // One call makes exactly one write, also when the position was limited. The assertion stops
    // the test before an empty log is indexed.
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].first, c.param);
    EXPECT_NEAR(writes[0].second, c.value, 1e-12);
  }
  // The crossover knobs have no parameter behind them, so turning them must not write at all.
  writes.clear();
  for (int k : {12, 13, 14}) gui.setKnob(k, 8);
  EXPECT_TRUE(writes.empty());
}

// Parameters 18 and 16 step by one and stop at their ends, 0..2 and 0..1; direction 0 acts like +1
// for them. Parameter 14 works differently: -1 sets it to 1, +1 sets it to 0, and 0 toggles it,
// where 0.5 still counts as off and so becomes 1.
TEST_F(Panel, MoveSwitchStepsAndToggles) {
  struct Case {
    int param, direction;
    double before, after;
  };
  const Case cases[] = {
      {18, +1, 2, 2}, {18, +1, 0, 1}, {18, 0, 1, 2}, {18, -1, 2, 1}, {18, -1, 0, 0},
      {16, -1, 0, 0}, {16, +1, 0, 1}, {16, +1, 1, 1}, {16, 0, 1, 1}, {16, -1, 1, 0},
      {14, 0, 1, 0},  {14, 0, 0, 1},  {14, 0, 0.5, 1}, {14, -1, 1, 1}, {14, -1, 0, 1},
      {14, +1, 1, 0}, {14, +1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "parameter " << c.param << " from " << c.before << " direction " << c.direction);
    params[c.param] = c.before;
    writes.clear();
    gui.moveSwitch(c.param, c.direction);
    // A switch already at its stop still writes its unchanged value, so a write is expected for
    // every move.
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].first, c.param);
    EXPECT_EQ(writes[0].second, c.after);
  }
}

TEST_F(Panel, KnobReadoutTexts) {
  struct Case {
    int knob, param;
    double value, taper;
    const char* text;
  };
  const Case cases[] = {
      {6, 6, 0, 0, "EQ 1 FREQUENCY  0.0  (about 50 Hz)"},
      {6, 6, 10, 0, "EQ 1 FREQUENCY  10.0  (about 2340 Hz)"},
      {6, 6, 2.9, 0, "EQ 1 FREQUENCY  2.9  (about 100 Hz)"},
      {6, 6, 5, 0, "EQ 1 FREQUENCY  5.0  (about 250 Hz)"},
      {6, 6, 7.1, 0, "EQ 1 FREQUENCY  7.1  (about 500 Hz)"},
      {6, 6, 4, 0, "EQ 1 FREQUENCY  4.0  (about 162 Hz)"},
      {10, 11, 6, 0, "EQ 2 FREQUENCY  6.0  (about 348 Hz)"},
      {10, 11, 8, 0, "EQ 2 FREQUENCY  8.0  (about 824 Hz)"},
      {10, 11, 9.5, 0, "EQ 2 FREQUENCY  9.5  (about 1894 Hz)"},
      {10, 11, 9.9, 0, "EQ 2 FREQUENCY  9.9  (about 2340 Hz)"},
      {0, 0, 5, 0, "VOLUME  5.0  (pot 15 %, log 15 %)"},
      {0, 0, 5, 1, "VOLUME  5.0  (pot 10 %, log 10 %)"},
      {0, 0, 5, 2, "VOLUME  5.0  (pot 50 %, linear)"},
      {0, 0, 2.5, 0, "VOLUME  2.5  (pot 4 %, log 15 %)"},
      {0, 0, 8, 0, "VOLUME  8.0  (pot 48 %, log 15 %)"},
      {0, 0, 8, 1, "VOLUME  8.0  (pot 41 %, log 10 %)"},
      {0, 0, 0, 1, "VOLUME  0.0  (pot 0 %, log 10 %)"},
      {0, 0, 10, 0, "VOLUME  10.0  (pot 100 %, log 15 %)"},
      {0, 0, 5, -1, "VOLUME  5.0  (pot 15 %, log 15 %)"},
      {0, 0, 5, 0.6, "VOLUME  5.0  (pot 10 %, log 10 %)"},
      {0, 0, 5, 3, "VOLUME  5.0  (pot 50 %, linear)"},
      {1, 1, -2.3, 0, "TREBLE  -2.3  (center = flat)"},
      {2, 2, 0, 0, "MIDDLE  +0.0  (center = flat)"},
      {8, 9, 1.5, 0, "EQ 2 LEVEL  +1.5  (center = flat)"},
      {7, 7, 2, 0, "EQ 1 PRESET LEVEL  +2.0  (gain when the EQ is on; center = unity)"},
      {11, 12, -4.5, 0, "EQ 2 PRESET LEVEL  -4.5  (gain when the EQ is on; center = unity)"},
      {5, 5, 5, 0, "EQ 1 Q  5.0  (log 15 %; left = broad, right = narrow)"},
      {9, 10, 7.5, 2, "EQ 2 Q  7.5  (linear; left = broad, right = narrow)"},
      {13, 0, 5, 0, "CROSSOVER FREQUENCY  (not simulated: only for external amps)"},
      {12, 0, 5, 0, "CROSSOVER LPF LEVEL  (not simulated: only for external amps)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    params[c.param] = c.value;
    // The taper is set for every row because the VOLUME and Q texts depend on it and the array
    // keeps its values from one row to the next.
    params[18] = c.taper;
    EXPECT_EQ(text(c.knob), c.text);
  }
}

// The size includes the terminating NUL: size 10 leaves nine characters, and size 1 leaves the
// empty string.
TEST_F(Panel, KnobTextIsCutToSize) {
  struct Case {
    std::size_t size;
    const char* text;
  };
  const Case cases[] = {{10, "CROSSOVER"}, {1, ""}, {21, "CROSSOVER FREQUENCY "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(text(13, c.size), c.text);
  }
}

// A dragged knob takes precedence over the hovered control. No text is wanted while the read-out
// is off, when nothing is pointed at, or for an id such as 20 that is no control. An EQ counts as
// on only above 0.5. The dBu figure treats the mV as the peak of a sine: 100 mV is 70.7 mV RMS,
// and against 0.7746 V that is -20.8 dBu. Zero and negative levels use a tiny floor for the
// logarithm, yet the mV part shows them unchanged.
TEST_F(Panel, ReadoutOfThePointedControl) {
  struct Case {
    bool show;
    int drag, hover;
    double eq1, eq2, inputMv, outputDb;
    bool wanted;
    const char* text;
  };
  const Case cases[] = {
      {false, -1, 0, 1, 1, 100, 0, false, ""},
      {false, 3, -1, 1, 1, 100, 0, false, ""},
      {true, -1, -1, 1, 1, 100, 0, false, ""},
      {true, -1, 20, 1, 1, 100, 0, false, ""},
      {true, -1, 0, 1, 1, 100, 0, true, "VOLUME  5.0  (pot 15 %, log 15 %)"},
      {true, 3, 0, 1, 1, 100, 0, true, "BASS  +0.0  (center = flat)"},
      {true, -1, 40, 1, 0, 100, 0, true, "PARAMETRIC EQ 1: ON (click to switch, like the foot switch)"},
      {true, -1, 40, 0, 1, 100, 0, true, "PARAMETRIC EQ 1: off (click to switch, like the foot switch)"},
      {true, -1, 41, 1, 0.5, 100, 0, true, "PARAMETRIC EQ 2: off (click to switch, like the foot switch)"},
      {true, -1, 41, 0, 0.6, 100, 0, true, "PARAMETRIC EQ 2: ON (click to switch, like the foot switch)"},
      {true, -1, 50, 1, 1, 100, 0, true, "100 mV \u00b7 -20.8 dBu"},
      {true, -1, 50, 1, 1, 1000, 0, true, "1000 mV \u00b7 -0.8 dBu"},
      {true, -1, 50, 1, 1, 5000, 0, true, "5000 mV \u00b7 +13.2 dBu"},
      {true, -1, 50, 1, 1, 3, 0, true, "3 mV \u00b7 -51.2 dBu"},
      {true, -1, 50, 1, 1, 0, 0, true, "0 mV \u00b7 -180.8 dBu"},
      {true, -1, 50, 1, 1, -5, 0, true, "-5 mV \u00b7 -180.8 dBu"},
      {true, -1, 51, 1, 1, 100, -3.5, true, "-3.5 dB"},
      {true, -1, 51, 1, 1, 100, 0, true, "+0.0 dB"},
      {true, -1, 51, 1, 1, 100, 12, true, "+12.0 dB"},
      {true, 50, 40, 1, 1, 100, 0, true, "100 mV \u00b7 -20.8 dBu"},
      {true, 51, -1, 1, 1, 100, 24, true, "+24.0 dB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "drag " << c.drag << " hover " << c.hover << " show " << c.show);
    gui.showReadout = c.show;
    gui.dragKnob = c.drag;
    gui.hover = c.hover;
    params[8] = c.eq1;
    params[13] = c.eq2;
    params[15] = c.inputMv;
    params[17] = c.outputDb;
    char buf[128] = "untouched";
    EXPECT_EQ(gui.readoutText(buf, sizeof buf), c.wanted);
    // Without a wanted read-out only the return value matters; the buffer's content is left open.
    if (c.wanted) {
      EXPECT_STREQ(buf, c.text);
    }
  }
  // A text that does not fit is cut but still reported as wanted. Size 8 leaves seven characters,
  // and the ninth byte shows whether the limit was kept.
  gui.showReadout = true;
  gui.dragKnob = -1;
  gui.hover = 40;
  char small[9];
  std::memset(small, 'X', sizeof small);
  EXPECT_TRUE(gui.readoutText(small, 8));
  EXPECT_STREQ(small, "PARAMET");
  EXPECT_EQ(small[8], 'X');
}

// The signature holds each meter as a whole step, so small changes of level leave it equal. The
// steps are capped at 180: 998 gives 179.97, which rounds to 180, and 5000 and 1e9 must end at the
// same step.
TEST_F(Panel, SignatureFollowsMeterStepsNotMeterJitter) {
  struct Case {
    double a, b;
    bool same;  // lround(60 log10(1 + v)) agrees
  };
  const Case cases[] = {
      {0.5, 0.52, true},  // 10.57 and 10.91 both show as 11
      {0.5, 0.55, true},   {0.5, 0.6, false},   // 12.25
      {-1, 0.01, true},    {-1, 0.02, false},  // below zero counts as zero; 0.02 gives 0.52
      {100, 100.4, true},  {100, 101, false},  {1000, 5000, true}, {998, 1e9, true},
  };
  for (int stage = 0; stage < 5; ++stage)
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "stage " << stage << ": " << c.a << " vs " << c.b);
      gui.stageLevel[stage] = c.a;
      const std::string sa = gui.signature();
      gui.stageLevel[stage] = c.b;
      EXPECT_EQ(gui.signature() == sa, c.same);
      // The stage goes back to zero so that the next one is tested with this one at rest.
      gui.stageLevel[stage] = 0;
    }
}

// A value belongs in the signature only as finely as it is shown: VOLUME 5.0001 and a peak of
// -12.31 instead of -12.34 must not change it, while -12.4 must. The start point of a drag is not
// drawn and so must not count.
TEST_F(Panel, SignatureChangesWithWhatIsDrawn) {
  struct Case {
    const char* what;
    // A plain function pointer suffices because the lambdas capture nothing; they get the record
    // and the array as arguments.
    void (*change)(Gui&, double*);
    bool changes;
  };
  const Case cases[] = {
      {"TREBLE by 0.1", [](Gui&, double* p) { p[1] = 0.1; }, true},
      {"VOLUME by 0.1", [](Gui&, double* p) { p[0] = 5.1; }, true},
      {"input reference", [](Gui&, double* p) { p[19] = 1; }, true},
      {"input level", [](Gui&, double* p) { p[15] = 101; }, true},
      {"VOLUME below four digits", [](Gui&, double* p) { p[0] = 5.0001; }, false},
      {"input peak", [](Gui& g, double*) { g.inputPeakDbfs = -12.4; }, true},
      {"input peak below a tenth", [](Gui& g, double*) { g.inputPeakDbfs = -12.31; }, false},
      {"meters live", [](Gui& g, double*) { g.metersLive = true; }, true},
      {"running 4x", [](Gui& g, double*) { g.running4x = 1; }, true},
      {"drag", [](Gui& g, double*) { g.dragKnob = 3; }, true},
      {"hover", [](Gui& g, double*) { g.hover = 40; }, true},
      {"read-out", [](Gui& g, double*) { g.showReadout = true; }, true},
      {"width", [](Gui& g, double*) { g.width = 1401; }, true},
      {"status", [](Gui& g, double*) { g.statusText = [] { return std::string("rebuilding"); }; }, true},
      {"drag start", [](Gui& g, double*) { g.dragStartY = 300; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row gets its own record and array instead of the fixture's, so a change cannot leak
    // into the next row's starting signature.
    Gui g;
    double p[20] = {5, 0, 0, 0, 0, 5, 5, 0, 1, 0, 5, 5, 0, 1, 1, 100, 0, 0, 0, 0};
    g.getParam = [&p](int id) { return p[id]; };
    g.setParam = [](int, double) {};
    g.width = 1400;
    g.inputPeakDbfs = -12.34;
    const std::string before = g.signature();
    c.change(g, p);
    EXPECT_EQ(g.signature() != before, c.changes);
  }
}

// While a plot is pending the signature has to change with time alone; otherwise it has to stay
// equal over the same wait.
TEST_F(Panel, SignatureTicksOnlyWhileAPlotIsAwaited) {
  for (bool pending : {false, true}) {
    SCOPED_TRACE(pending);
    gui.plotPending = pending;
    const std::string a = gui.signature();
    // The wait must be longer than one tick of the signature, or the pending case would see no
    // change.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(gui.signature() != a, pending);
  }
}

// The status is the last part, so only the status is cut when the text would exceed 511
// characters. The third row fills the limit exactly, which requires the bare signature to be no
// longer than 511.
TEST_F(Panel, SignatureEndsWithTheStatusAndStaysUnder512) {
  const std::string bare = gui.signature();
  struct Case {
    std::size_t statusLength;
    std::size_t length;
  };
  const Case cases[] = {{0, bare.size()}, {5, bare.size() + 5}, {511 - bare.size(), 511}, {2000, 511}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statusLength);
    const std::string status(c.statusLength, 's');
    gui.statusText = [&status] { return status; };
    const std::string sig = gui.signature();
    EXPECT_EQ(sig.size(), c.length);
    EXPECT_EQ(sig.substr(0, bare.size()), bare);
    // Everything after the bare part must be status text. With an empty status the search starts
    // at the end and finds nothing, which passes too.
    EXPECT_EQ(sig.find_first_not_of('s', bare.size()), std::string::npos);
  }
}

// The test keeps its own reference to each surface, so the counts can still be read after the
// record is gone.
TEST(PanelRecord, ReleasesTheSurfacesItHolds) {
  cairo_surface_t* s[3];
  for (auto& x : s) x = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 4, 4);
  {
    Gui g;
    g.panelImage = cairo_surface_reference(s[0]);
    g.panelCache = cairo_surface_reference(s[1]);
    g.windowSurface = cairo_surface_reference(s[2]);
    for (auto* x : s) EXPECT_EQ(cairo_surface_get_reference_count(x), 2u);
  }
  for (auto* x : s) {
    // A count of 1 means the record gave back exactly the one reference it held; the last one is
    // dropped here by the test.
    EXPECT_EQ(cairo_surface_get_reference_count(x), 1u);
    cairo_surface_destroy(x);
  }
  Gui empty;  // nothing held: destruction must not touch null surfaces
}

}  // namespace
