// text_to_value on arbitrary text for every parameter id. The first byte picks the id (20 and above
// are ids the plug-in does not have); the rest, copied with a terminating NUL, is the text.
//   - An id the plug-in does not have is refused; every one it has takes any text.
//   - The value read back shows as text through value_to_text, into a roomy buffer and into a small
//     one of exactly its capacity (no write beyond it, always terminated).
//   - Sent as a value event, that value leaves the parameter finite and within its range.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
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
  const clap_id id = data[0] == 255 ? CLAP_INVALID_ID : data[0];
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);  // c_str() adds the NUL
  const auto* params = shell.params;
  const clap_plugin_t* plugin = shell.plugin();

  double v = 0.0;
  const bool read = params->text_to_value(plugin, id, text.c_str(), &v);
  const bool known = id < params->count(plugin);
  q3fuzz::check(read == known, known ? "text refused for a known id" : "text taken for an unknown id",
                std::to_string(id) + " \"" + text + "\"");
  if (!read) return 0;

  char shown[256];
  q3fuzz::check(params->value_to_text(plugin, id, v, shown, sizeof shown), "value_to_text of a read value");
  q3fuzz::check(std::memchr(shown, 0, sizeof shown) != nullptr, "value_to_text left the text unterminated");
  // A short buffer on the heap, exactly as long as claimed, so that any write past it is caught.
  const uint32_t small = 1 + static_cast<uint32_t>(text.size() % 12);
  std::unique_ptr<char[]> tight(new char[small]);
  q3fuzz::check(params->value_to_text(plugin, id, v, tight.get(), small), "value_to_text into a short buffer");
  q3fuzz::check(std::memchr(tight.get(), 0, small) != nullptr, "short text unterminated");

  testhost::InputEvents in;
  in.paramValue(id, v);
  params->flush(plugin, in.list(), nullptr);
  shell.checkValues("after a value event of a read text");
  return 0;
}
