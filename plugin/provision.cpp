// Amplifier provisioning: the process-wide prototype cache, the main-thread callback that frees
// retired amplifiers and starts a rebuild, the rebuild worker, and the hand-over records.
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "model/amp.h"
#include "model/ftz.h"
#include "plugin/q3plugin.h"

namespace {

// One prototype per (sample rate, oversampling factor), shared by every instance in the module.
// Prototypes are only ever copied, never processed. g_protoM guards every access; it is never held
// during a build, only for a lookup, an insertion and the copy of a prototype.
std::mutex g_protoM;
using ProtoKey = std::pair<double, int>;  // compared by rate first, then by factor

std::map<ProtoKey, AmpPtr>& protoCache() {
  static std::map<ProtoKey, AmpPtr> cache;  // made on first use, freed when the module unloads
  return cache;
}

std::atomic<long> g_builds{0};

}  // namespace

AmpPtr newAmp(double rate, int factor, const std::atomic<bool>* abort) {
  const ProtoKey key{rate, factor};
  {
    std::lock_guard<std::mutex> lock(g_protoM);
    auto it = protoCache().find(key);
    if (it != protoCache().end() && it->second) return AmpPtr(new q3::Amp(*it->second));
  }
  AmpPtr built(new q3::Amp);
  {
    DenormalsOff ftz;  // compiling is circuit code, whichever thread builds
    built->init(rate, factor, q3::Parts(), q3::Setting());
  }
  g_builds.fetch_add(1);
  // A cancelled build delivers nothing and must not become a prototype: whoever raised the flag
  // no longer wants it.
  if (abort && abort->load()) return nullptr;
  AmpPtr copy;
  {
    std::lock_guard<std::mutex> lock(g_protoM);
    AmpPtr& slot = protoCache()[key];
    if (!slot) slot = std::move(built);  // otherwise another thread filled it first: its wins
    copy.reset(new q3::Amp(*slot));
  }
  return copy;  // a losing build is freed here, after the lock is released
}

long ampBuildCount() { return g_builds.load(); }

Plugin::AmpSet* buildSet(double rate, int factor) {
  // Every member a copy of the built amplifier, as the worker's are copies of the prototype.
  q3::Amp built;
  {
    DenormalsOff ftz;
    built.init(rate, factor, q3::Parts(), q3::Setting());
  }
  g_builds.fetch_add(1);
  std::unique_ptr<Plugin::AmpSet> set(new Plugin::AmpSet);
  set->proto.reset(new q3::Amp(built));
  set->amp.reset(new q3::Amp(built));
  set->amp2.reset(new q3::Amp(built));
  set->amp->prepare();
  set->amp2->prepare();
  return set.release();
}

void freeSet(Plugin::AmpSet* set) { delete set; }  // its owning pointers free the amplifiers

void freeList(Plugin::AmpSet* head) {
  while (head) {
    Plugin::AmpSet* next = head->next;
    freeSet(head);
    head = next;
  }
}

namespace {

// The rebuild worker: builds one set for rate and factor and delivers it through `ready`.
// `rebuilding` stays set on delivery; the audio thread clears it when it takes the set.
void workerBody(Plugin* p, double rate, int factor) {
  DenormalsOff ftz;
  Plugin::AmpSet* set = nullptr;
  try {
    AmpPtr amp = newAmp(rate, factor, &p->workerAbort);
    if (!amp) {  // aborted: nothing to deliver
      p->rebuilding.store(false);
      return;
    }
    set = new Plugin::AmpSet;
    set->proto.reset(new q3::Amp(*amp));
    set->amp2.reset(new q3::Amp(*amp));
    amp->prepare();
    set->amp2->prepare();
    set->amp = std::move(amp);
    Plugin::AmpSet* older = p->ready.exchange(set);
    set = nullptr;     // delivered: the audio thread owns it now
    freeSet(older);    // an older set nobody took is superseded
  } catch (...) {
    // Out of memory (or anything else): nothing leaves the thread, and the next on_main_thread
    // may try again.
    freeSet(set);
    p->rebuilding.store(false);
  }
}

}  // namespace

void Plugin::joinWorker() {
  std::lock_guard<std::mutex> lock(workerM);
  workerAbort.store(true);
  if (worker.joinable()) worker.join();  // a build takes well under a millisecond
  workerAbort.store(false);
  rebuilding.store(false);
  freeSet(ready.exchange(nullptr));
  freeList(retired.exchange(nullptr));
  dropHandOver(this);
}

// Main thread: frees what the audio thread retired and, while active, starts a rebuild when the
// oversampling choice differs from the running amplifier and none is in flight.
void pl_main(const clap_plugin_t* plugin) {
  Plugin* p = self(plugin);
  if (!p) return;
  p->callbackAsked.store(false);
  freeList(p->retired.exchange(nullptr));
  std::lock_guard<std::mutex> lock(p->workerM);
  const int factor = requestedFactor(*p);
  // Offline, the audio thread builds the set itself, at the block the choice changed in.
  if (!p->active.load() || factor == p->curFactor.load() || p->rebuilding.load() || p->offline.load()) return;
  if (p->worker.joinable()) p->worker.join();  // a finished earlier run
  p->rebuilding.store(true);
  try {
    p->worker = std::thread(workerBody, p, p->sampleRate, factor);
  } catch (...) {
    p->rebuilding.store(false);  // no thread: the next on_main_thread tries again
  }
}
