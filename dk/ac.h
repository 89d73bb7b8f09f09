// Small-signal AC analysis of a netlist with linearised devices.
//
// Set-up only: allocates its own work arrays; not for the audio thread.
#pragma once

#include <complex>
#include <utility>
#include <vector>

#include "dk/netlist.h"

namespace dk {

// V(a) - V(b) for a unit input on channel `input` at freq hertz, with every
// device replaced by its small-signal conductances: jac holds one np x np
// row-major block (entry (r, c) = di(port+r)/dv(port+c)) per entry of
// blocks = (first port, np). Resistors 1/R, capacitors jwC, sources 1/r with
// their Norton current, controlled sources, coupled windings (jwL)^-1; a node
// without any connection gets 1e-12 S. Input-driven current sources carry no
// excitation here. A block whose ports lie outside the netlist's ports or
// whose matrix is too short, and a winding group whose L is not k x k, are
// left out. No nodes gives 0; a singular circuit gives infinities or NaNs.
std::complex<double> acResponse(const Net& net, const std::vector<std::vector<double>>& jac,
                                const std::vector<std::pair<int, int>>& blocks, double freq,
                                int input, int a, int b);

}  // namespace dk
