// Helpers shared by the amplifier-chain tests: test tones, a linear stand-in
// for the circuit, and a least-squares fit of known tones.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <numbers>
#include <vector>

#include "dk/compiler.h"
#include "dk/netlist.h"
#include "model/amp.h"

namespace q3test {

inline std::vector<float> sine(int n, double amp, double hz, double rate, int start = 0) {
    std::vector<float> x(std::size_t(n), 0.0f);
    for (int k = 0; k < n; ++k) x[std::size_t(k)] = float(amp * std::sin(2.0 * std::numbers::pi * hz * (start + k) / rate));
    return x;
}

// Replaces the circuit by a wire (every output equals the input voltage) and
// the power amplifier by a plain gain, unclipped; inGain 1. With the default
// gain of 50 the chain is the interpolator and the decimator alone with unit
// gain.
inline void makeLinear(q3::Amp& a, double paGain = q3::kOutputScale) {
    dk::Net wire;
    const int in = wire.n("in");
    wire.r("in", "0", 1.0);
    wire.iss.push_back({0, in, 0, 1.0});  // 1 A per volt of input into 1 ohm
    for (int k = 0; k < q3::kOutputs; ++k) wire.outs.push_back({in, 0});
    dk::Compiler comp;
    a.core.runner = dk::Runner();
    a.core.runner.set(comp.compile(wire, a.rate * a.os));
    for (double& b : a.paB) b = 0.0;
    for (double& c : a.paA) c = 0.0;
    a.paB[0] = paGain;
    a.paA[0] = 1.0;
    a.inGain = 1.0;
    a.clip = false;
}

// Keeps the circuit a wire but leaves the power-amplifier filter as init made it.
inline void makeWire(q3::Amp& a) {
    double b[5], c[5];
    for (int k = 0; k < 5; ++k) b[k] = a.paB[k], c[k] = a.paA[k];
    makeLinear(a);
    for (int k = 0; k < 5; ++k) a.paB[k] = b[k], a.paA[k] = c[k];
}

// The os oversampled values (power-amplifier output / 50) the decimator took
// in during the last host sample, oldest first: the newest sits at downPos.
inline std::vector<double> lastOversampled(const q3::Amp& a) {
    std::vector<double> v(std::size_t(a.os));
    for (int q = 0; q < a.os; ++q) v[std::size_t(q)] = a.downHist[std::size_t(a.downPos + a.os - 1 - q)];
    return v;
}

// Complex amplitudes c_m of x[k] = sum_m Re(c_m exp(j 2 pi f_m k)) + ...,
// f_m in cycles per sample, by least squares: exact for a sum of exactly
// these tones, whatever the record length.
inline std::vector<std::complex<double>> fitTones(const std::vector<double>& x, const std::vector<double>& f) {
    const int m = 2 * int(f.size());
    std::vector<double> a(std::size_t(m * (m + 1)), 0.0);  // normal equations, augmented
    std::vector<double> basis(static_cast<std::size_t>(m));
    for (std::size_t k = 0; k < x.size(); ++k) {
        for (std::size_t t = 0; t < f.size(); ++t) {
            const double w = 2.0 * std::numbers::pi * f[t] * double(k);
            basis[2 * t] = std::cos(w);
            basis[2 * t + 1] = std::sin(w);
        }
        for (int r = 0; r < m; ++r) {
            for (int c = 0; c < m; ++c) a[std::size_t(r * (m + 1) + c)] += basis[std::size_t(r)] * basis[std::size_t(c)];
            a[std::size_t(r * (m + 1) + m)] += basis[std::size_t(r)] * x[k];
        }
    }
    for (int p = 0; p < m; ++p) {  // Gauss-Jordan; the matrix is symmetric positive definite
        const double piv = a[std::size_t(p * (m + 1) + p)];
        for (int c = p; c <= m; ++c) a[std::size_t(p * (m + 1) + c)] /= piv;
        for (int r = 0; r < m; ++r) {
            if (r == p) continue;
            const double g = a[std::size_t(r * (m + 1) + p)];
            for (int c = p; c <= m; ++c) a[std::size_t(r * (m + 1) + c)] -= g * a[std::size_t(p * (m + 1) + c)];
        }
    }
    std::vector<std::complex<double>> out;
    for (std::size_t t = 0; t < f.size(); ++t)
        out.emplace_back(a[std::size_t(2 * t * (m + 1) + m)], -a[std::size_t((2 * t + 1) * (m + 1) + m)]);
    return out;
}

}  // namespace q3test
