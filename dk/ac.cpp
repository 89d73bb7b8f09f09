/*
 * Solves a linear circuit at one frequency by nodal analysis. acResponse adds the admittance of
 * each element to a complex matrix y and the driven sources' currents to c, then eliminates y v =
 * c in place, so that c ends up holding the node voltages. Elements are stamped through addAt,
 * which drops ground; stampPair treats a two-terminal element as a pair controlled by its own
 * voltage. Coupled windings go through invertC first, because their matrix gives voltage from
 * current. Stamping must be complete before the elimination, which destroys y.
 */
#include "dk/ac.h"

#include <cmath>
#include <cstddef>

namespace dk {

namespace {

using cd = std::complex<double>;

// Dense complex matrix, row-major.
struct CMat {
    int n = 0;
    std::vector<cd> d;
    // The entries start at zero, which the accumulating stamps rely on.
    explicit CMat(int size) : n(size), d(std::size_t(size) * std::size_t(size)) {}
    cd& operator()(int i, int j) { return d[std::size_t(i) * std::size_t(n) + std::size_t(j)]; }
};

void addAt(CMat& y, int r, int c, cd g) {
    if (r > 0 && c > 0) y(r - 1, c - 1) += g;
}

// Admittance g between the pair (a, b) and the pair (c, d): current into a
// and out of b driven by v(c) - v(d).
void stampPair(CMat& y, int a, int b, int c, int d, cd g) {
    addAt(y, a, c, g);
    addAt(y, b, d, g);
    addAt(y, a, d, -g);
    addAt(y, b, c, -g);
}

// Complex Gauss-Jordan inverse, pivoting on the modulus (a later row wins only
// when strictly larger); no singularity threshold.
CMat invertC(CMat m) {
    const int n = m.n;
    CMat x(n);
    // x starts as the identity and receives the same row operations as m, so it is the inverse
    // once m has become the identity.
    for (int i = 0; i < n; ++i) x(i, i) = 1.0;
    for (int k = 0; k < n; ++k) {
        int p = k;
        double best = std::abs(m(k, k));
        for (int i = k + 1; i < n; ++i) {
            const double a = std::abs(m(i, k));
            if (a > best) {
                best = a;
                p = i;
            }
        }
        if (p != k)
            for (int j = 0; j < n; ++j) {
                std::swap(m(k, j), m(p, j));
                std::swap(x(k, j), x(p, j));
            }
        // Taken before the scaling loop, which overwrites m(k, k) at j == k.
        const cd inv = 1.0 / m(k, k);
        for (int j = 0; j < n; ++j) {
            m(k, j) *= inv;
            x(k, j) *= inv;
        }
        for (int l = 0; l < n; ++l) {
            if (l == k) continue;
            // A copy, since m(l, k) is cleared at j == k while later columns still need the
            // factor.
            const cd f = m(l, k);
            if (f == cd(0.0, 0.0)) continue;
            for (int j = 0; j < n; ++j) {
                m(l, j) -= f * m(k, j);
                x(l, j) -= f * x(k, j);
            }
        }
    }
    return x;
}

}  // namespace

std::complex<double> acResponse(const Net& net, const std::vector<std::vector<double>>& jac,
                                const std::vector<std::pair<int, int>>& blocks, double freq, int input,
                                int a, int b) {
    const int n = net.nodes;
    if (n <= 0) return 0.0;
    const double w = 6.283185307179586 * freq;
    CMat y(n);
    std::vector<cd> c(static_cast<std::size_t>(n));
    for (const auto& r : net.rs) stampPair(y, r.a, r.b, r.a, r.b, cd(1.0 / r.v, 0.0));
    for (const auto& cap : net.cs) stampPair(y, cap.a, cap.b, cap.a, cap.b, cd(0.0, w * cap.v));
    for (const auto& s : net.srcs) {
        addAt(y, s.node, s.node, cd(1.0 / s.r, 0.0));
        // One volt behind r is a current of 1/r into the node: 0.001 A for 1000 ohms. Sources of
        // other channels still load their node but drive nothing.
        if (s.in == input && s.node > 0) c[std::size_t(s.node - 1)] += 1.0 / s.r;
    }
    for (const auto& v : net.vcs) stampPair(y, v.a, v.b, v.c, v.d, cd(v.g, 0.0));
    for (const auto& g : net.ls) {
        const int k = int(g.w.size());
        if (g.L.rows != k || g.L.cols != k) continue;
        // The inversion needs a nonzero frequency: at 0 Hz every entry is zero.
        CMat jl(k);
        for (int i = 0; i < k; ++i)
            for (int j = 0; j < k; ++j) jl(i, j) = cd(0.0, w) * g.L(i, j);
        const CMat yl = invertC(std::move(jl));
        for (int i = 0; i < k; ++i)
            for (int j = 0; j < k; ++j) {
                // Entry (i, j) of the inverse is the current in winding i per volt across winding
                // j, so winding j's pair controls winding i's.
                const auto [ai, bi] = g.w[std::size_t(i)];
                const auto [aj, bj] = g.w[std::size_t(j)];
                stampPair(y, ai, bi, aj, bj, yl.d[std::size_t(i * k + j)]);
            }
    }
    const int nports = int(net.ports.size());
    for (std::size_t bl = 0; bl < blocks.size() && bl < jac.size(); ++bl) {
        const int port = blocks[bl].first;
        const int np = blocks[bl].second;
        if (port < 0 || np < 1 || port + np > nports || jac[bl].size() < std::size_t(np * np)) continue;
        for (int r = 0; r < np; ++r)
            for (int cc = 0; cc < np; ++cc) {
                // In a block of two ports starting at port 2, entry 1 (r = 0, cc = 1) makes port
                // 3's voltage drive port 2's current.
                const double u = jac[bl][std::size_t(r * np + cc)];
                if (u == 0.0) continue;
                const auto& pk = net.ports[std::size_t(port + r)];
                const auto& pl = net.ports[std::size_t(port + cc)];
                stampPair(y, pk.a, pk.b, pl.a, pl.b, cd(u, 0.0));
            }
    }
    // This comes after all stamps, so that only a diagonal still exactly zero is changed.
    for (int k = 0; k < n; ++k)
        if (y(k, k) == cd(0.0, 0.0)) y(k, k) = cd(1e-12, 0.0);

    // Gaussian elimination with partial pivoting on the modulus, then back substitution.
    for (int k = 0; k < n; ++k) {
        int p = k;
        double best = std::abs(y(k, k));
        for (int i = k + 1; i < n; ++i) {
            const double m = std::abs(y(i, k));
            if (m > best) {
                best = m;
                p = i;
            }
        }
        if (p != k) {
            // Columns left of k are not read again, so they need no swap; the right-hand side must
            // follow its row.
            for (int j = k; j < n; ++j) std::swap(y(k, j), y(p, j));
            std::swap(c[std::size_t(k)], c[std::size_t(p)]);
        }
        const cd inv = 1.0 / y(k, k);
        for (int i = k + 1; i < n; ++i) {
            const cd l = y(i, k) * inv;
            if (l == cd(0.0, 0.0)) continue;
            // Column k below the pivot keeps its old values, as neither later pivots nor the back
            // substitution read it.
            for (int j = k + 1; j < n; ++j) y(i, j) -= l * y(k, j);
            c[std::size_t(i)] -= l * c[std::size_t(k)];
        }
    }
    for (int i = n - 1; i >= 0; --i) {
        cd s = 0.0;
        for (int j = i + 1; j < n; ++j) s += y(i, j) * c[std::size_t(j)];
        // Going upwards, every c[j] with j > i is already a voltage when row i needs it.
        c[std::size_t(i)] = (c[std::size_t(i)] - s) / y(i, i);
    }
    // Ground, and a node number outside the netlist, read as 0 V.
    const cd va = (a > 0 && a <= n) ? c[std::size_t(a - 1)] : cd(0.0);
    const cd vb = (b > 0 && b <= n) ? c[std::size_t(b - 1)] : cd(0.0);
    return va - vb;
}

}  // namespace dk
