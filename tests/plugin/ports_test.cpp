// Audio ports: the default report and configuration requests, applied all or nothing.
#include <string>
#include <vector>

#include "tests/plugin/fixture.h"

namespace {

// Drives the plug-in's port functions through their C tables and judges each configuration by what
// the plug-in reports afterwards, not by the return value alone. report() reduces one side's port
// to a channel count and type, and the tests compare such pairs for a fresh instance, around
// single request lists, and after a refused list that follows an accepted one.
class Ports : public PluginTest {
 protected:
  // Channel count and type the plug-in reports for one side, checking the fixed fields on the way.
  std::pair<uint32_t, std::string> report(bool input) {
    // Zeroed because EXPECT_TRUE does not stop the function: if get() fails, the checks below read
    // zeros, not indeterminate values.
    clap_audio_port_info_t info{};
    EXPECT_TRUE(ports->get(plugin(), 0, input, &info));
    EXPECT_EQ(info.id, 0u);
    EXPECT_STREQ(info.name, input ? "Input" : "Output");
    EXPECT_EQ(info.flags, uint32_t{CLAP_AUDIO_PORT_IS_MAIN});
    EXPECT_EQ(info.in_place_pair, CLAP_INVALID_ID);
    // Building a std::string from a null pointer is undefined, so a missing type becomes text that
    // equals neither "mono" nor "stereo" and the comparison fails readably.
    return {info.channel_count, info.port_type ? info.port_type : "(null)"};
  }
};

using Report = std::pair<uint32_t, std::string>;

TEST_F(Ports, AFreshInstanceHasOneStereoPortEachWay) {
  for (bool input : {true, false}) {
    SCOPED_TRACE(input ? "input" : "output");
    EXPECT_EQ(ports->count(plugin(), input), 1u);
    EXPECT_EQ(report(input), Report(2, "stereo"));
    clap_audio_port_info_t info{};
    EXPECT_FALSE(ports->get(plugin(), 1, input, &info));
    // The largest index catches a signed comparison, where it would turn into -1 and pass as below
    // 1.
    EXPECT_FALSE(ports->get(plugin(), UINT32_MAX, input, &info));
    EXPECT_FALSE(ports->get(plugin(), 0, input, nullptr));
  }
}

TEST_F(Ports, ApplyConfigurationsAllOrNothing) {
  using R = clap_audio_port_configuration_request_t;
  // The fields are is_input, port_index, channel_count, port_type and port_details, so this asks
  // for one channel on output port 0.
  const R outMono{false, 0, 1, CLAP_PORT_MONO, nullptr};
  const R inMono{true, 0, 1, CLAP_PORT_MONO, nullptr};
  const R outStereo{false, 0, 2, CLAP_PORT_STEREO, nullptr};
  struct Case {
    const char* name;
    std::vector<R> requests;
    bool accepted;
    Report in, out;  // reported afterwards
  };
  // In the last case the first two requests are valid alone, but the third names port 1, so both
  // sides must stay stereo; applying requests one by one would leave them mono.
  const Case cases[] = {
      {"output mono", {outMono}, true, {2, "stereo"}, {1, "mono"}},
      {"input mono, no port type", {{true, 0, 1, nullptr, nullptr}}, true, {1, "mono"}, {2, "stereo"}},
      {"both sides", {inMono, outMono}, true, {1, "mono"}, {1, "mono"}},
      {"a later request for a side wins", {outMono, outStereo}, true, {2, "stereo"}, {2, "stereo"}},
      {"port details are not looked at", {{false, 0, 1, CLAP_PORT_MONO, "anything"}}, true, {2, "stereo"},
       {1, "mono"}},
      {"empty list", {}, true, {2, "stereo"}, {2, "stereo"}},
      {"two channels named mono", {{false, 0, 2, CLAP_PORT_MONO, nullptr}}, false, {2, "stereo"}, {2, "stereo"}},
      {"one channel named stereo", {{true, 0, 1, CLAP_PORT_STEREO, nullptr}}, false, {2, "stereo"},
       {2, "stereo"}},
      {"port index 1", {{false, 1, 1, CLAP_PORT_MONO, nullptr}}, false, {2, "stereo"}, {2, "stereo"}},
      {"no channels", {{false, 0, 0, nullptr, nullptr}}, false, {2, "stereo"}, {2, "stereo"}},
      {"three channels", {{false, 0, 3, nullptr, nullptr}}, false, {2, "stereo"}, {2, "stereo"}},
      {"unknown port type", {{false, 0, 2, "surround", nullptr}}, false, {2, "stereo"}, {2, "stereo"}},
      {"valid requests before an invalid one", {inMono, outMono, {false, 1, 2, nullptr, nullptr}}, false,
       {2, "stereo"}, {2, "stereo"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An accepted configuration lasts, so each case needs a new instance: after "output mono" the
    // stereo checks below would otherwise fail.
    inst = testhost::Instance::create(builtModule(), host);
    ASSERT_TRUE(inst);
    // For the empty list n is 0 and data() may be null, which must still be accepted.
    const auto n = static_cast<uint32_t>(c.requests.size());
    // Asking changes nothing.
    EXPECT_EQ(cap->can_apply_configuration(plugin(), c.requests.data(), n), c.accepted);
    EXPECT_EQ(report(true), Report(2, "stereo"));
    EXPECT_EQ(report(false), Report(2, "stereo"));
    EXPECT_EQ(cap->apply_configuration(plugin(), c.requests.data(), n), c.accepted);
    EXPECT_EQ(report(true), c.in);
    EXPECT_EQ(report(false), c.out);
  }
}

TEST_F(Ports, ARefusedListKeepsAnEarlierConfiguration) {
  const clap_audio_port_configuration_request_t mono[] = {{true, 0, 1, nullptr, nullptr},
                                                          {false, 0, 1, nullptr, nullptr}};
  ASSERT_TRUE(cap->apply_configuration(plugin(), mono, 2));
  // The first request is valid by itself, so applying in order would turn the input stereo before
  // the second fails. Starting from mono also exposes a refusal that falls back to the stereo
  // default.
  const clap_audio_port_configuration_request_t bad[] = {{true, 0, 2, nullptr, nullptr},
                                                         {false, 0, 2, CLAP_PORT_MONO, nullptr}};
  EXPECT_FALSE(cap->apply_configuration(plugin(), bad, 2));
  EXPECT_EQ(report(true), Report(1, "mono"));
  EXPECT_EQ(report(false), Report(1, "mono"));
  // A list the host failed to pass is refused, not read.
  EXPECT_FALSE(cap->can_apply_configuration(plugin(), nullptr, 2));
  EXPECT_FALSE(cap->apply_configuration(plugin(), nullptr, 2));
  // With a count of 0 the null pointer is just an empty list: accepted, and the mono setup stays
  // rather than returning to the default.
  EXPECT_TRUE(cap->apply_configuration(plugin(), nullptr, 0));
  EXPECT_EQ(report(false), Report(1, "mono"));
}

}  // namespace
