#include "model/parts.h"

#include <cmath>

namespace q3 {

namespace {

// B = ((1 - m)/m)^2 for the mid-rotation fraction m, so that f(0.5) = m exactly.
constexpr double kBaseLog15 = 32.111111111111114;  // m = 0.15
constexpr double kBaseLog10 = 81.0;                // m = 0.10

struct DialPoint {
    double x;  // rotation
    double f;  // hertz
};
constexpr DialPoint kDial[] = {{0.0, 50.0}, {0.29, 100.0}, {0.5, 250.0}, {0.71, 500.0}, {1.0, 2500.0}};
constexpr int kDialSegments = int(sizeof kDial / sizeof kDial[0]) - 1;

}  // namespace

double potLaw(double x, int taper) {
    if (!(x > 0.0)) return 0.0;  // also catches NaN
    if (x >= 1.0) return 1.0;
    if (taper == Linear) return x;
    const double b = taper == Log10 ? kBaseLog10 : kBaseLog15;
    return (std::pow(b, x) - 1.0) / (b - 1.0);
}

double clampPos(double x) {
    if (!(x > 0.0)) return 0.0;
    return x < 1.0 ? x : 1.0;
}

double dialFreq(double x) {
    int seg;
    if (!(x > 0.0)) {
        x = 0.0;
        seg = 0;
    } else if (x >= 1.0) {
        x = 1.0;
        seg = kDialSegments - 1;
    } else {
        // A calibration point belongs to the segment below it.
        seg = 0;
        while (seg < kDialSegments - 1 && x > kDial[seg + 1].x) ++seg;
    }
    const DialPoint lo = kDial[seg];
    const DialPoint hi = kDial[seg + 1];
    return lo.f * std::pow(hi.f / lo.f, (x - lo.x) / (hi.x - lo.x));
}

double integratorR(const Parts& p, double f) {
    constexpr double twoPi = 6.283185307179586;
    const double variable = 1.0 / (twoPi * f * p.svfC) - p.svfRmin;
    return p.svfRmin + std::fmin(p.svfFreqPot, std::fmax(0.0, variable));
}

}  // namespace q3
