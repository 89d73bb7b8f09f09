// Small-signal AC analysis of a netlist with linearised devices.
//
// Set-up only: allocates its own work arrays; not for the audio thread.
#pragma once

#include <complex>
#include <utility>
#include <vector>

#include "dk/netlist.h"

namespace dk {

// V(a) - V(b) for a unit input on channel `input` at freq hertz. jac holds one
// np x np row-major conductance block per entry of blocks = (first port, np).
std::complex<double> acResponse(const Net& net, const std::vector<std::vector<double>>& jac,
                                const std::vector<std::pair<int, int>>& blocks, double freq,
                                int input, int a, int b);

}  // namespace dk
