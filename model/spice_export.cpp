#include "model/spice_export.h"

#include <cstdio>

namespace q3 {

namespace {

// e^15 to 17 digits: value and slope of the diode exponential where it turns linear.
constexpr double kExpKnee = 3269017.3724721107;

std::string num(double x) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", x);
    return buf;
}

// Soft-plus of the expression x, cut off where it equals x or 0 to double precision.
std::string softplus(const std::string& x) {
    return "((" + x + ")>35 ? (" + x + ") : ((" + x + ")<-40 ? 0 : ln(1+exp(" + x + "))))";
}

// The diode exponential of the expression y with its straight continuation beyond 15.
std::string kneeExp(const std::string& y) {
    return "((" + y + ")<=15 ? exp(" + y + ") : " + num(kExpKnee) + "*(1+(" + y + ")-15))";
}

}  // namespace

std::string clampLaw(double rail) {
    const std::string l = num(rail);
    return "20*(" + softplus("({v}-" + l + ")/0.002") + "-" + softplus("(-{v}-" + l + ")/0.002") + ")";
}

std::string diodeLaw(double is, double nvt) {
    const std::string x = "({v}/" + num(nvt) + ")";
    return num(is) + "*(" + kneeExp(x) + "-" + kneeExp("-" + x) + ")";
}

std::vector<std::string> portLaws(const Built& b) {
    std::vector<std::string> laws(b.net.ports.size());
    for (const dk::Dev& d : b.devs) {
        if (d.port < 0 || std::size_t(d.port) >= laws.size()) continue;
        laws[std::size_t(d.port)] =
            d.kind == kRailClamp ? clampLaw(b.railPar[0]) : diodeLaw(b.diodePar[0], b.diodePar[1]);
    }
    return laws;
}

std::string amplifierDeck(const Parts& p, const Setting& s, dk::SpiceJob job, std::string* error) {
    Built b;
    buildInto(b, p, s);
    job.laws = portLaws(b);
    return dk::spiceDeck(b.net, job, error);
}

}  // namespace q3
