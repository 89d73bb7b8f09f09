// Every output channel gets its own signal: channel 2 of a stereo block the right amplifier's
// output, every other channel the left one's; 32- and 64-bit buffers, in place and out of place,
// buffers that bring both widths, constant masks the host sets, and further ports.
#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "tests/plugin/audio.h"
#include "tests/plugin/fixture.h"

namespace {

constexpr double RATE = 48000.0;
constexpr uint32_t BLOCK = 256;
constexpr double GARBAGE = 7.0;  // what the host left in an output buffer
constexpr double LEVEL_DB = -6.0;  // output level: every channel must pass through the gain

// One port's channels as a host hands them over: float and/or double arrays; a channel may be
// another port's memory (in place).
struct Port {
  std::vector<std::unique_ptr<std::vector<float>>> f32;
  std::vector<std::unique_ptr<std::vector<double>>> f64;
  std::vector<float*> p32;
  std::vector<double*> p64;
  clap_audio_buffer_t buf{};

  Port(uint32_t channels, bool narrow, bool wide, double fill) {
    for (uint32_t c = 0; c < channels; ++c) {
      if (narrow) f32.push_back(std::make_unique<std::vector<float>>(BLOCK, float(fill)));
      if (wide) f64.push_back(std::make_unique<std::vector<double>>(BLOCK, fill));
    }
    bind();
    buf.channel_count = channels;
  }
  void bind() {
    p32.clear();
    p64.clear();
    for (auto& c : f32) p32.push_back(c->data());
    for (auto& c : f64) p64.push_back(c->data());
    buf.data32 = p32.empty() ? nullptr : p32.data();
    buf.data64 = p64.empty() ? nullptr : p64.data();
  }
  void set(uint32_t c, const Signal& s) {
    for (uint32_t k = 0; k < BLOCK; ++k) {
      if (!f32.empty()) (*f32[c])[k] = s[k];
      if (!f64.empty()) (*f64[c])[k] = s[k];
    }
  }
  std::vector<double> narrowChannel(uint32_t c) const { return {p32[c], p32[c] + BLOCK}; }
  std::vector<double> wideChannel(uint32_t c) const { return {p64[c], p64[c] + BLOCK}; }
};

class Outputs : public PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    setValue(19, 1);  // fixed input reference
    setValue(17, LEVEL_DB);
    ASSERT_TRUE(plugin()->activate(plugin(), RATE, 1, BLOCK));
    ASSERT_TRUE(plugin()->start_processing(plugin()));
  }
  void TearDown() override {
    plugin()->stop_processing(plugin());
    plugin()->deactivate(plugin());
  }
  clap_process_status run(Port& in, Port* out, uint32_t outPorts = 1) {
    clap_process_t proc{};
    proc.frames_count = BLOCK;
    proc.audio_inputs = &in.buf;
    proc.audio_inputs_count = 1;
    proc.audio_outputs = &out->buf;
    proc.audio_outputs_count = outPorts;
    return plugin()->process(plugin(), &proc);
  }
  // Two blocks of each input channel (left and right differ) and what the amplifier makes of
  // them at the output level, starting from the prototype as every case here does (the level
  // applies at once after a reset).
  const Signal left = sine(0.6, 110.0, RATE, 2 * BLOCK), right = sine(0.35, 165.0, RATE, 2 * BLOCK, 77);
  static Signal processed(bool r, uint32_t b) {
    static const std::array<Signal, 2> outs = [] {
      Reference base(RATE, 2);
      base.set(q3::Setting());
      Reference a = base, c = base;
      std::array<Signal, 2> o{a.run(sine(0.6, 110.0, RATE, 2 * BLOCK)), c.run(sine(0.35, 165.0, RATE, 2 * BLOCK, 77))};
      const double g = std::pow(10.0, LEVEL_DB / 20.0);
      for (Signal& s : o)
        for (float& v : s) v = static_cast<float>(v * g);
      return o;
    }();
    return slice(outs[r ? 1 : 0], b * BLOCK, BLOCK);
  }
};

TEST_F(Outputs, EachChannelCarriesItsOwnSignal) {
  struct Case {
    const char* name;
    uint32_t ins, outs;
    const char* want;  // per output channel: L the left amplifier's output, R the right one's
  };
  const Case cases[] = {
      {"mono to mono", 1, 1, "L"},
      {"mono to stereo", 1, 2, "LL"},
      {"mono to three channels", 1, 3, "LLL"},
      {"stereo", 2, 2, "LR"},
      {"stereo to mono", 2, 1, "L"},
      {"stereo to three channels", 2, 3, "LRL"},
  };
  for (const auto& c : cases)
    for (bool wide : {false, true})
      for (bool inPlace : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (wide ? ", 64-bit" : ", 32-bit") + (inPlace ? ", in place" : ""));
        plugin()->reset(plugin());
        for (uint32_t b = 0; b < 2; ++b) {
          SCOPED_TRACE(b == 0 ? "first block" : "second block");
          Port in(c.ins, !wide, wide, 0.0);
          in.set(0, slice(left, b * BLOCK, BLOCK));
          if (c.ins > 1) in.set(1, slice(right, b * BLOCK, BLOCK));
          Port out(c.outs, !wide, wide, GARBAGE);
          if (inPlace)  // the output's first channels are the input's memory
            for (uint32_t ch = 0; ch < std::min(c.ins, c.outs); ++ch) {
              if (wide)
                out.p64[ch] = in.p64[ch];
              else
                out.p32[ch] = in.p32[ch];
            }
          ASSERT_EQ(run(in, &out), CLAP_PROCESS_CONTINUE);
          for (uint32_t ch = 0; ch < c.outs; ++ch) {
            const Signal want = processed(c.want[ch] == 'R', b);
            const std::vector<double> got = wide ? out.wideChannel(ch) : out.narrowChannel(ch);
            EXPECT_EQ(firstDifference(got, want), -1) << "channel " << ch;
          }
        }
      }
}

// A host may hand over both widths at once: the float arrays are the ones read and written.
TEST_F(Outputs, BuffersWithBothWidthsUseTheFloatArrays) {
  for (uint32_t chans : {1u, 2u}) {
    SCOPED_TRACE(chans);
    plugin()->reset(plugin());
    for (uint32_t b = 0; b < 2; ++b) {
      Port in(chans, true, true, 0.0);
      for (uint32_t ch = 0; ch < chans; ++ch) {
        const Signal s = slice(ch == 0 ? left : right, b * BLOCK, BLOCK);
        for (uint32_t k = 0; k < BLOCK; ++k) {
          (*in.f32[ch])[k] = s[k];
          (*in.f64[ch])[k] = 0.9 * s[(k + 40) % BLOCK];  // something else: must not be heard
        }
      }
      Port out(chans, true, true, GARBAGE);
      ASSERT_EQ(run(in, &out), CLAP_PROCESS_CONTINUE);
      for (uint32_t ch = 0; ch < chans; ++ch) {
        EXPECT_EQ(firstDifference(out.narrowChannel(ch), processed(ch == 1, b)), -1) << ch;
        EXPECT_EQ(firstDifference(out.wideChannel(ch), Signal(BLOCK, float(GARBAGE))), -1) << ch;
      }
    }
  }
}

// The host's constant masks are hints the plug-in does not take: an input claimed constant is
// read sample by sample, and no output is claimed constant.
TEST_F(Outputs, ConstantMasksAreNeitherTrustedNorSet) {
  struct Case {
    const char* name;
    uint32_t ins, outs;
  };
  const Case cases[] = {{"mono", 1, 1}, {"mono to stereo", 1, 2}, {"stereo", 2, 2}};
  for (const auto& c : cases)
    for (bool wide : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (wide ? ", 64-bit" : ", 32-bit"));
      plugin()->reset(plugin());
      for (uint32_t b = 0; b < 2; ++b) {
        Port in(c.ins, !wide, wide, 0.0);
        in.set(0, slice(left, b * BLOCK, BLOCK));
        if (c.ins > 1) in.set(1, slice(right, b * BLOCK, BLOCK));
        in.buf.constant_mask = (uint64_t{1} << c.ins) - 1;
        Port out(c.outs, !wide, wide, GARBAGE);
        ASSERT_EQ(run(in, &out), CLAP_PROCESS_CONTINUE);
        EXPECT_EQ(out.buf.constant_mask, 0u);
        for (uint32_t ch = 0; ch < c.outs; ++ch) {
          const std::vector<double> got = wide ? out.wideChannel(ch) : out.narrowChannel(ch);
          EXPECT_EQ(firstDifference(got, processed(ch == 1 && c.ins > 1, b)), -1) << ch;
        }
      }
    }
}

// Output ports after the first are not the plug-in's: silence in every channel, at either width.
TEST_F(Outputs, FurtherPortsGetSilence) {
  for (bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "64-bit" : "32-bit");
    plugin()->reset(plugin());
    Port in(2, !wide, wide, 0.0);
    in.set(0, slice(left, 0, BLOCK));
    in.set(1, slice(right, 0, BLOCK));
    Port first(2, !wide, wide, GARBAGE), second(3, !wide, wide, GARBAGE);
    clap_audio_buffer_t outs[2] = {first.buf, second.buf};
    clap_process_t proc{};
    proc.frames_count = BLOCK;
    proc.audio_inputs = &in.buf;
    proc.audio_inputs_count = 1;
    proc.audio_outputs = outs;
    proc.audio_outputs_count = 2;
    ASSERT_EQ(plugin()->process(plugin(), &proc), CLAP_PROCESS_CONTINUE);
    for (uint32_t ch = 0; ch < 2; ++ch) {
      const std::vector<double> got = wide ? first.wideChannel(ch) : first.narrowChannel(ch);
      EXPECT_EQ(firstDifference(got, processed(ch == 1, 0)), -1) << ch;
    }
    for (uint32_t ch = 0; ch < 3; ++ch) {
      const std::vector<double> got = wide ? second.wideChannel(ch) : second.narrowChannel(ch);
      EXPECT_EQ(firstDifference(got, Signal(BLOCK, 0.0f)), -1) << ch;
    }
  }
}

}  // namespace
