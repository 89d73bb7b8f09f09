// Input event lists on arbitrary bytes, through process() of an activated, processing instance and
// through params flush().
//
// Input: byte 0 sets up the run: bits 0-1 the number of blocks less one, bit 2 a stereo block (else
// mono in and out), bit 3 64-bit buffers, bits 4-5 the test signal (sine, square, noise, silence),
// bit 6 each list also goes through flush() before its block. Byte 1 is the block length less one
// (1 to 256 frames), byte 2 the signal's amplitude (0 to 1) and byte 3 its period. Then per block: a
// byte whose low four bits count its events, then each event as 54 bytes: the header's size (2 bytes,
// so 0 to 65535), time (4), space id (2), type (2) and flags (4), then 40 bytes of body laid over
// whatever the type's layout is (for a value event: id, cookie, note id, port, channel, key, value).
// Every field is taken as it comes: sizes below a header's, unknown types and spaces, times past the
// block and out of order, ids past the table, NaN and infinite values. Each event lives in a heap
// block exactly as long as its size claims (at least a header), so a read past that is caught.
//
// Every run starts from the same instance state: the defaults with the fixed 0 dBFS input reference
// (id 19 = 1), the output level (id 17) at 0 dB and the clipping power amplifier (id 14 = 1), and a
// reset. Checks: every output sample is finite; every parameter value stays within its range; and,
// while the events have kept the output level at or below 0 dB and the power amplifier clipping, the
// output of an input within +-1 stays within MAX_OUT (the linear power amplifier has no limit, and a
// raised output level raises it legitimately).
//
// MAX_OUT is not 1: the soft clipping approaches 44 V, 0.88 of the 50 V full scale, at the
// oversampled rate, and the anti-aliasing decimator behind it (a Blackman-windowed sinc) rings on the
// clipped edges. Its step response overshoots by 8.4 % (2x) and 8.9 % (4x), so a swing from one limit
// to the other comes out at 0.88 + 1.76 * 0.089 = 1.04 of full scale (a full-scale square with the
// EQ raised shows -1.035). The hard bound is the limit times the sum of the taps' magnitudes,
// 0.88 * 1.848 = 1.63 (4x); anything beyond that is a fault of the chain.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/fuzz/common.h"

namespace {

constexpr uint32_t MAX_FRAMES = 256;
constexpr double MAX_OUT = 1.63;

// Reads fields off the input; past its end every byte is zero.
struct Reader {
  const uint8_t* p;
  size_t n;
  size_t at = 0;
  uint8_t byte() { return at < n ? p[at++] : 0; }
  void bytes(void* dst, size_t len) {
    auto* d = static_cast<uint8_t*>(dst);
    for (size_t k = 0; k < len; ++k) d[k] = byte();
  }
};

// An input event list of owned heap blocks.
struct Events {
  std::vector<std::unique_ptr<uint8_t[]>> blocks;
  clap_input_events_t list{this, size, get};
  static uint32_t size(const clap_input_events_t* l) {
    return static_cast<uint32_t>(static_cast<const Events*>(l->ctx)->blocks.size());
  }
  static const clap_event_header_t* get(const clap_input_events_t* l, uint32_t i) {
    const auto* self = static_cast<const Events*>(l->ctx);
    return i < self->blocks.size() ? reinterpret_cast<const clap_event_header_t*>(self->blocks[i].get()) : nullptr;
  }
};

void readEvent(Reader& r, Events& ev) {
  uint16_t size16;
  clap_event_header_t h{};
  r.bytes(&size16, 2);
  r.bytes(&h.time, 4);
  r.bytes(&h.space_id, 2);
  r.bytes(&h.type, 2);
  r.bytes(&h.flags, 4);
  h.size = size16;
  uint8_t body[40];
  r.bytes(body, sizeof body);
  const size_t len = std::max<size_t>(h.size, sizeof h);
  std::unique_ptr<uint8_t[]> block(new uint8_t[len]());
  std::memcpy(block.get(), &h, sizeof h);
  std::memcpy(block.get() + sizeof h, body, std::min(sizeof body, len - sizeof h));
  ev.blocks.push_back(std::move(block));
}

// Loads the starting state (every parameter at its default but the input reference, fixed at
// 0 dBFS, and no held input peak) and asks for a reset, which the next block carries out: every
// input starts from the same instance state, whatever ran before it.
void restart(q3fuzz::Shell& s) {
  testhost::IStream in("19=1\n");
  q3fuzz::check(s.state->load(s.plugin(), in.stream()), "loading the starting state");
  s.plugin()->reset(s.plugin());
}

double value(const q3fuzz::Shell& s, clap_id id) {
  double v = 0.0;
  s.params->get_value(s.plugin(), id, &v);
  return v;
}

}  // namespace

// The instance is made before the first input, outside the per-input timeout (activation builds
// the amplifier).
q3fuzz::Shell& theShell() {
  static q3fuzz::Shell shell(MAX_FRAMES, true);
  return shell;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  theShell();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  q3fuzz::Shell& shell = theShell();
  Reader r{data, size};
  const uint8_t setup = r.byte();
  const int blocks = 1 + (setup & 3);
  const bool stereo = setup & 4, wide = setup & 8, viaFlush = setup & 64;
  const int signal = (setup >> 4) & 3;
  const uint32_t frames = 1 + r.byte();
  const double amp = r.byte() / 255.0;
  const int period = 2 + r.byte();

  restart(shell);
  const uint32_t channels = stereo ? 2 : 1;
  testhost::AudioPort in(channels, frames, wide), out(channels, frames, wide);
  testhost::OutputEvents outEvents;
  bool bounded = true;  // the output level has stayed at 0 dB or below and the power amp clipping
  uint32_t noise = 12345;
  long t = 0;
  for (int b = 0; b < blocks; ++b) {
    Events ev;
    const int count = r.byte() & 15;
    for (int k = 0; k < count; ++k) readEvent(r, ev);

    for (uint32_t j = 0; j < frames; ++j, ++t) {
      for (uint32_t c = 0; c < channels; ++c) {
        double x = 0.0;
        if (signal == 0) x = amp * std::sin(6.283185307179586 * (t + 3 * c) / period);
        else if (signal == 1) x = (t / (period / 2)) % 2 ? amp : -amp;
        else if (signal == 2) x = amp * ((noise = noise * 1664525u + 1013904223u) / 2147483648.0 - 1.0);
        x = std::fmax(-1.0, std::fmin(1.0, x));
        if (wide) in.f64[c][j] = x;
        else in.f32[c][j] = static_cast<float>(x);
      }
    }
    if (viaFlush) shell.params->flush(shell.plugin(), &ev.list, outEvents.list());
    clap_process_t pr{};
    pr.steady_time = -1;
    pr.frames_count = frames;
    pr.audio_inputs = &in.buffer;
    pr.audio_outputs = &out.buffer;
    pr.audio_inputs_count = 1;
    pr.audio_outputs_count = 1;
    pr.in_events = &ev.list;
    pr.out_events = outEvents.list();
    shell.plugin()->process(shell.plugin(), &pr);

    shell.checkValues("after a block");
    bounded = bounded && value(shell, 17) <= 0.0 && value(shell, 14) > 0.5;
    for (uint32_t c = 0; c < channels; ++c) {
      for (uint32_t j = 0; j < frames; ++j) {
        const double y = out.at(c, j);
        const std::string where = "block " + std::to_string(b) + " channel " + std::to_string(c) +
                                  " frame " + std::to_string(j) + ": " + std::to_string(y);
        q3fuzz::check(std::isfinite(y), "output not finite", where);
        if (bounded) q3fuzz::check(std::fabs(y) <= MAX_OUT, "output beyond the clipping's bound", where);
      }
    }
  }
  return 0;
}
