// The demo's bass line: about ten seconds of a plucked electric bass, synthesised, so the demo
// needs no recording.
#pragma once

#include <vector>

namespace q3amp {

// A deterministic mono bass line at rate (48 kHz for the demo): a plucked-string model playing a
// few notes in E and A with dynamics and a slap or two, peaking near -3 dBFS. Always the same
// samples for the same rate.
std::vector<float> bassLine(double rate);

}  // namespace q3amp
