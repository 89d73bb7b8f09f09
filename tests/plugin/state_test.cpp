// State: the saved text, exact round trips, the tolerant load and difficult streams.
#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/plugin/fixture.h"

namespace {

const char* const FRESH =
    "0=5\n1=0\n2=0\n3=0\n4=0\n5=5\n6=5\n7=0\n8=1\n9=0\n10=5\n11=5\n12=0\n13=1\n14=1\n"
    "15=100\n16=0\n17=0\n18=0\n19=0\n999=0\n";

const double DEFAULTS[20] = {5, 0, 0, 0, 0, 5, 5, 0, 1, 0, 5, 5, 0, 1, 1, 100, 0, 0, 0, 0};
const double MAXIMA[20] = {10, 5, 5, 5, 5, 10, 10, 5, 1, 5, 10, 10, 5, 1, 1, 5000, 1, 24, 2, 1};

class State : public PluginTest {
 protected:
  // The value line 999 of a saved text holds: the held input peak.
  double savedPeak() {
    const std::string text = saved();
    const size_t at = text.find("\n999=");
    EXPECT_NE(at, std::string::npos);
    return std::strtod(text.c_str() + at + 5, nullptr);
  }
  void setAll(const double* values) {
    testhost::InputEvents in;
    for (clap_id id = 0; id < 20; ++id) in.paramValue(id, values[id]);
    params->flush(plugin(), in.list(), nullptr);
  }
};

TEST_F(State, AFreshInstanceSavesTheDefaultsIn21Lines) { EXPECT_EQ(saved(), FRESH); }

TEST_F(State, SavesShortestExactNumbers) {
  setAll(MAXIMA);
  setValue(1, -3.5);
  ASSERT_TRUE(load(saved() + "999=0.3\n"));
  const std::string text = saved();
  EXPECT_NE(text.find("\n1=-3.5\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n999=0.29999999999999999\n"), std::string::npos) << text;
}

TEST_F(State, SaveThenLoadReproducesEveryValueBitForBit) {
  // Values that need all 17 significant digits, and the smallest step above a range's minimum.
  double values[20];
  for (int id = 0; id < 20; ++id) values[id] = MAXIMA[id] * (id + 1) / 23.0;
  values[17] = std::nextafter(-36.0, 0.0);
  values[15] = 1.0 / 3.0 + 1.0;
  setAll(values);
  ASSERT_TRUE(load(saved().substr(0, saved().find("999=")) + "999=0.123456789012345678\n"));
  const double peak = savedPeak();
  const std::string text = saved();

  auto other = testhost::Instance::create(builtModule(), host);
  ASSERT_TRUE(other);
  testhost::IStream in(text);
  ASSERT_TRUE(state->load(other->plugin(), in.stream()));
  for (clap_id id = 0; id < 20; ++id) {
    double v = 0;
    ASSERT_TRUE(params->get_value(other->plugin(), id, &v));
    EXPECT_EQ(v, values[id]) << "id " << id;  // exact: the text carries 17 significant digits
  }
  testhost::OStream out;
  ASSERT_TRUE(state->save(other->plugin(), out.stream()));
  EXPECT_EQ(out.data, text);
  EXPECT_EQ(peak, 0.123456789012345678);
}

TEST_F(State, LoadsTolerantly) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::pair<int, double>> values;  // ids that load other than their default
    double peak;
  };
  const Case cases[] = {
      {"empty: defaults, fixed input reference", "", {{19, 1}}, 0},
      {"keys 0 to 19 without a peak",
       "0=5\n1=0\n2=0\n3=0\n4=0\n5=5\n6=5\n7=0\n8=1\n9=0\n10=5\n11=5\n12=0\n13=1\n14=1\n15=100\n16=0\n17=0\n"
       "18=0\n19=0\n",
       {},
       0},
      {"clamped into the range", "3=7\n15=0\n19=0\n", {{3, 5}, {15, 1}}, 0},
      {"peak limited to 1000", "999=5000\n19=0", {}, 1000},
      {"negative peak", "999=-1\n19=0", {}, 0},
      {"peak not a number", "999=nan\n19=0", {}, 0},
      {"infinite peak", "999=inf\n19=0", {}, 0},
      {"value not a number leaves the id unseen", "4=nan\n19=0", {}, 0},
      {"infinite value leaves the id unseen", "4=-inf\n19=0", {}, 0},
      {"unknown keys and lines without =", "1000=3\n-1=3\n2 3\n\n19=0", {}, 0},
      {"keys that are not whole decimal numbers are skipped",
       "x=2\n 3=2\n+3=2\n3a=2\n0x3=2\n=2\n19=0", {}, 0},
      {"a preset's name and line are skipped, the settings load", "name=Clean\nabout=3=4\n3=-2\n19=0",
       {{3, -2}}, 0},
      {"leading zeros still name the id", "003=2\n19=0", {{3, 2}}, 0},
      {"a later line wins", "0=2\n0=3\n19=0", {{0, 3}}, 0},
      {"CR LF line ends", "0=7.5\r\n8=0\r\n999=0.5\r\n19=0\r\n", {{0, 7.5}, {8, 0}}, 0.5},
      {"trailing characters after a number", "0=7.5xyz\n19=0", {{0, 7.5}}, 0},
      {"an empty value reads as 0", "0=\n19=0", {{0, 0}}, 0},
      {"last line without a line feed", "19=0\n2=-1.5", {{2, -1.5}}, 0},
      {"input reference given", "19=1", {{19, 1}}, 0},
      {"a key beyond int does not alias a parameter", "4294967299=3\n-4294967293=3\n19=0", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    inst = testhost::Instance::create(builtModule(), host);
    ASSERT_TRUE(inst);
    ASSERT_TRUE(load("999=77\n"));  // a held peak the load must clear
    setAll(MAXIMA);                  // and values, so that every default the load restores shows
    ASSERT_TRUE(load(c.text));
    for (int id = 0; id < 20; ++id) {
      double want = DEFAULTS[id];
      for (const auto& [vid, v] : c.values)
        if (vid == id) want = v;
      EXPECT_EQ(value(id), want) << "id " << id;
    }
    EXPECT_EQ(savedPeak(), c.peak);
  }
}

TEST_F(State, SavesThroughAStreamThatTakesOneByteAtATime) {
  testhost::OStream out;
  out.maxPerCall = 1;
  ASSERT_TRUE(state->save(plugin(), out.stream()));
  EXPECT_EQ(out.data, FRESH);
  EXPECT_EQ(out.calls, static_cast<int>(std::string(FRESH).size()));
}

TEST_F(State, SaveFailsWhenTheStreamRefusesBytes) {
  for (size_t capacity : {size_t{0}, size_t{1}, size_t{20}, std::string(FRESH).size() - 1}) {
    SCOPED_TRACE(capacity);
    testhost::OStream out;
    out.capacity = capacity;
    out.maxPerCall = 7;
    EXPECT_FALSE(state->save(plugin(), out.stream()));
  }
  // A stream that claims to have written more than it was given.
  clap_ostream_t liar{nullptr, [](const clap_ostream_t*, const void*, uint64_t size) -> int64_t {
                        return static_cast<int64_t>(size) + 100;
                      }};
  EXPECT_FALSE(state->save(plugin(), &liar));
  EXPECT_FALSE(state->save(plugin(), nullptr));
}

TEST_F(State, LoadsFromAStreamThatDeliversOneByteAtATime) {
  testhost::IStream in("0=7.25\n17=-12\n999=0.5\n");
  in.maxPerCall = 1;
  ASSERT_TRUE(state->load(plugin(), in.stream()));
  EXPECT_EQ(value(0), 7.25);
  EXPECT_EQ(value(17), -12);
  EXPECT_EQ(value(19), 1);
  EXPECT_EQ(savedPeak(), 0.5);
}

// A stream that fails part way through a saved state changes nothing: not a value, not the held
// peak, and no rebuild is asked for. The same bytes followed by a plain end (read returns 0) are a
// short text: the lines that arrived load, the rest take their defaults.
TEST_F(State, AReadErrorChangesNothingWhereAnEarlyEndLoadsTheLinesThatArrived) {
  double values[20];  // every parameter off its default
  for (int id = 0; id < 20; ++id) values[id] = MAXIMA[id] * (id + 1) / 23.0;
  setAll(values);
  ASSERT_TRUE(load(saved().substr(0, saved().find("999=")) + "999=0.5\n"));
  const std::string full = saved();
  const auto lineEnd = [&full](int lines) {  // bytes of the first `lines` lines
    size_t at = 0;
    for (int k = 0; k < lines; ++k) at = full.find('\n', at) + 1;
    return at;
  };

  struct Case {
    const char* name;
    size_t cut;         // bytes delivered before the error or the end
    size_t perCall;     // bytes per read call
    bool lineBoundary;  // the cut falls after a line feed
  };
  const Case cases[] = {
      {"error on the first read", 0, SIZE_MAX, true},
      {"after one line", lineEnd(1), SIZE_MAX, true},
      {"after ten lines, a byte per read", lineEnd(10), 1, true},
      {"inside a value", lineEnd(5) + 4, 7, false},
      {"after the parameters, before the peak", lineEnd(20), 16, true},
      {"after the whole text, in place of its end", full.size(), 100, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setAll(MAXIMA);
    ASSERT_TRUE(load(saved().substr(0, saved().find("999=")) + "999=77\n"));
    const std::string before = saved();

    testhost::IStream failing(full);
    failing.errorAt = c.cut;
    failing.maxPerCall = c.perCall;
    EXPECT_FALSE(state->load(plugin(), failing.stream()));
    EXPECT_EQ(saved(), before);
    EXPECT_GT(failing.calls, 0);

    if (!c.lineBoundary) continue;
    testhost::IStream ending(full.substr(0, c.cut));
    ending.maxPerCall = c.perCall;
    ASSERT_TRUE(state->load(plugin(), ending.stream()));
    const int lines = static_cast<int>(std::count(full.begin(), full.begin() + c.cut, '\n'));
    for (int id = 0; id < 20; ++id) {
      // A state without the input reference keeps the fixed 0 dBFS one.
      const double missing = id == 19 ? 1.0 : DEFAULTS[id];
      EXPECT_EQ(value(id), id < lines ? values[id] : missing) << "id " << id;
    }
    EXPECT_EQ(savedPeak(), lines == 21 ? 0.5 : 0.0);
  }

  // Active, with a line that changes the oversampling: the failed load does not ask for a rebuild.
  setValue(16, 0);
  ASSERT_TRUE(plugin()->activate(plugin(), 48000, 1, 128));
  testhost::IStream failing("16=1\n");
  failing.errorAt = 5;
  EXPECT_FALSE(state->load(plugin(), failing.stream()));
  EXPECT_EQ(value(16), 0);
  EXPECT_EQ(host.callbacks.load(), 0);
  plugin()->deactivate(plugin());
}

TEST_F(State, ATextOver65536BytesChangesNothing) {
  setAll(MAXIMA);
  ASSERT_TRUE(load(saved().substr(0, saved().find("999=")) + "999=0.25\n"));
  const std::string before = saved();

  // Comment lines without "=" padded to the limit, then a line that would change Volume.
  std::string text(65536 - 6, '#');
  text += "\n0=1\n";  // 65536 - 6 + 5 = 65535 bytes: within the limit
  ASSERT_EQ(text.size(), 65535u);
  std::string limit = text + "\n";  // exactly 65536 bytes: still loads
  std::string over = limit + "\n";  // 65537 bytes

  testhost::IStream tooLong(over);
  EXPECT_FALSE(state->load(plugin(), tooLong.stream()));
  EXPECT_EQ(saved(), before);

  testhost::IStream atLimit(limit);
  EXPECT_TRUE(state->load(plugin(), atLimit.stream()));
  EXPECT_EQ(value(0), 1);
}

TEST_F(State, AnEndlessStreamIsCutAtTheLimit) {
  setAll(MAXIMA);
  const std::string before = saved();
  clap_istream_t endless{nullptr, [](const clap_istream_t*, void* buffer, uint64_t size) -> int64_t {
                           std::memset(buffer, '1', size);
                           return static_cast<int64_t>(size);
                         }};
  EXPECT_FALSE(state->load(plugin(), &endless));
  EXPECT_EQ(saved(), before);
}

TEST_F(State, GarbageLoadsWithEveryValueInItsRange) {
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;  // LCG: reproducible noise
    return static_cast<char>(seed >> 24);
  };
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::string text;
    for (int i = 0; i < 3000; ++i) {
      const char c = next();
      // Mostly digits, signs, "=", line feeds and NULs, so that some lines parse.
      static const char alphabet[] = "0123456789=-+.e\n\r\0xn";
      text += (c & 1) ? alphabet[static_cast<unsigned char>(c) % (sizeof alphabet - 1)] : c;
    }
    ASSERT_TRUE(load(text));
    for (clap_id id = 0; id < 20; ++id) {
      clap_param_info_t info{};
      ASSERT_TRUE(params->get_info(plugin(), id, &info));
      const double v = value(id);
      EXPECT_TRUE(v >= info.min_value && v <= info.max_value) << "id " << id << " = " << v;
    }
    const double peak = savedPeak();
    EXPECT_TRUE(peak >= 0 && peak <= 1000) << peak;
  }
}

// Builds a locale whose decimal separator is a comma in a private directory, switches the
// process's number formatting to it and removes the directory again (the loaded locale stays
// mapped); false when this system has no locale sources to build from.
bool useCommaLocale() {
  char dir[] = "/tmp/q3-locale-XXXXXX";
  if (!mkdtemp(dir)) return false;
  const std::string cmd = std::string("localedef -i de_DE -f UTF-8 ") + dir + "/de_DE.UTF-8 >/dev/null 2>&1";
  bool ok = std::system(cmd.c_str()) == 0;
  if (ok) {
    setenv("LOCPATH", dir, 1);
    ok = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
    unsetenv("LOCPATH");
  }
  std::filesystem::remove_all(dir);
  return ok;
}

// A host that formats numbers with a decimal comma still gets a text that loads anywhere.
TEST_F(State, TextIsTheSameInEveryLocale) {
  setValue(17, -3.5);
  ASSERT_TRUE(load(saved() + "999=0.25\n"));
  const std::string plain = saved();
  if (!useCommaLocale()) GTEST_SKIP() << "no comma-decimal locale can be built here";
  char probe[8];
  std::snprintf(probe, sizeof probe, "%.1f", 0.5);
  const std::string inLocale = probe;
  const std::string text = saved();
  const bool loaded = load("17=-12.75\n999=0.5\n");
  const double level = value(17);
  const std::string after = saved();
  std::setlocale(LC_NUMERIC, "C");
  ASSERT_EQ(inLocale, "0,5");  // the locale is really in effect
  EXPECT_EQ(text, plain);
  EXPECT_TRUE(loaded);
  EXPECT_EQ(level, -12.75);
  EXPECT_NE(after.find("\n17=-12.75\n"), std::string::npos) << after;
}

TEST_F(State, RefusesAMissingStream) {
  EXPECT_FALSE(state->load(plugin(), nullptr));
  clap_istream_t noRead{nullptr, nullptr};
  EXPECT_FALSE(state->load(plugin(), &noRead));
  EXPECT_EQ(saved(), FRESH);
}

// A state load runs on the main thread: a loaded oversampling choice starts its rebuild there and
// then, without asking the host for a callback it may never make.
TEST_F(State, LoadingAnotherFactoryWhileActiveNeedsNoCallback) {
  ASSERT_TRUE(plugin()->activate(plugin(), 48000, 1, 128));
  ASSERT_TRUE(load("16=0\n"));
  ASSERT_TRUE(load("16=1\n"));
  plugin()->deactivate(plugin());
  ASSERT_TRUE(load("16=0\n"));  // inactive: the next activation builds for the new choice
  EXPECT_EQ(host.callbacks.load(), 0);
}

}  // namespace
