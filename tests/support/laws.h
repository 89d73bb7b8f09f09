// The two device laws of the amplifier's circuit, written for the tests of the
// circuit engine: as a dk::DevFn for the runner and as the B-card current
// expressions the SPICE deck carries. Both forms follow the same formulas,
// including where each exponential continues as a straight line.
//
// Per-sample (lawFn): no allocation, no locks, no virtual calls.
#pragma once

#include <string>

#include "dk/netlist.h"

namespace q3test {

// Op-amp output rail clamp across a port (output node to ground), rail L = par[0]:
//   x1 = (v - L)/d, x2 = (-v - L)/d, d = 0.002 V
//   s(x) = x for x > 35, 0 for x < -40, ln(1 + e^x) otherwise
//   i = 20 A * (s(x1) - s(x2)),  di/dv = (s'(x1) + s'(x2)) / 1e-4 ohm
inline constexpr int kClamp = 0;
// Antiparallel diode pair, Is = par[0], nVt = par[1]:
//   E(y) = e^y for y <= 15, e^15 (1 + y - 15) beyond (straight continuation)
//   i = Is (E(v/nVt) - E(-v/nVt)),  di/dv = Is (E'(v/nVt) + E'(-v/nVt)) / nVt
inline constexpr int kDiodes = 1;

// Per-sample: the device function of both laws (np = 1), chosen by kind.
void lawFn(const dk::Dev& d, const double* v, double* i, double* J);

// The same laws as B-card expressions of the port voltage "{v}".
std::string clampLaw(double rail);
std::string diodeLaw(double is, double nvt);

// A one-port device record of the given kind on port, with its parameters.
dk::Dev device(int kind, int port, const double* par);

// The amplifier's op-amp model (a 100 S transconductance into the output node
// "a", 100 ohm to ground: open-loop gain 10000; its rail clamp goes on port 0,
// "a" to ground) as a non-inverting stage of gain 11, driven through 600 ohm
// and the input coupling capacitor cin, with 47 pF across the inputs, the
// feedback capacitor cf across 100 kohm and the DC-blocking capacitor cg in
// the 10 kohm ground leg. The output is "a".
void opAmpStage(dk::Net& n, double cin, double cf, double cg);

}  // namespace q3test
