// Interruption of the command-line host: SIGINT and SIGTERM taken on a thread of their own. The first
// signal only raises a flag that long loops poll, so they stop and clean up; a second one ends the
// program at once, after removing the temporary files of the output files still being written.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "cli/status.h"

namespace q3amp {

// Starts the thread that takes the two signals. Call before any other thread starts (the signals are
// blocked in the calling thread, whose mask new threads inherit).
void installInterruptHandler();
// Raised by either signal; usable as the abort flag of the model's builds.
const std::atomic<bool>& stopFlag();
bool interrupted();
// The status of an interrupted run: exit 130 after SIGINT, 143 after SIGTERM.
Status interruptedStatus();

// The temporary files a second signal removes before it ends the program, held under the lock the
// signal thread takes. Whoever creates, renames or removes such a file does so while holding it and
// updates the list with it, so the list and the folder agree whenever the signal thread holds it.
struct PendingList {
  std::unique_lock<std::mutex> lock;
  std::vector<std::string>& paths;
};
PendingList lockPendingList();

}  // namespace q3amp
