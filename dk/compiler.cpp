#include "dk/compiler.h"

#include <cmath>
#include <cstddef>
#include <cstring>

namespace dk {

namespace {

// Stamps conductance y between nodes a and b (node k at row/column k-1,
// ground skipped).
void stampG(Mat& y, int a, int b, double g) {
    if (a > 0) y(a - 1, a - 1) += g;
    if (b > 0) y(b - 1, b - 1) += g;
    if (a > 0 && b > 0) {
        y(a - 1, b - 1) -= g;
        y(b - 1, a - 1) -= g;
    }
}

void stampAt(Mat& y, int r, int c, double g) {
    if (r > 0 && c > 0) y(r - 1, c - 1) += g;
}

bool allFinite(const Mat& m) {
    for (double v : m.data)
        if (!std::isfinite(v)) return false;
    return true;
}

// e(a,b)^T Z W(:, k): the response at pair (a, b) to a unit on input k (z: Z behind its zero row
// and column for ground, so that a ground node reads zeros).
double inputCol(const Net& net, const Mat& z, int a, int b, int k) {
    double s = 0.0;
    for (const auto& src : net.srcs) {
        if (src.in != k) continue;
        s += z(a, src.node) / src.r - z(b, src.node) / src.r;
    }
    for (const auto& is : net.iss) {
        if (is.in != k) continue;
        s += is.g * (z(a, is.b) - z(a, is.a)) - is.g * (z(b, is.b) - z(b, is.a));
    }
    return s;
}

// out(r, c) = sign * e(rows[r])^T Z e(cols[c]) = sign * (((Z(a,c) - Z(a,d)) - Z(b,c)) + Z(b,d))
// for rows[r] = (a, b) and cols[c] = (c, d), z being Z behind a zero row and column for ground:
// every entry is the same four terms without a branch, and a ground term is an exact zero that
// leaves the sum as it is.
template <class RowP, class ColP>
void fillQuad(Mat& out, const RowP& rows, const ColP& cols, const Mat& z, double sign) {
    out.zero(int(rows.size()), int(cols.size()));
    const std::size_t stride = std::size_t(z.cols);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const double* ra = z.data.data() + std::size_t(rows[r].first) * stride;
        const double* rb = z.data.data() + std::size_t(rows[r].second) * stride;
        double* o = out.data.data() + r * cols.size();
        for (std::size_t k = 0; k < cols.size(); ++k) {
            const int c = cols[k].first, d = cols[k].second;
            o[k] = sign * (((ra[c] - ra[d]) - rb[c]) + rb[d]);
        }
    }
}

template <class RowP>
void fillInput(Mat& out, const RowP& rows, const Net& net, const Mat& z, int nu) {
    out.zero(int(rows.size()), nu);
    for (std::size_t r = 0; r < rows.size(); ++r)
        for (int k = 0; k < nu; ++k) out(int(r), k) = inputCol(net, z, rows[r].first, rows[r].second, k);
}

}  // namespace

bool compileHead(const Net& net, double sampleRate, Sys& sys, BranchList& pairs, Mat* ynp, Mat& work) {
    sys.nn = net.nodes;
    sys.ni = int(net.ports.size());
    sys.no = int(net.outs.size());
    sys.nc = int(net.cs.size());
    sys.T = 1.0 / sampleRate;
    sys.nu = 0;
    for (const auto& s : net.srcs)
        if (s.in + 1 > sys.nu) sys.nu = s.in + 1;
    for (const auto& s : net.iss)
        if (s.in + 1 > sys.nu) sys.nu = s.in + 1;

    pairs.clear();
    for (const auto& c : net.cs) pairs.emplace_back(c.a, c.b);
    sys.lo.clear();
    for (const auto& g : net.ls) {
        sys.lo.push_back(int(pairs.size()));
        for (const auto& w : g.w) pairs.push_back(w);
    }
    sys.nx = int(pairs.size());

    const int nn = sys.nn;
    if (ynp) {
        Mat& yn = *ynp;
        yn.zero(nn, nn);
        for (const auto& r : net.rs) stampG(yn, r.a, r.b, 1.0 / r.v);
        for (const auto& s : net.srcs) stampAt(yn, s.node, s.node, 1.0 / s.r);
        for (const auto& v : net.vcs) {
            stampAt(yn, v.a, v.c, v.g);
            stampAt(yn, v.a, v.d, -v.g);
            stampAt(yn, v.b, v.c, -v.g);
            stampAt(yn, v.b, v.d, v.g);
        }
    }
    sys.gc.assign(net.cs.size(), 0.0);
    for (std::size_t k = 0; k < net.cs.size(); ++k) {
        const auto& c = net.cs[k];
        sys.gc[k] = 2.0 * c.v / sys.T;
        if (ynp) stampG(*ynp, c.a, c.b, sys.gc[k]);
    }
    bool ok = true;
    sys.gl.resize(net.ls.size());
    for (std::size_t gi = 0; gi < net.ls.size(); ++gi) {
        const auto& g = net.ls[gi];
        const int k = int(g.w.size());
        Mat& yl = sys.gl[gi];
        yl = g.L;
        // A group whose matrix does not match its windings, or is singular,
        // has no companion: it gets an empty matrix and is not stamped.
        if (yl.rows != k || yl.cols != k || !invert(yl, work)) {
            ok = false;
            yl.zero(0, 0);
            continue;
        }
        for (double& e : yl.data) e *= sys.T / 2.0;
        for (int j = 0; j < k && ynp; ++j) {
            for (int m = 0; m < k; ++m) {
                const double y = yl(j, m);
                const auto [aj, bj] = g.w[std::size_t(j)];
                const auto [am, bm] = g.w[std::size_t(m)];
                stampAt(*ynp, aj, am, y);
                stampAt(*ynp, bj, bm, y);
                stampAt(*ynp, aj, bm, -y);
                stampAt(*ynp, bj, am, -y);
            }
        }
    }
    for (int k = 0; k < nn && ynp; ++k)
        if ((*ynp)(k, k) == 0.0) (*ynp)(k, k) = 1e-12;
    return ok;
}

void compileTail(const Net& net, Sys& sys, const BranchList& pairs, const Mat& zi, TailWork& work, bool operators) {
    BranchList& pp = work.pp;
    BranchList& oo = work.oo;
    pp.clear();
    for (const auto& p : net.ports) pp.emplace_back(p.a, p.b);
    oo.clear();
    for (const auto& o : net.outs) oo.emplace_back(o.a, o.b);

    fillQuad(sys.A, pairs, pairs, zi, -1.0);
    fillInput(sys.B, pairs, net, zi, sys.nu);
    fillQuad(sys.C, pairs, pp, zi, -1.0);
    fillQuad(sys.D, pp, pairs, zi, -1.0);
    fillInput(sys.E, pp, net, zi, sys.nu);
    fillQuad(sys.F, pp, pp, zi, -1.0);
    fillQuad(sys.G, oo, pairs, zi, -1.0);
    fillInput(sys.H, oo, net, zi, sys.nu);
    fillQuad(sys.K, oo, pp, zi, -1.0);
    sys.outPort.assign(oo.size(), -1);
    for (std::size_t o = 0; o < oo.size(); ++o)
        for (std::size_t k = 0; k < pp.size() && sys.outPort[o] < 0; ++k)
            if (oo[o] == pp[k]) sys.outPort[o] = int(k);
    if (operators)
        sys.finish();
    else
        sys.finishPortsOnly();
}

bool Compiler::sameTopo(const Net& a, const Net& b) {
    if (a.nodes != b.nodes || a.rs.size() != b.rs.size() || a.cs.size() != b.cs.size() ||
        a.ls.size() != b.ls.size() || a.srcs.size() != b.srcs.size() || a.ports.size() != b.ports.size() ||
        a.outs.size() != b.outs.size() || a.vcs.size() != b.vcs.size() || a.iss.size() != b.iss.size())
        return false;
    for (std::size_t k = 0; k < a.rs.size(); ++k)
        if (a.rs[k].a != b.rs[k].a || a.rs[k].b != b.rs[k].b) return false;
    for (std::size_t k = 0; k < a.cs.size(); ++k)
        if (a.cs[k].a != b.cs[k].a || a.cs[k].b != b.cs[k].b || !(a.cs[k].v == b.cs[k].v)) return false;
    for (std::size_t k = 0; k < a.srcs.size(); ++k)
        if (a.srcs[k].node != b.srcs[k].node || !(a.srcs[k].r == b.srcs[k].r) || a.srcs[k].in != b.srcs[k].in)
            return false;
    for (std::size_t k = 0; k < a.ports.size(); ++k)
        if (a.ports[k].a != b.ports[k].a || a.ports[k].b != b.ports[k].b) return false;
    for (std::size_t k = 0; k < a.outs.size(); ++k)
        if (a.outs[k].a != b.outs[k].a || a.outs[k].b != b.outs[k].b) return false;
    for (std::size_t k = 0; k < a.vcs.size(); ++k) {
        const auto &x = a.vcs[k], &y = b.vcs[k];
        if (x.a != y.a || x.b != y.b || x.c != y.c || x.d != y.d || !(x.g == y.g)) return false;
    }
    for (std::size_t k = 0; k < a.iss.size(); ++k) {
        const auto &x = a.iss[k], &y = b.iss[k];
        if (x.a != y.a || x.b != y.b || x.in != y.in || !(x.g == y.g)) return false;
    }
    for (std::size_t k = 0; k < a.ls.size(); ++k) {
        const auto &x = a.ls[k], &y = b.ls[k];
        if (x.w != y.w || x.L.data.size() != y.L.data.size()) return false;
        for (std::size_t e = 0; e < x.L.data.size(); ++e)
            if (!(x.L.data[e] == y.L.data[e])) return false;
    }
    return true;
}

Sys Compiler::compile(const Net& nl, double sampleRate) {
    Sys sys;
    compileInto(nl, sampleRate, sys);
    return sys;
}

void Compiler::compileInto(const Net& nl, double sampleRate, Sys& sys, bool operators) {
    // A singular inductance group, or a rate that is not a positive finite
    // number: no system can be formed. The nodal matrix is stamped only when
    // the full path needs it.
    if (!compileHead(nl, sampleRate, sys, pairs, nullptr, work) || !(sampleRate > 0.0) || !std::isfinite(sampleRate)) {
        valid = false;
        sys.clearBody();
        return;
    }

    if (valid && sampleRate == fs && nupd < maxUpd && sameTopo(net, nl)) {
        bool incremental = true;
        int changed = 0;
        for (std::size_t k = 0; k < nl.rs.size(); ++k)
            if (!(nl.rs[k].v == net.rs[k].v)) ++changed;
        if (changed > maxChg) incremental = false;
        const int n = zi.rows - 1;
        const std::size_t stride = std::size_t(zi.cols);
        for (std::size_t k = 0; incremental && k < nl.rs.size(); ++k) {
            const double r0 = net.rs[k].v;
            const double r1 = nl.rs[k].v;
            if (r0 == r1) continue;
            // The comparison is negated so that a NaN value also forces the
            // full path, where it is refused by the inversion.
            if (!(std::fmin(r0, r1) >= 10.0) || std::isnan(r0) || std::isnan(r1)) {
                incremental = false;
                break;
            }
            const double delta = 1.0 / r1 - 1.0 / r0;
            const int a = nl.rs[k].a;
            const int b = nl.rs[k].b;
            // Node i of the update vectors at index i, ground's at 0 (a zero).
            for (int i = 0; i <= n; ++i) {
                u[std::size_t(i)] = zi(i, a) - zi(i, b);
                w[std::size_t(i)] = zi(a, i) - zi(b, i);
            }
            const double kappa = u[std::size_t(a)] - u[std::size_t(b)];
            const double den = 1.0 + kappa * delta;
            if (!(std::fabs(den) > 1e-9)) {
                incremental = false;
                break;
            }
            const double s = delta / den;
            for (int i = 1; i <= n; ++i) {
                const double su = s * u[std::size_t(i)];
                if (su == 0.0) continue;
                double* row = zi.data.data() + std::size_t(i) * stride;
                for (int j = 1; j <= n; ++j) row[j] -= su * w[std::size_t(j)];
            }
            net.rs[k].v = r1;
        }
        if (incremental) {
            ++nupd;
            compileTail(net, sys, pairs, zi, tail, operators);
            return;
        }
    }

    compileHead(nl, sampleRate, sys, pairs, &yn, work);
    // An infinite conductance (a zero resistance or source resistance written straight into the
    // lists, an infinite capacitance or gain) passes the pivot test as the largest pivot of all,
    // and its inverse then carries NaN into every matrix.
    if (!allFinite(yn) || !invert(yn, work) || !allFinite(yn)) {
        valid = false;
        zi.zero(0, 0);
        sys.clearBody();
        return;
    }
    const std::size_t n = std::size_t(yn.rows);
    zi.zero(int(n) + 1, int(n) + 1);
    for (std::size_t i = 0; i < n; ++i)
        std::memcpy(zi.data.data() + (i + 1) * (n + 1) + 1, yn.data.data() + i * n, n * sizeof(double));
    net = nl;
    valid = true;
    nupd = 0;
    // The rank-one updates' work vectors, sized here so that they never allocate.
    u.resize(n + 1);
    w.resize(n + 1);
    fs = sampleRate;
    compileTail(net, sys, pairs, zi, tail, operators);
}

}  // namespace dk
