// The outcome of a step of the command-line host, and the program's exit codes: every step of q3amp
// returns a Status, and the command line turns a failed one into a message on stderr and an exit code.
#pragma once

#include <string>
#include <utility>

namespace q3amp {

// Exit codes of the program.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;        // a file that cannot be read or written, a failed load
inline constexpr int kExitUsage = 2;          // bad options: unknown parameter, bad value, OUT = IN
inline constexpr int kExitInterrupted = 130;  // SIGINT

// The outcome of one step: ok, or an exit code with a one-line message (no "q3amp: " prefix).
struct Status {
  int code = kExitOk;
  std::string message;
  bool ok() const { return code == kExitOk; }
  static Status failure(std::string m) { return {kExitFailure, std::move(m)}; }
  static Status usage(std::string m) { return {kExitUsage, std::move(m)}; }
};

}  // namespace q3amp
