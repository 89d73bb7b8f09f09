// The text rules q3amp reads typed names and values by: numbers in the C notation and nothing
// around them, names matched whatever their case and punctuation, the "did you mean" list in its
// order, and the extension an output's format is chosen by.
#include "cli/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Text, ANumberIsTheWholeTextAndFinite) {
  struct Case {
    const char* text;
    bool number;
    double value;
  } cases[] = {
      {"5", true, 5.0},       {"+2", true, 2.0},     {"-1.5", true, -1.5},  {"1e3", true, 1000.0},
      {".5", true, 0.5},      {"", false, 0.0},      {"+", false, 0.0},     {"++2", false, 0.0},
      {"+-2", false, 0.0},    {"4x", false, 0.0},    {" 5", false, 0.0},    {"5 ", false, 0.0},
      {"1,5", false, 0.0},    {"inf", false, 0.0},   {"nan", false, 0.0},   {"1e999", false, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    double v = -7.0;
    EXPECT_EQ(q3amp::parseNumber(c.text, v), c.number);
    if (c.number) {
      EXPECT_EQ(v, c.value);
    }
  }
}

TEST(Text, NamesCompareWithoutCasePunctuationOrExplanation) {
  EXPECT_EQ(q3amp::folded("EQ 1: Level"), q3amp::folded("eq1level"));
  EXPECT_NE(q3amp::folded("EQ 1: Level"), q3amp::folded("EQ 2: Level"));
  EXPECT_EQ(q3amp::shortName("Oversampling (distortion)"), "Oversampling");
  EXPECT_EQ(q3amp::shortName("EQ 1: On (foot switch) x"), "EQ 1: On (foot switch) x");  // not at the end
  EXPECT_EQ(q3amp::trim(" \t Volume \r\n"), "Volume");
  EXPECT_EQ(q3amp::trim(" \t\n"), "");
}

// The list a message offers: what contains the typed text first (nearest first), then what is a few
// edits away, at most three, in the parameters' own names.
TEST(Text, CloseNamesPutContainingNamesFirstThenNearOnes) {
  const std::vector<std::string> names = {"Volume",      "Treble",         "EQ 1: Level",
                                          "EQ 2: Level", "EQ 1: Preset level", "EQ 2: Preset level",
                                          "Bass",        "Output level (dB)", "Oversampling (distortion)"};
  struct Case {
    const char* typed;
    std::vector<std::string> offered;
  } cases[] = {
      {"volum", {"\"Volume\""}},
      {"level", {"\"EQ 1: Level\"", "\"EQ 2: Level\"", "\"Output level (dB)\""}},
      {"eq1lev", {"\"EQ 1: Level\""}},
      {"eq 1: leve", {"\"EQ 1: Level\"", "\"EQ 2: Level\""}},
      {"oversampling 4x", {"\"Oversampling (distortion)\""}},
      {"tremble", {"\"Treble\""}},
      {"bas", {"\"Bass\""}},
      {"xyzzy", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(q3amp::closeNames(c.typed, names), c.offered);
  }
  EXPECT_EQ(q3amp::orList({}), "");
  EXPECT_EQ(q3amp::orList({"a"}), "a");
  EXPECT_EQ(q3amp::orList({"a", "b"}), "a or b");
  EXPECT_EQ(q3amp::orList({"a", "b", "c"}), "a, b or c");
}

TEST(Text, TheExtensionIsTheLastComponentsInLowerCase) {
  struct Case {
    const char* path;
    const char* extension;
  } cases[] = {
      {"out.WAV", "wav"}, {"dir/take.2.Flac", "flac"}, {"dir.d/take", ""}, {"take", ""}, {"a/b.c/d.ogg", "ogg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(q3amp::extensionOf(c.path), c.extension);
  }
  EXPECT_EQ(q3amp::replaced("cannot write /t/.x.q3amp-1: full; /t/.x.q3amp-1", "/t/.x.q3amp-1", "x"),
            "cannot write x: full; x");
}

}  // namespace
