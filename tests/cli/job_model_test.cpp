// The setting a response plot is titled with, from the plug-in session after the preset and the sets.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cli/job_model.h"
#include "cli/session.h"

namespace {

TEST(ResponseTitle, NamesThePresetAndWhatTheSetsChangedOfIt) {
  struct Case {
    const char* what;
    std::string preset;
    std::vector<std::string> sets;
    std::string title;
  };
  // Growl: Volume 7, Middle +3, Bass +1, EQ 1 at +3 and 7.5, EQ 2 off, output -3 dB.
  const Case cases[] = {
      {"the defaults", "", {}, "default setting"},
      {"sets alone: what differs from the defaults", "", {"Treble=3", "Bass=-2"}, "Treble +3.0, Bass -2.0"},
      {"a preset typed in another case", "growl", {}, "Growl"},
      {"a preset, then a change", "Growl", {"Treble=3"}, "Growl with Treble +3.0"},
      {"a change back to the preset's own value", "Growl", {"Middle=0", "Middle=3"}, "Growl"},
      {"changes that do not shape the curves", "Growl", {"Output level=-6", "Power amp=Linear"}, "Growl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    auto plugin = q3amp::Plugin::load(Q3_PLUGIN_PATH, error);
    ASSERT_TRUE(plugin) << error;
    std::string title;
    const q3amp::Status s = q3amp::applyResponseSetting(*plugin, c.preset, c.sets, title);
    ASSERT_TRUE(s.ok()) << s.message;
    EXPECT_EQ(title, c.title);
  }
}

}  // namespace
