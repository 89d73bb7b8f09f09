// The amplifier's netlist at any setting as a SPICE deck, so the model can be
// checked in ngspice: every element as built, each device as a behavioural
// current source carrying exactly the law of devFn.
//
// Set-up only: allocates.
#pragma once

#include <string>
#include <vector>

#include "dk/spice.h"
#include "model/builder.h"
#include "model/parts.h"

namespace q3 {

// The rail clamp as a B-card current expression of the port voltage "{v}":
// 20 * (s((v - L)/0.002) - s((-v - L)/0.002)), s(x) = x above 35, 0 below -40,
// ln(1 + e^x) between.
std::string clampLaw(double rail);
// The diode pair: Is * (E(v/nVt) - E(-v/nVt)), E(y) = e^y up to 15, then the
// straight line e^15 (1 + y - 15).
std::string diodeLaw(double is, double nvt);

// One law per port of b.net, from the device on it and its parameter block;
// a port without a device stays open (empty law).
std::vector<std::string> portLaws(const Built& b);

// The deck of the amplifier built from p and s, with the analyses of job and
// the device laws filled in. Empty, with a reason in error, when the writer
// refuses the netlist (for example a component value that is not finite).
std::string amplifierDeck(const Parts& p, const Setting& s, dk::SpiceJob job, std::string* error = nullptr);

}  // namespace q3
