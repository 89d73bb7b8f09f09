// Flush-to-zero and denormals-are-zero for the duration of a scope. Every thread that runs circuit
// code (audio, rebuild worker, plot job, and the main thread while it builds or analyses a circuit)
// holds one: the circuit code has no denormal guards of its own, and an amplifier built with the
// mode off could differ from one built with it on.
#pragma once

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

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
