// The session's check of a state file against the plug-in's own reading of the same text: q3amp
// refuses exactly the texts the plug-in would load as if they named nothing.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cli/session.h"
#include "host/testhost.h"

namespace {

TEST(StateFileCheck, CountsALineExactlyWhenThePluginLoadsIt) {
  std::string error;
  auto module = testhost::Module::load(Q3_PLUGIN_PATH, error);
  ASSERT_TRUE(module) << error;
  testhost::Host host;
  auto inst = testhost::Instance::create(*module, host);
  ASSERT_TRUE(inst);
  const auto* state = inst->ext<clap_plugin_state_t>(CLAP_EXT_STATE);
  ASSERT_TRUE(state);
  // What the plug-in holds after loading text, as it saves it.
  auto loaded = [&](const std::string& text) {
    testhost::IStream in(text);
    EXPECT_TRUE(state->load(inst->plugin(), in.stream()));
    testhost::OStream out;
    EXPECT_TRUE(state->save(inst->plugin(), out.stream()));
    return out.data;
  };
  const std::string saved = loaded("0=9\n1=2\n");
  const std::string nothing = loaded("");

  struct Case {
    const char* what;
    std::string text;
  };
  // A line the plug-in reads here always sets something other than what an empty text gives (Volume
  // 5, Treble, Middle and Bass 0, no held peak), so that it shows in the state saved afterwards.
  const Case cases[] = {
      {"a state the plug-in saved", saved},
      {"a parameter", "0=9\n"},
      {"the held input peak", "999=0.5\n"},
      {"a CR LF line end", "1=3\r\n"},
      {"leading zeros", "00=9\n"},
      {"a value with a unit after it", "2=4 dB\n"},
      {"a value that is no number reads as 0", "0=loud\n"},
      {"one line the plug-in reads among skipped ones", "Volume=7\n 0=9\n3=2\nname=x\n"},
      {"a space before the key", " 0=9\n"},
      {"a space after the key", "0 =9\n"},
      {"a key with a space inside", "1 7=3\n"},
      {"a tab before the key", "\t0=9\n"},
      {"a signed key", "+0=9\n"},
      {"a parameter's name as the key", "Volume=9\n"},
      {"an id beyond the parameters", "25=1\n"},
      {"a key beyond int", "99999999999=1\n"},
      {"an infinite value", "0=inf\n"},
      {"not a number", "0=nan\n"},
      {"a value that overflows", "3=1e999\n"},
      {"a preset's name and line only", "name=Mine\nabout=mine\n"},
      {"no equals sign", "0 9\n"},
      {"an empty text", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool pluginReads = loaded(c.text) != nothing;
    EXPECT_EQ(q3amp::settingsNamed(c.text) > 0, pluginReads) << (pluginReads ? "the plug-in reads it" : "the plug-in skips it");
  }
}

}  // namespace
