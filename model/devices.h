// Device laws of the amplifier's nonlinear one-ports: the op-amp output rail
// clamp (kind 0) and the antiparallel diode pair of the input stage (any other kind).
#pragma once

#include "dk/netlist.h"

namespace q3 {

// Per-sample: no allocation, no table lookup; at most two exp and two log1p.
// Reads v[0] (port voltage), writes i[0] (current through the device from the
// port's first node to its second) and J[0] = di/dv; reads only kind and par.
//
// Rail clamp, L = par[0], delta = 2 mV, on-resistance Rc = 0.1 mOhm:
//   i = (delta/Rc) [softplus((v - L)/delta) - softplus((-v - L)/delta)]
//   softplus(x) = ln(1 + e^x), taken as x above 35 and 0 below -40.
// Diode pair, Is = par[0], nVt = par[1], par[2] = 1/nVt (a multiply, not a
// division, on the hot path):
//   i = Is [E(v/nVt) - E(-v/nVt)], E(y) = e^y up to y = 15, then continued
//   as the straight line e^15 (1 + y - 15), so Newton never meets an overflow.
void devFn(const dk::Dev& d, const double* v, double* i, double* J);

// Below this port voltage magnitude the rail clamp at rail is exactly off
// (i = 0, J = 0): the device's quiet bound for the runner.
double clampQuiet(double rail);

}  // namespace q3
