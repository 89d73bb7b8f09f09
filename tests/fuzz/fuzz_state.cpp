// The state loader on arbitrary bytes. The first byte shapes the stream: its low seven bits the most
// a read call delivers (1 to 128 bytes), its high bit a read error once every byte is delivered. The
// rest is the state text.
//   - A load that fails (a read error) leaves every parameter value and the saved text as they were.
//   - After any load, every value is finite and within its published range.
//   - The text a load leaves loads back (through whole reads) and saves as the very same text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/fuzz/common.h"

// The instance is made before the first input, outside the per-input timeout (activation builds
// the amplifier).
q3fuzz::Shell& theShell() {
  static q3fuzz::Shell shell(256, false);
  return shell;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  theShell();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  q3fuzz::Shell& shell = theShell();
  if (size == 0) return 0;
  const std::string before = shell.save();

  testhost::IStream in(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  in.maxPerCall = 1 + (data[0] & 0x7f);
  if (data[0] & 0x80) in.errorAt = in.data.size();
  const bool loaded = shell.state->load(shell.plugin(), in.stream());
  q3fuzz::check(loaded || (data[0] & 0x80) || in.data.size() > 65536, "load refused a readable stream");
  shell.checkValues(loaded ? "after a load" : "after a failed load");
  const std::string saved = shell.save();
  if (!loaded) q3fuzz::check(saved == before, "a failed load changed the state", before + "--\n" + saved);

  testhost::IStream again(saved);
  q3fuzz::check(shell.state->load(shell.plugin(), again.stream()), "saved text does not load");
  shell.checkValues("after reloading the saved text");
  const std::string resaved = shell.save();
  q3fuzz::check(resaved == saved, "saved text does not save back identically", saved + "--\n" + resaved);
  return 0;
}
