// Amplifier provisioning: the main-thread callback and the rebuild worker's hand-over records.
#include "plugin/q3plugin.h"

void freeSet(Plugin::AmpSet* set) { delete set; }  // its owning pointers free the amplifiers

void freeList(Plugin::AmpSet* head) {
  while (head) {
    Plugin::AmpSet* next = head->next;
    freeSet(head);
    head = next;
  }
}

void Plugin::joinWorker() {
  std::lock_guard<std::mutex> lock(workerM);
  workerAbort.store(true);
  if (worker.joinable()) worker.join();
  workerAbort.store(false);
  rebuilding.store(false);
  freeSet(ready.exchange(nullptr));
  freeList(retired.exchange(nullptr));
  freeSet(staged);
  staged = nullptr;
  switchPending = false;
  fadeLen = fadePos = fadeDir = fadeHold = 0;
}

// Main thread: frees what the audio thread retired. A rebuild for a changed oversampling factor
// starts here, under workerM, once amplifiers can be built.
void pl_main(const clap_plugin_t* plugin) {
  Plugin* p = self(plugin);
  if (!p) return;
  p->callbackAsked.store(false);
  freeList(p->retired.exchange(nullptr));
}
