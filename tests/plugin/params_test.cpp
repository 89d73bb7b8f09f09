// Parameters: the table a host reads, the text conversions, and how events change values.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "tests/plugin/fixture.h"

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();
constexpr uint32_t CHOICE = CLAP_PARAM_IS_STEPPED | CLAP_PARAM_IS_AUTOMATABLE | CLAP_PARAM_IS_ENUM;
constexpr uint32_t KNOB = CLAP_PARAM_IS_AUTOMATABLE;

struct Row {
  const char* name;
  double min, max, def;
  uint32_t flags;
};
// The published parameter table, ids 0 to 19.
const Row ROWS[20] = {
    {"Volume", 0, 10, 5, KNOB},
    {"Treble", -5, 5, 0, KNOB},
    {"Middle", -5, 5, 0, KNOB},
    {"Bass", -5, 5, 0, KNOB},
    {"EQ 1: Level", -5, 5, 0, KNOB},
    {"EQ 1: Q", 0, 10, 5, KNOB},
    {"EQ 1: Frequency", 0, 10, 5, KNOB},
    {"EQ 1: Preset level", -5, 5, 0, KNOB},
    {"EQ 1: On (foot switch)", 0, 1, 1, CHOICE},
    {"EQ 2: Level", -5, 5, 0, KNOB},
    {"EQ 2: Q", 0, 10, 5, KNOB},
    {"EQ 2: Frequency", 0, 10, 5, KNOB},
    {"EQ 2: Preset level", -5, 5, 0, KNOB},
    {"EQ 2: On (foot switch)", 0, 1, 1, CHOICE},
    {"Power amp", 0, 1, 1, CHOICE},
    {"Instrument level (mV peak)", 1, 5000, 100, KNOB},
    {"Oversampling (distortion)", 0, 1, 0, CHOICE},
    {"Output level (dB)", -36, 24, 0, KNOB},
    {"Pot taper (A pots)", 0, 2, 0, CHOICE},
    {"Input reference", 0, 1, 0, CHOICE},
};

class Params : public PluginTest {};

TEST_F(Params, DescribesAllTwentyParameters) {
  EXPECT_EQ(params->count(plugin()), 20u);
  for (uint32_t i = 0; i < 20; ++i) {
    SCOPED_TRACE(ROWS[i].name);
    clap_param_info_t info;
    std::memset(&info, 0xAB, sizeof info);  // every byte the plug-in leaves must show
    ASSERT_TRUE(params->get_info(plugin(), i, &info));
    EXPECT_EQ(info.id, i);
    EXPECT_EQ(info.flags, ROWS[i].flags);
    EXPECT_EQ(info.cookie, nullptr);
    EXPECT_STREQ(info.name, ROWS[i].name);
    EXPECT_STREQ(info.module, "Corvane Q500-III");
    EXPECT_EQ(info.min_value, ROWS[i].min);
    EXPECT_EQ(info.max_value, ROWS[i].max);
    EXPECT_EQ(info.default_value, ROWS[i].def);
    // The record is zero-filled before it is written: no stale bytes after the texts.
    EXPECT_EQ(info.name[sizeof info.name - 1], 0);
    EXPECT_EQ(info.module[sizeof info.module - 1], 0);
    // A fresh instance holds the defaults.
    EXPECT_EQ(value(i), ROWS[i].def);
  }
}

TEST_F(Params, RefusesIdsBeyondTheTable) {
  clap_param_info_t info{};
  double v = 7.0;
  char text[64] = "untouched";
  for (uint32_t id : {20u, 21u, 999u, UINT32_MAX}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(params->get_info(plugin(), id, &info));
    EXPECT_FALSE(params->get_value(plugin(), id, &v));
    EXPECT_FALSE(params->value_to_text(plugin(), id, 1.0, text, sizeof text));
    EXPECT_FALSE(params->text_to_value(plugin(), id, "1", &v));
  }
  EXPECT_EQ(v, 7.0);
  EXPECT_STREQ(text, "untouched");
  // Null out-pointers are refused rather than written through.
  EXPECT_FALSE(params->get_info(plugin(), 0, nullptr));
  EXPECT_FALSE(params->get_value(plugin(), 0, nullptr));
  EXPECT_FALSE(params->value_to_text(plugin(), 0, 1.0, nullptr, 16));
  EXPECT_FALSE(params->text_to_value(plugin(), 0, nullptr, &v));
  EXPECT_FALSE(params->text_to_value(plugin(), 0, "1", nullptr));
}

TEST_F(Params, ShowsEveryKindOfValueAsText) {
  struct Case {
    clap_id id;
    double value;
    const char* text;
  };
  const Case cases[] = {
      // choices: label of lround(value), limited to the labels
      {8, 0.7, "On"},
      {8, -3, "Off"},
      {8, 9, "On"},
      {8, NaN, "Off"},
      {13, 0.49, "Off"},
      {14, 0, "Linear (no clipping)"},
      {14, 1, "On (clipping at 100 W into 8 ohm)"},
      {16, 0, "2x"},
      {16, 1, "4x"},
      {18, 1.4, "Log 10 %"},
      {18, 1.5, "Linear"},
      {18, 0, "Log 15 % (original)"},
      {18, 1e300, "Linear"},
      {18, -Inf, "Log 15 % (original)"},
      {19, 0, "Peak of your playing (auto)"},
      {19, 1, "0 dBFS (fixed, before this version)"},
      // output level in dB
      {17, 0, "+0.0 dB"},
      {17, -36, "-36.0 dB"},
      {17, 6.3, "+6.3 dB"},
      // instrument level: peak mV and its RMS level in dBu (0 dBu = 0.7746 V RMS)
      {15, 100, "100 mV (-20.8 dBu)"},
      {15, 5000, "5000 mV (+13.2 dBu)"},
      {15, 1, "1 mV (-60.8 dBu)"},
      {15, 2000, "2000 mV (+5.2 dBu)"},
      {15, 0, "0 mV (-180.8 dBu)"},
      // bipolar knobs
      {1, -3.5, "-3.5"},
      {1, 0, "+0.0"},
      {4, 5, "+5.0"},
      {12, -5, "-5.0"},
      // EQ frequency dials: position and frequency, at most 2340 Hz
      {6, 0, "0.0 (50 Hz)"},
      {6, 5, "5.0 (250 Hz)"},
      {6, 9.5, "9.5 (1894 Hz)"},
      {6, 10, "10.0 (2340 Hz)"},
      {11, 2.9, "2.9 (100 Hz)"},
      {11, 7.1, "7.1 (500 Hz)"},
      {11, 4, "4.0 (162 Hz)"},
      {11, 8, "8.0 (824 Hz)"},
      {11, 9.8, "9.8 (2237 Hz)"},
      {11, 9.9, "9.9 (2340 Hz)"},
      {11, -1, "-1.0 (50 Hz)"},
      // plain knobs
      {0, 5, "5.0"},
      {5, 10, "10.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "id " << c.id << " value " << c.value);
    char text[256];
    ASSERT_TRUE(params->value_to_text(plugin(), c.id, c.value, text, sizeof text));
    EXPECT_STREQ(text, c.text);
  }
}

TEST_F(Params, CutsTextsToTheHostsCapacity) {
  char text[16];
  std::memset(text, 'x', sizeof text);
  ASSERT_TRUE(params->value_to_text(plugin(), 14, 1, text, 8));
  EXPECT_STREQ(text, "On (cli");
  EXPECT_EQ(text[8], 'x');  // nothing written past the capacity
  ASSERT_TRUE(params->value_to_text(plugin(), 15, 100, text, 1));
  EXPECT_STREQ(text, "");
  // No room even for the terminator: there is no text to give.
  EXPECT_FALSE(params->value_to_text(plugin(), 15, 100, text, 0));
}

TEST_F(Params, ReadsTextsBackAsValues) {
  struct Case {
    clap_id id;
    const char* text;
    double value;
  };
  const Case cases[] = {
      {18, "Log 10 %", 1},
      {18, "Linear", 2},
      {18, "2", 2},  // no label matches: read as a number
      {18, "abc", 0},
      {13, "On", 1},  // "Off" does not fit in a two-letter text
      {13, "Off", 0},
      {8, "On (foot)", 1},  // a text that begins with a label
      {14, "On (clipping at 100 W into 8 ohm)", 1},
      {14, "Linear (no clipping)", 0},
      {16, "4x", 1},
      {19, "0 dBFS (fixed, before this version)", 1},
      {19, "0 dBFS", 0},  // shorter than the label: read as the number 0
      {17, "+6.0 dB", 6},
      {17, "-100", -100},  // not clamped here
      {15, "100 mV (-20.8 dBu)", 100},
      {6, "5.0 (250 Hz)", 5},
      {0, "7.5", 7.5},
      {1, "", 0},
      {2, "  -2.5", -2.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "id " << c.id << " text \"" << c.text << "\"");
    double v = NaN;
    ASSERT_TRUE(params->text_to_value(plugin(), c.id, c.text, &v));
    EXPECT_EQ(v, c.value);
  }
}

// Every value a host shows at the ends and the default of a range reads back as itself.
TEST_F(Params, TextOfMinDefaultAndMaxReadsBack) {
  for (uint32_t id = 0; id < 20; ++id) {
    for (double v : {ROWS[id].min, ROWS[id].def, ROWS[id].max}) {
      SCOPED_TRACE(testing::Message() << ROWS[id].name << " " << v);
      char text[256];
      double back = NaN;
      ASSERT_TRUE(params->value_to_text(plugin(), id, v, text, sizeof text));
      ASSERT_TRUE(params->text_to_value(plugin(), id, text, &back));
      EXPECT_EQ(back, v) << text;
    }
  }
}

// ---- events ---------------------------------------------------------------------------------------

struct EventCase {
  const char* name;
  void (*fill)(testhost::InputEvents&);
  std::vector<std::pair<clap_id, double>> changed;  // ids whose value differs from the default
};

const EventCase EVENT_CASES[] = {
    {"above max", [](testhost::InputEvents& in) { in.paramValue(0, 99); }, {{0, 10}}},
    {"below min", [](testhost::InputEvents& in) { in.paramValue(17, -100); }, {{17, -36}}},
    {"in range", [](testhost::InputEvents& in) { in.paramValue(5, 2.5); }, {{5, 2.5}}},
    {"choice kept unrounded", [](testhost::InputEvents& in) { in.paramValue(18, 1.3); }, {{18, 1.3}}},
    {"not a number becomes max", [](testhost::InputEvents& in) { in.paramValue(3, NaN); }, {{3, 5}}},
    {"+inf", [](testhost::InputEvents& in) { in.paramValue(17, Inf); }, {{17, 24}}},
    {"-inf", [](testhost::InputEvents& in) { in.paramValue(15, -Inf); }, {{15, 1}}},
    {"list order, last wins",
     [](testhost::InputEvents& in) {
       in.paramValue(1, 2);
       in.paramValue(1, -4);
     },
     {{1, -4}}},
    {"other event space", [](testhost::InputEvents& in) { in.paramValue(0, 1, 1); }, {}},
    {"modulation ignored", [](testhost::InputEvents& in) { in.paramMod(0, 3); }, {}},
    {"gestures ignored",
     [](testhost::InputEvents& in) {
       in.gesture(0, true);
       in.gesture(0, false);
     },
     {}},
    {"ids above 19 skipped",
     [](testhost::InputEvents& in) {
       in.paramValue(20, 1);
       in.paramValue(UINT32_MAX, 1);
       in.paramValue(2, 1);
     },
     {{2, 1}}},
    {"a header too short for a value event",
     [](testhost::InputEvents& in) {
       clap_event_header_t h{sizeof h, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};
       in.add(h);
     },
     {}},
    {"note and transport events",
     [](testhost::InputEvents& in) {
       for (uint16_t type : {CLAP_EVENT_NOTE_ON, CLAP_EVENT_NOTE_OFF, CLAP_EVENT_TRANSPORT, CLAP_EVENT_MIDI}) {
         clap_event_header_t h{sizeof h, 0, CLAP_CORE_EVENT_SPACE_ID, type, 0};
         in.add(h);
       }
     },
     {}},
};

class Events : public PluginTest {
 protected:
  void freshInstance() {
    inst = testhost::Instance::create(builtModule(), host);
    ASSERT_TRUE(inst);
  }
  void expectDefaultsExcept(const std::vector<std::pair<clap_id, double>>& changed) {
    for (uint32_t id = 0; id < 20; ++id) {
      double want = ROWS[id].def;
      for (const auto& [cid, v] : changed)
        if (cid == id) want = v;
      EXPECT_EQ(value(id), want) << ROWS[id].name;
    }
  }
};

TEST_F(Events, AreClampedOrIgnoredThroughFlush) {
  for (const auto& c : EVENT_CASES) {
    SCOPED_TRACE(c.name);
    freshInstance();
    testhost::InputEvents in;
    c.fill(in);
    params->flush(plugin(), in.list(), nullptr);
    expectDefaultsExcept(c.changed);
  }
}

TEST_F(Events, AreClampedOrIgnoredThroughProcess) {
  for (const auto& c : EVENT_CASES) {
    SCOPED_TRACE(c.name);
    freshInstance();
    ASSERT_TRUE(plugin()->activate(plugin(), 48000, 1, 64));
    ASSERT_TRUE(plugin()->start_processing(plugin()));
    testhost::InputEvents in;
    c.fill(in);
    testhost::AudioPort input(2, 64), output(2, 64);
    clap_process_t proc{};
    proc.frames_count = 64;
    proc.audio_inputs = &input.buffer;
    proc.audio_outputs = &output.buffer;
    proc.audio_inputs_count = 1;
    proc.audio_outputs_count = 1;
    proc.in_events = in.list();
    EXPECT_EQ(plugin()->process(plugin(), &proc), CLAP_PROCESS_CONTINUE);
    plugin()->stop_processing(plugin());
    plugin()->deactivate(plugin());
    expectDefaultsExcept(c.changed);
  }
}

TEST_F(Params, FlushAcceptsNullListsAndBrokenOnes) {
  params->flush(plugin(), nullptr, nullptr);
  clap_input_events_t broken{nullptr, nullptr, nullptr};
  params->flush(plugin(), &broken, nullptr);
  // A list that claims more events than it hands out.
  clap_input_events_t liar{nullptr, [](const clap_input_events_t*) -> uint32_t { return 5; },
                           [](const clap_input_events_t*, uint32_t) -> const clap_event_header_t* {
                             return nullptr;
                           }};
  params->flush(plugin(), &liar, nullptr);
  for (uint32_t id = 0; id < 20; ++id) EXPECT_EQ(value(id), ROWS[id].def);
}

// A change of the oversampling choice while active asks the host, once, for the main thread, where
// the rebuild for the new factor starts.
// A flush from the audio thread asks the host once for the main thread (until the callback has
// run); a flush on the main thread starts the rebuild itself and asks for nothing.
TEST_F(Params, OversamplingChangeFromTheAudioThreadAsksForTheMainThreadOnce) {
  auto flush = [&](double oversampling, bool audioThread) {
    testhost::InputEvents in;
    if (oversampling >= 0) in.paramValue(16, oversampling);
    if (audioThread)
      std::thread([&] { params->flush(plugin(), in.list(), nullptr); }).join();
    else
      params->flush(plugin(), in.list(), nullptr);
  };
  struct Step {
    const char* name;
    double oversampling;  // -1: no event
    bool audioThread;
    bool callback;        // run on_main_thread afterwards
    int asked;            // request_callback calls so far
  };
  const Step steps[] = {
      {"factor matches the choice", -1, true, false, 0},
      {"a change on the audio thread asks", 1, true, false, 1},
      {"still pending: not asked again", 1, true, true, 1},
      {"asked again once the callback ran", 1, true, false, 2},
      {"the main thread asks for nothing", 0, false, false, 2},
  };
  setValue(16, 1);  // inactive: nothing to rebuild
  EXPECT_EQ(host.callbacks.load(), 0);
  setValue(16, 0);
  ASSERT_TRUE(plugin()->activate(plugin(), 48000, 1, 256));
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    flush(s.oversampling, s.audioThread);
    EXPECT_EQ(host.callbacks.load(), s.asked);
    if (s.callback) plugin()->on_main_thread(plugin());
  }
  plugin()->deactivate(plugin());
}

}  // namespace
