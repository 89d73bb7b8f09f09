#include "model/devices.h"

#include <cmath>

#include "model/builder.h"

namespace q3 {

namespace {

constexpr double kClampWidth = 0.002;       // delta, V
constexpr double kClampScale = 20.0;        // delta/Rc, A
constexpr double kClampOnR = 1e-4;          // Rc, ohm
constexpr double kSoftplusLinear = 35.0;    // above: softplus(x) = x to double precision
constexpr double kSoftplusZero = -40.0;     // below: softplus(x) = 0 for the clamp's purpose
// 50 delta inside the rail both soft-plus arguments are below -40 whatever
// the rounding, so the clamp is exactly off there: no division needed.
constexpr double kClampRest = 50.0 * kClampWidth;
constexpr double kDiodeKnee = 15.0;         // diode exponential continues linearly beyond
constexpr double kExpKnee = 3269017.3724721107;  // e^15

struct Soft {
    double s;      // softplus(x)
    double slope;  // its derivative, the logistic function
};

inline Soft softplus(double x) {
    if (x > kSoftplusLinear) return {x, 1.0};
    if (x < kSoftplusZero) return {0.0, 0.0};
    const double e = std::exp(x);
    return {std::log1p(e), e / (1.0 + e)};
}

struct Ex {
    double e;      // E(y)
    double slope;  // E'(y)
};

inline Ex kneeExp(double y) {
    if (y > kDiodeKnee) return {kExpKnee * (1.0 + y - kDiodeKnee), kExpKnee};
    const double e = std::exp(y);
    return {e, e};
}

}  // namespace

double clampQuiet(double rail) { return rail - kClampRest; }

void devFn(const dk::Dev& d, const double* v, double* i, double* J) {
    const double u = v[0];
    if (d.kind == kRailClamp) {
        const double rail = d.par[0];
        if (std::fabs(u) < rail - kClampRest) {
            i[0] = 0.0;
            J[0] = 0.0;
            return;
        }
        const Soft up = softplus((u - rail) / kClampWidth);
        const Soft down = softplus((-u - rail) / kClampWidth);
        i[0] = kClampScale * (up.s - down.s);
        J[0] = (up.slope + down.slope) / kClampOnR;
        return;
    }
    const double is = d.par[0];
    const double perNvt = d.par[2];
    const double x = u * perNvt;
    const double ax = std::fabs(x);
    if (ax <= kDiodeKnee) {
        // Both exponentials from one, e^-|x| = 1 / e^|x| (within an ulp of its own exp), taken at
        // |x| so that the pair stays exactly odd.
        const double e = std::exp(ax);
        const double r = 1.0 / e;
        const double mag = is * (e - r);
        i[0] = x < 0.0 ? -mag : mag;
        J[0] = is * (e + r) * perNvt;
        return;
    }
    const Ex a = kneeExp(x);
    const Ex b = kneeExp(-x);
    i[0] = is * (a.e - b.e);
    J[0] = is * (a.slope + b.slope) * perNvt;
}

}  // namespace q3
