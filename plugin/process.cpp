// Audio processing: the CLAP process callback and the block it runs.
#include <chrono>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "plugin/q3plugin.h"

namespace {

int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Flush-to-zero and denormals-are-zero for the duration of a call; the previous mode comes back
// when it ends. The circuit code relies on it instead of guarding against denormals itself.
class DenormalsOff {
 public:
  DenormalsOff() {
#if defined(__SSE__)
    saved_ = _mm_getcsr();
    _mm_setcsr(saved_ | 0x8040u);  // FTZ (bit 15) | DAZ (bit 6)
#endif
  }
  ~DenormalsOff() {
#if defined(__SSE__)
    _mm_setcsr(saved_);
#endif
  }
  DenormalsOff(const DenormalsOff&) = delete;
  DenormalsOff& operator=(const DenormalsOff&) = delete;

 private:
  unsigned saved_ = 0;
};

// One block. Per-sample code: no allocation beyond a host block longer than activation promised,
// no lock but the editor queue's, no virtual call.
void pl_process_impl(Plugin* p, const clap_process_t* process) {
  apply_events(p, process->in_events);
  emit_gui(p, process->out_events);
  if (!p->amp || process->audio_inputs_count == 0 || process->audio_outputs_count == 0) {
    zeroOut(process);
    return;
  }
  if (process->frames_count == 0) return;
  // The amplifier's block runs here once an amplifier can be provisioned; until then the output
  // is silent.
  zeroOut(process);
}

}  // namespace

// Audio thread: writes only the host's buffers.
void zeroOut(const clap_process_t* process) {
  if (!process->audio_outputs) return;
  const uint32_t n = process->frames_count;
  for (uint32_t port = 0; port < process->audio_outputs_count; ++port) {
    const clap_audio_buffer_t& b = process->audio_outputs[port];
    for (uint32_t k = 0; k < b.channel_count; ++k) {
      if (b.data32) {
        if (float* d = b.data32[k])
          for (uint32_t j = 0; j < n; ++j) d[j] = 0.0f;
      } else if (b.data64) {
        if (double* d = b.data64[k])
          for (uint32_t j = 0; j < n; ++j) d[j] = 0.0;
      }
    }
  }
}

void ask_main(Plugin* p) {
  if (!p->callbackAsked.exchange(true) && p->host && p->host->request_callback)
    p->host->request_callback(p->host);
}

// Audio thread: no allocation, no lock but the editor queue's, no virtual call; exceptions of the
// block are caught here and turn it into silence.
clap_process_status pl_process(const clap_plugin_t* plugin, const clap_process_t* process) {
  Plugin* p = self(plugin);
  if (!p || !process) return CLAP_PROCESS_ERROR;
  DenormalsOff ftz;
  try {
    pl_process_impl(p, process);
  } catch (...) {
    zeroOut(process);
  }
  p->lastProcessEnd = steadyNs();
  return CLAP_PROCESS_CONTINUE;
}
