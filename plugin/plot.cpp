// The editor's frequency-response curves: a private circuit core, built by a background job for
// the current rate, analysed at small signal for the current and for the neutral setting.
#include <algorithm>
#include <cmath>
#include <complex>
#include <mutex>
#include <utility>
#include <vector>

#include "model/amp.h"
#include "model/core.h"
#include "model/response.h"
#include "model/ftz.h"
#include "plugin/q3plugin.h"

namespace {

std::atomic<long> g_plotJobs{0};

// The plot job: a core for rate (at 2x, whatever the audio runs at) delivered into plotReady.
void plotJob(Plugin* p, double rate) {
  DenormalsOff ftz;
  try {
    AmpPtr amp = newAmp(rate, 2, &p->plotAbort);
    if (amp) {
      CorePtr core(new q3::Core(amp->core));
      amp.reset();
      CorePtr older;
      {
        std::lock_guard<std::mutex> lock(p->plotM);
        older = std::move(p->plotReady);
        p->plotReady = std::move(core);
        p->plotReadyRate = rate;
      }
    }
  } catch (...) {
    // Out of memory: nothing is delivered, and the next request starts another job.
  }
  p->plotBusy.store(false);
  p->plotFresh.store(true);
}

}  // namespace

void startPlotJob(Plugin* p, double rate) {
  if (p->plotBusy.exchange(true)) return;  // one job at a time
  if (p->plotThread.joinable()) p->plotThread.join();  // a finished earlier run
  try {
    p->plotThread = std::thread(plotJob, p, rate);
    g_plotJobs.fetch_add(1);
  } catch (...) {
    p->plotBusy.store(false);  // no thread: the next request tries again
  }
}

long plotJobCount() { return g_plotJobs.load(); }

void curves(Plugin* p, std::vector<double>& cur, std::vector<double>& ref) {
  if (!p->plotCore || p->plotRate != p->sampleRate) {
    CorePtr older;
    std::lock_guard<std::mutex> lock(p->plotM);
    // A core delivered for another rate stays where it is.
    if (p->plotReady && p->plotReadyRate == p->sampleRate) {
      older = std::move(p->plotCore);
      p->plotCore = std::move(p->plotReady);
      p->plotRate = p->plotReadyRate;
    }
  }
  if (!p->plotCore || p->plotRate != p->sampleRate) {
    startPlotJob(p, p->sampleRate);
    cur.clear();
    ref.clear();
    return;
  }
  DenormalsOff ftz;  // applying a setting compiles the circuit
  const q3::Setting now = settingOf(*p);
  q3::responseCurve(*p->plotCore, now, cur);
  q3::responseCurve(*p->plotCore, q3::neutralSetting(now.taper), ref);
}
