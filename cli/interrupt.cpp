// Interruption of the command-line host: the signal thread and the list of temporary files it removes.
#include "cli/interrupt.h"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <thread>

namespace q3amp {

namespace {

std::atomic<bool> g_stop{false};
std::atomic<bool> g_terminated{false};

std::mutex g_pendingLock;
std::vector<std::string> g_pending;

// The thread the two signals are delivered to (every other thread blocks them). The first one
// raises the flag that long loops poll; a second one does not wait for the current phase to poll
// it (resampling a long response, warming up the circuit): it removes the temporary files, then
// ends the program by that signal, as an unhandled one would.
void watchSignals(sigset_t signals) {
  for (;;) {
    int sig = 0;
    if (sigwait(&signals, &sig) != 0) continue;
    if (!g_stop.load()) {
      if (sig == SIGTERM) g_terminated.store(true);
      g_stop.store(true);
      continue;
    }
    std::lock_guard<std::mutex> lock(g_pendingLock);
    for (const std::string& path : g_pending) unlink(path.c_str());
    std::signal(sig, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    raise(sig);
    _exit(128 + sig);  // not reached: the signal ends the process
  }
}

}  // namespace

void installInterruptHandler() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked here before any other thread exists, so every thread (the plug-in's too) inherits the
  // mask, and the signals wait for the one thread that takes them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread(watchSignals, signals).detach();
}

const std::atomic<bool>& stopFlag() { return g_stop; }
bool interrupted() { return g_stop.load(); }
Status interruptedStatus() {
  return g_terminated.load() ? Status{128 + SIGTERM, "terminated"} : Status{kExitInterrupted, "interrupted"};
}

PendingList lockPendingList() { return {std::unique_lock<std::mutex>(g_pendingLock), g_pending}; }

}  // namespace q3amp
