#include "dk/compiler.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "dk/isa.h"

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
    finishTail(sys, work, operators);
}

void finishTail(Sys& sys, const TailWork& work, bool operators) {
    const BranchList& pp = work.pp;
    const BranchList& oo = work.oo;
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

namespace {

// e(a,b)^T Z e(c,d) for z, Z behind its zero row and column for ground.
inline double quad(const Mat& z, int a, int b, int c, int d) {
    return ((z(a, c) - z(a, d)) - z(b, c)) + z(b, d);
}

double normInf(const Mat& m) {
    double best = 0.0;
    for (int i = 0; i < m.rows; ++i) {
        double s = 0.0;
        for (int j = 0; j < m.cols; ++j) s += std::fabs(m(i, j));
        best = std::fmax(best, s);
    }
    return best;
}

// out = base - sign * L W on one block of the matrices: rows r0.. of L (rows x k), columns c0.. of
// W (k x columns); sign is that of the block (-1 for the quadratic forms, +1 for the inputs). The k
// terms are subtracted in order, up to four in one pass over a row.
// Each entry goes through the same operations in either clone (the loops have no reductions and no
// contraction), so both give the same bits.
inline __attribute__((always_inline)) void correctBody(Mat& out, const Mat& base, const Mat& l, int r0,
                                                              const Mat& w, int c0, double sign) {
    // Every entry is written below: only the shape is set here.
    out.rows = base.rows;
    out.cols = base.cols;
    out.data.resize(base.data.size());
    const int k = l.cols;
    const std::size_t nc = std::size_t(base.cols);
    const std::size_t ws = std::size_t(w.cols);
    for (int r = 0; r < base.rows; ++r) {
        double* o = out.data.data() + std::size_t(r) * nc;
        const double* src = base.data.data() + std::size_t(r) * nc;
        if (k == 0) {
            for (std::size_t c = 0; c < nc; ++c) o[c] = src[c];
            continue;
        }
        for (int j = 0; j < k;) {
            const double* w0 = w.data.data() + std::size_t(j) * ws + std::size_t(c0);
            const double f0 = sign * l(r0 + r, j);
            if (k - j >= 4) {
                const double f1 = sign * l(r0 + r, j + 1), f2 = sign * l(r0 + r, j + 2), f3 = sign * l(r0 + r, j + 3);
                const double *w1 = w0 + ws, *w2 = w1 + ws, *w3 = w2 + ws;
                for (std::size_t c = 0; c < nc; ++c)
                    o[c] = (((src[c] - f0 * w0[c]) - f1 * w1[c]) - f2 * w2[c]) - f3 * w3[c];
                j += 4;
            } else if (k - j >= 2) {
                const double f1 = sign * l(r0 + r, j + 1);
                const double* w1 = w0 + ws;
                for (std::size_t c = 0; c < nc; ++c) o[c] = (src[c] - f0 * w0[c]) - f1 * w1[c];
                j += 2;
            } else {
                for (std::size_t c = 0; c < nc; ++c) o[c] = src[c] - f0 * w0[c];
                j += 1;
            }
            src = o;
        }
    }
}

// The same for the path in use (dk/isa.h): the body compiled for AVX2 and for the baseline, chosen
// by a plain test rather than an ifunc, which runs before a sanitizer's runtime is ready.
__attribute__((target("avx2"))) void correctAvx2(Mat& out, const Mat& base, const Mat& l, int r0, const Mat& w, int c0, double sign) { correctBody(out, base, l, r0, w, c0, sign); }
void correctBaseline(Mat& out, const Mat& base, const Mat& l, int r0, const Mat& w, int c0, double sign) { correctBody(out, base, l, r0, w, c0, sign); }
void correct(Mat& out, const Mat& base, const Mat& l, int r0, const Mat& w, int c0, double sign) {
    isa() == Isa::Baseline ? correctBaseline(out, base, l, r0, w, c0, sign) : correctAvx2(out, base, l, r0, w, c0, sign);
}

}  // namespace

void Compiler::keepBase(const Sys& sys) {
    baseR.resize(net.rs.size());
    for (std::size_t k = 0; k < net.rs.size(); ++k) baseR[k] = net.rs[k].v;
    base.A = sys.A;
    base.B = sys.B;
    base.C = sys.C;
    base.D = sys.D;
    base.E = sys.E;
    base.F = sys.F;
    base.G = sys.G;
    base.H = sys.H;
    base.K = sys.K;
    rowP.clear();
    rowP.insert(rowP.end(), pairs.begin(), pairs.end());
    rowP.insert(rowP.end(), tail.pp.begin(), tail.pp.end());
    rowP.insert(rowP.end(), tail.oo.begin(), tail.oo.end());
    colP.clear();
    colP.insert(colP.end(), pairs.begin(), pairs.end());
    colP.insert(colP.end(), tail.pp.begin(), tail.pp.end());
    // The correction's storage for the most resistors it may take, so that it never allocates.
    const std::size_t k = std::size_t(std::max(maxChg, 1));
    chg.reserve(k);
    delta.reserve(k);
    const std::size_t cols = colP.size() + std::size_t(sys.nu);
    lq.data.reserve(rowP.size() * k);
    kk.data.reserve(k * k);
    minv.data.reserve(k * k);
    dq.data.reserve(k * cols);
    wq.data.reserve(k * cols);
    work.data.reserve((k + 1) * k);
}

bool Compiler::update(const Net& nl, Sys& sys, bool operators) {
    chg.clear();
    delta.clear();
    for (std::size_t k = 0; k < nl.rs.size(); ++k) {
        const double r0 = baseR[k];
        const double r1 = nl.rs[k].v;
        if (r0 == r1) continue;
        // The comparison is negated so that a NaN value also forces the full path, where it is
        // refused by the inversion.
        if (!(std::fmin(r0, r1) >= 10.0) || std::isnan(r0) || std::isnan(r1)) return false;
        if (int(chg.size()) >= maxChg || chg.size() == chg.capacity()) return false;
        chg.push_back(int(k));
        delta.push_back(1.0 / r1 - 1.0 / r0);
    }
    const int kc = int(chg.size());
    const int nr = int(rowP.size());
    const int ncp = int(colP.size());
    const int nq = ncp + sys.nu;
    lq.zero(nr, kc);
    wq.zero(kc, nq);
    if (kc > 0) {
        // Z = Z0 - Z0 E (I + D E^T Z0 E)^-1 D E^T Z0 for the changed resistors' incidence E and
        // conductance changes D, read at the pairs the matrices need.
        kk.zero(kc, kc);
        dq.zero(kc, nq);
        for (int j = 0; j < kc; ++j) {
            const int a = nl.rs[std::size_t(chg[std::size_t(j)])].a;
            const int b = nl.rs[std::size_t(chg[std::size_t(j)])].b;
            const double dj = delta[std::size_t(j)];
            for (int r = 0; r < nr; ++r) lq(r, j) = quad(zi, rowP[std::size_t(r)].first, rowP[std::size_t(r)].second, a, b);
            for (int c = 0; c < ncp; ++c)
                dq(j, c) = dj * quad(zi, a, b, colP[std::size_t(c)].first, colP[std::size_t(c)].second);
            for (int u = 0; u < sys.nu; ++u) dq(j, ncp + u) = dj * inputCol(net, zi, a, b, u);
            for (int i = 0; i < kc; ++i) {
                const int c = nl.rs[std::size_t(chg[std::size_t(i)])].a;
                const int d = nl.rs[std::size_t(chg[std::size_t(i)])].b;
                kk(j, i) = dj * quad(zi, a, b, c, d);
            }
        }
        const double dkNorm = normInf(kk);
        minv = kk;
        for (int j = 0; j < kc; ++j) minv(j, j) += 1.0;
        if (!invert(minv, work)) return false;
        gain = normInf(minv) * (1.0 + dkNorm);
        if (!(gain <= maxGain)) return false;
        for (int i = 0; i < kc; ++i) {
            double* wr = wq.data.data() + std::size_t(i) * std::size_t(nq);
            for (int j = 0; j < kc; ++j) {
                const double m = minv(i, j);
                const double* qr = dq.data.data() + std::size_t(j) * std::size_t(nq);
                for (int c = 0; c < nq; ++c) wr[c] += m * qr[c];
            }
        }
    } else {
        gain = 1.0;
    }
    const int nx = sys.nx, ni = sys.ni;
    correct(sys.A, base.A, lq, 0, wq, 0, -1.0);
    correct(sys.B, base.B, lq, 0, wq, ncp, 1.0);
    correct(sys.C, base.C, lq, 0, wq, nx, -1.0);
    correct(sys.D, base.D, lq, nx, wq, 0, -1.0);
    correct(sys.E, base.E, lq, nx, wq, ncp, 1.0);
    correct(sys.F, base.F, lq, nx, wq, nx, -1.0);
    correct(sys.G, base.G, lq, nx + ni, wq, 0, -1.0);
    correct(sys.H, base.H, lq, nx + ni, wq, ncp, 1.0);
    correct(sys.K, base.K, lq, nx + ni, wq, nx, -1.0);
    for (std::size_t k = 0; k < nl.rs.size(); ++k) net.rs[k].v = nl.rs[k].v;
    finishTail(sys, tail, operators);
    return true;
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

    if (valid && sampleRate == fs && nupd < maxUpd && sameTopo(net, nl) && update(nl, sys, operators)) {
        ++nupd;
        return;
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
    gain = 0.0;
    fs = sampleRate;
    compileTail(net, sys, pairs, zi, tail, operators);
    keepBase(sys);
}

}  // namespace dk
