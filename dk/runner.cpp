#include "dk/runner.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

#include "dk/dense.h"
#include "dk/kernels.h"

namespace dk {

namespace {

// Largest magnitude with NaN propagating: a NaN residual must never pass for
// a small one.
inline double maxAbs(double m, double x) {
    const double a = std::fabs(x);
    return (a > m || a != a) ? a : m;
}

inline bool below(double r, double tol) { return r < tol; }

std::atomic<std::uint64_t> nextSerial{0};

// Largest magnitude of n values, NaN when any is NaN; branch-free, so that
// the short loops of a group cost no mispredicted jumps.
inline double maxAbsOf(const double* x, int n) {
    double m = 0.0;
    bool nan = false;
    for (int h = 0; h < n; ++h) {
        const double a = std::fabs(x[h]);
        m = a > m ? a : m;
        nan |= a != a;
    }
    return nan ? std::numeric_limits<double>::quiet_NaN() : m;
}

}  // namespace

void Runner::set(const Sys& s) {
    sys = s;
    takeSystem();
}

void Runner::set(Sys&& s) {
    std::swap(sys, s);
    takeSystem();
}

void Runner::takeSystem() {
    serial = ++nextSerial;
    const int nx = sys.nx, ni = sys.ni, nu = sys.nu, no = sys.no;
    // A system finished without its three nearly full operators: the fused
    // form reads the matrices instead, and only when it does not apply are
    // they built.
    if (sys.portsOnly) {
        const bool fuse = Sys::Csr::denseFor(ni, nx + nu, sys.deEntries, allowDense) &&
                          Sys::Csr::denseFor(nx, nx + nu + ni, sys.abcEntries, allowDense) &&
                          Sys::Csr::denseFor(no, nx + nu + ni, sys.ghkEntries, allowDense);
        if (!fuse) sys.finish();
    }
    // A system whose compilation stopped before its matrices were formed runs
    // silent: outputs zero, signal state kept for the next good system.
    blank = (!sys.portsOnly && (sys.de.rp.size() != std::size_t(ni) + 1 || sys.abc.rp.size() != std::size_t(nx) + 1 ||
                                sys.ghk.rp.size() != std::size_t(no) + 1)) ||
            sys.ff.rp.size() != std::size_t(ni) + 1 || sys.F.rows != ni || sys.F.cols != ni || sys.Ft.rows != ni;
    sys.ff.fin(ni, allowDense);
    if (!sys.portsOnly) {
        sys.de.fin(nx + nu, allowDense);
        sys.abc.fin(nx + nu + ni, allowDense);
        sys.ghk.fin(nx + nu + ni, allowDense);
    }
    // Every operator the fused form replaces is dense (and left unbuilt when portsOnly).
    fused = !blank && (sys.portsOnly || (sys.de.dense && sys.abc.dense && sys.ghk.dense));

    const std::size_t ux = std::size_t(nx), ui = std::size_t(ni);
    if (x.empty() || x.size() != ux) x.assign(ux, 0.0);
    if (v.size() != ui) {
        v.assign(ui, 0.0);
        i.assign(ui, 0.0);
    }
    vb.assign(ux, 0.0);
    p.assign(ui, 0.0);
    dx.assign(ui, 0.0);
    r.assign(ui, 0.0);
    q.assign(ui, 0.0);
    iold.assign(ui, 0.0);
    vold.assign(ui, 0.0);
    am.assign(ui * ui, 0.0);
    if (jr.size() != 16 * ui) jr.assign(16 * ui, 0.0);
    vprev = v;

    const int nd = int(devs.size());
    const int known = std::min(nd, int(devGroup.size()));
    int k = 0;
    for (int d = 0; d < known; ++d) k = std::max(k, devGroup[std::size_t(d)] + 1);
    if (nd > 0) k = std::max(k, 1);
    ngrp = k;
    grpDevs.assign(std::size_t(k) + 1, {});
    grpPorts.assign(std::size_t(k) + 1, {});
    grpBlks.assign(std::size_t(k) + 1, {});
    for (int d = 0; d < nd; ++d) {
        // Beyond devGroup, or a negative entry: group 0.
        int g = d < known ? devGroup[std::size_t(d)] : 0;
        if (g < 0) g = 0;
        const Dev& dv = devs[std::size_t(d)];
        if (fn == nullptr || dv.np < 1 || dv.np > 4 || dv.port < 0 || dv.port > ni - dv.np) continue;
        for (int gg : {g, k}) {
            grpDevs[std::size_t(gg)].push_back(d);
            for (int t = 0; t < dv.np; ++t) grpPorts[std::size_t(gg)].push_back(dv.port + t);
            grpBlks[std::size_t(gg)].push_back({dv.port, dv.np});
        }
    }
    // Flat copies of the group tables for the per-sample code, and each
    // group's block of F (rows and columns in the group's port order).
    gOff.assign(1, 0);
    gPort.clear();
    gDevOff.assign(1, 0);
    gDev.clear();
    gFOff.assign(1, 0);
    gF.clear();
    gOnePort.clear();
    for (int g = 0; g <= k; ++g) {
        const auto& ps = grpPorts[std::size_t(g)];
        gPort.insert(gPort.end(), ps.begin(), ps.end());
        gOff.push_back(int(gPort.size()));
        gDev.insert(gDev.end(), grpDevs[std::size_t(g)].begin(), grpDevs[std::size_t(g)].end());
        gDevOff.push_back(int(gDev.size()));
        bool one = true;
        for (int d : grpDevs[std::size_t(g)]) one = one && devs[std::size_t(d)].np == 1;
        gOnePort.push_back(one ? 1 : 0);
        for (int h : ps)
            for (int c : ps) gF.push_back(blank ? 0.0 : sys.F(h, c));
        gFOff.push_back(int(gF.size()));
    }
    jg.assign(ui, 0.0);
    gChecked.assign(std::size_t(k) + 1, kNever);
    gLastR.assign(std::size_t(k) + 1, 0.0);

    integs.clear();
    for (int d : grpDevs[std::size_t(k)]) {
        if (devs[std::size_t(d)].integ) {
            integs.push_back(d);
            devs[std::size_t(d)].halfT = sys.T * 0.5;
        }
    }
    z.assign(ux + std::size_t(nu) + ui, 0.0);
    fi.assign(ui, 0.0);
    buildSplit();
    buildFused();
}

void Runner::buildFused() {
    const int nx = sys.nx, ni = sys.ni, no = sys.no;
    outSrc.assign(std::size_t(no), kUnread);
    if (!fused) {
        fXu.clear();
        fI.clear();
        w.clear();
        return;
    }
    // Outputs that are a port's voltage are that port's p + F i, which the
    // solve holds in q; the others are computed.
    int nOut = 0;
    computed.clear();
    const bool known = sys.outPort.size() == std::size_t(no);
    for (int o = 0; o < no; ++o) {
        if (outputsRead >= 0 && o >= outputsRead) continue;
        const int port = known ? sys.outPort[std::size_t(o)] : -1;
        if (port >= 0 && port < ni) {
            outSrc[std::size_t(o)] = -1 - port;
        } else {
            outSrc[std::size_t(o)] = nOut++;
            computed.push_back(o);
        }
    }
    fld = panelStride(ni + nx + nOut);
    fldI = panelStride(nx + nOut);
    const std::size_t ld = std::size_t(fld), ldI = std::size_t(fldI);
    fXu.assign(ld * std::size_t(nxu), 0.0);
    for (int c = 0; c < nxu; ++c) {
        double* col = fXu.data() + std::size_t(c) * ld;
        const bool isX = c < nx;
        const int cu = c - nx;
        for (int r = 0; r < ni; ++r) col[r] = isX ? sys.D(r, c) : sys.E(r, cu);
        for (int r = 0; r < nx; ++r) col[ni + r] = isX ? sys.A(r, c) : sys.B(r, cu);
        for (int t = 0; t < nOut; ++t) col[ni + nx + t] = isX ? sys.G(computed[std::size_t(t)], c) : sys.H(computed[std::size_t(t)], cu);
    }
    fI.assign(ldI * std::size_t(ni), 0.0);
    for (int k = 0; k < ni; ++k) {
        double* col = fI.data() + std::size_t(k) * ldI;
        for (int r = 0; r < nx; ++r) col[r] = sys.C(r, k);
        for (int t = 0; t < nOut; ++t) col[nx + t] = sys.K(computed[std::size_t(t)], k);
    }
    w.assign(ld + ldI, 0.0);
}

void Runner::adoptSystem(const Runner& o) {
    if (&o == this) return;
    sys = o.sys;
    serial = o.serial;
    blank = o.blank;
    ngrp = o.ngrp;
    grpDevs = o.grpDevs;
    grpPorts = o.grpPorts;
    grpBlks = o.grpBlks;
    gOff = o.gOff;
    gPort = o.gPort;
    gDevOff = o.gDevOff;
    gDev = o.gDev;
    gFOff = o.gFOff;
    gF = o.gF;
    gOnePort = o.gOnePort;
    integs = o.integs;
    nxu = o.nxu;
    splitAbc = o.splitAbc;
    splitGhk = o.splitGhk;
    splitF = o.splitF;
    abcXu = o.abcXu;
    abcI = o.abcI;
    ghkXu = o.ghkXu;
    ghkI = o.ghkI;
    outputsRead = o.outputsRead;
    fused = o.fused;
    fld = o.fld;
    fldI = o.fldI;
    fXu = o.fXu;
    fI = o.fI;
    outSrc = o.outSrc;
    for (int d : integs) devs[std::size_t(d)].halfT = sys.T * 0.5;
    // The sizes set would give; unchanged (no allocation) for a twin.
    const std::size_t ux = std::size_t(sys.nx), ui = std::size_t(sys.ni);
    x.resize(ux, 0.0);
    v.resize(ui, 0.0);
    i.resize(ui, 0.0);
    vb.resize(ux, 0.0);
    p.resize(ui, 0.0);
    dx.resize(ui, 0.0);
    r.resize(ui, 0.0);
    q.resize(ui, 0.0);
    iold.resize(ui, 0.0);
    vold.resize(ui, 0.0);
    am.resize(ui * ui, 0.0);
    jr.resize(16 * ui, 0.0);
    jg.resize(ui, 0.0);
    gChecked.assign(o.gChecked.size(), kNever);
    gLastR.resize(o.gLastR.size(), 0.0);
    fi.resize(ui, 0.0);
    live.resize(ui, 0);
    z.resize(ux + std::size_t(sys.nu) + ui, 0.0);
    w.resize(o.w.size(), 0.0);
    vprev = v;
}

void Runner::buildSplit() {
    const int nx = sys.nx, nu = sys.nu, ni = sys.ni, no = sys.no;
    nxu = nx + nu;
    const auto xuRows = [&](const Mat& L, const Mat& M, int rows, std::vector<double>& out) {
        out.assign(std::size_t(rows) * std::size_t(nxu), 0.0);
        for (int r = 0; r < rows; ++r) {
            double* o = out.data() + std::size_t(r) * std::size_t(nxu);
            for (int c = 0; c < nx; ++c) o[c] = L(r, c);
            for (int c = 0; c < nu; ++c) o[nx + c] = M(r, c);
        }
    };
    const auto portCols = [&](const Mat& P, int rows, std::vector<double>& out) {
        out.assign(std::size_t(ni) * std::size_t(rows), 0.0);
        for (int k = 0; k < ni; ++k)
            for (int r = 0; r < rows; ++r) out[std::size_t(k) * std::size_t(rows) + std::size_t(r)] = P(r, k);
    };
    // The fused form (decided by takeSystem) replaces both split forms.
    splitAbc = !blank && sys.abc.dense && !fused;
    splitGhk = !blank && sys.ghk.dense && !fused;
    splitF = !blank && sys.ff.dense;
    abcXu.clear();
    abcI.clear();
    ghkXu.clear();
    ghkI.clear();
    if (splitAbc) {
        xuRows(sys.A, sys.B, nx, abcXu);
        portCols(sys.C, nx, abcI);
    }
    if (splitGhk) {
        xuRows(sys.G, sys.H, no, ghkXu);
        portCols(sys.K, no, ghkI);
    }
    live.assign(std::size_t(ni), 0);
}

// Rows of a split operator: [x; u] part dense, then the columns of the ports
// that carry current. A port without current adds exact zeros, so leaving it
// out changes nothing but the rounding order of the row sums.
inline void Runner::applySplit(const std::vector<double>& xu, const std::vector<double>& pc, int rows,
                               int nlive, double* out) const {
    denseRows(xu.data(), rows, nxu, z.data(), out);
    const double* ii = i.data();
    for (int t = 0; t < nlive; ++t) {
        const int k = live[std::size_t(t)];
        const double ik = ii[k];
        const double* col = pc.data() + std::size_t(k) * std::size_t(rows);
        for (int r = 0; r < rows; ++r) out[r] += ik * col[r];
    }
}

// q = p + F i after every device was evaluated.
inline void Runner::linearPorts() {
    ++epoch;
    const int ni = sys.ni;
    if (!splitF) {
        sys.ff.apply(i.data(), fi.data());
        for (int k = 0; k < ni; ++k) q[std::size_t(k)] = p[std::size_t(k)] + fi[std::size_t(k)];
        return;
    }
    double* __restrict qq = q.data();
    const double* pp = p.data();
    for (int k = 0; k < ni; ++k) qq[k] = pp[k];
    const double* ii = i.data();
    const std::size_t un = std::size_t(ni);
    for (int k = 0; k < ni; ++k) {
        const double ik = ii[k];
        if (ik == 0.0) continue;
        const double* col = sys.Ft.data.data() + std::size_t(k) * un;
        for (std::size_t j = 0; j < un; ++j) qq[j] += ik * col[j];
    }
}

inline void Runner::evalDev(int d) {
    const Dev& dv = devs[std::size_t(d)];
    const std::size_t port = std::size_t(dv.port);
    double* jrow = jr.data() + 16 * port;
    if (dv.np == 1) {
        if (std::fabs(v[port]) < dv.quiet) {
            i[port] = 0.0;
            jrow[0] = 0.0;
            return;
        }
        // The Jacobian of a one-port is its row's first entry: the row itself
        // serves as the scratch.
        fn(dv, v.data() + port, i.data() + port, jrow);
        return;
    }
    double J[16];
    fn(dv, v.data() + port, i.data() + port, J);
    const int np = dv.np;
    for (int rr = 0; rr < np; ++rr)
        for (int c = 0; c < np; ++c) jrow[16 * rr + c] = J[rr * np + c];
}

void Runner::evalGroup(int g) {
    const int* ps = gPort.data() + gOff[std::size_t(g)];
    const int n = gOff[std::size_t(g) + 1] - gOff[std::size_t(g)];
    double* io = iold.data();
    const double* ic = i.data();
    for (int h = 0; h < n; ++h) io[ps[h]] = ic[ps[h]];
    for (int k = gDevOff[std::size_t(g)]; k < gDevOff[std::size_t(g) + 1]; ++k) evalDev(gDev[std::size_t(k)]);
    const std::size_t ni = std::size_t(sys.ni);
    double* qq = q.data();
    bool moved = false;
    for (int h = 0; h < n; ++h) {
        const std::size_t k = std::size_t(ps[h]);
        const double di = ic[k] - io[k];
        if (di == 0.0) continue;
        moved = true;
        const double* col = sys.Ft.data.data() + k * ni;
        for (std::size_t j = 0; j < ni; ++j) qq[j] += di * col[j];
    }
    if (moved) ++epoch;
}

inline double Runner::residual(int g) {
    const int* ps = gPort.data() + gOff[std::size_t(g)];
    const int n = gOff[std::size_t(g) + 1] - gOff[std::size_t(g)];
    const double* vv = v.data();
    const double* qq = q.data();
    double* rr = r.data();
    for (int h = 0; h < n; ++h) rr[h] = vv[ps[h]] - qq[ps[h]];
    return maxAbsOf(rr, n);
}

// Newton step of group g into dx (local port order): solves
// (I - F J) dx = -r with F restricted to the group. False on a singular matrix.
bool Runner::newtonStep(int g) {
    const int* ps = gPort.data() + gOff[std::size_t(g)];
    const int n = gOff[std::size_t(g) + 1] - gOff[std::size_t(g)];
    const double* fg = gF.data() + gFOff[std::size_t(g)];
    const double* jj = jr.data();
    double* a = am.data();
    double* d = dx.data();
    const double* rr = r.data();
    for (int h = 0; h < n; ++h) d[h] = -rr[h];
    if (gOnePort[std::size_t(g)]) {
        // One-port devices: column c of J has the single entry jr(c, 0).
        double* jc = jg.data();
        bool zero = true;
        for (int c = 0; c < n; ++c) {
            jc[c] = jj[16 * ps[c]];
            zero = zero && jc[c] == 0.0;
        }
        // No device conducts: the matrix is exactly the identity and the
        // elimination would return -r unchanged.
        if (zero) return true;
        for (int h = 0; h < n; ++h) {
            const double* frow = fg + h * n;
            double* arow = a + h * n;
            for (int c = 0; c < n; ++c) arow[c] = (h == c ? 1.0 : 0.0) - (0.0 + frow[c] * jc[c]);
        }
        return solveAny(n, a, d);
    }
    // General blocks: column (port + c) of a device spanning np ports.
    const std::size_t g0 = std::size_t(gOff[std::size_t(g)]);
    for (int h = 0; h < n; ++h) {
        const double* frow = fg + h * n;
        double* arow = a + h * n;
        int col = 0;
        for (int k = gDevOff[std::size_t(g)]; k < gDevOff[std::size_t(g) + 1]; ++k) {
            const Dev& dv = devs[std::size_t(gDev[std::size_t(k)])];
            for (int c = 0; c < dv.np; ++c) {
                double s = 0.0;
                for (int t = 0; t < dv.np; ++t) s += frow[col - c + t] * jj[16 * (dv.port + t) + c];
                arow[col] = (gPort[g0 + std::size_t(h)] == dv.port + c ? 1.0 : 0.0) - s;
                ++col;
            }
        }
    }
    return solveAny(n, a, d);
}

double Runner::solveGroup(int g) {
    ++epoch;  // the caller may have moved anything since the last sample
    return solveCurrent(g);
}

double Runner::solveCurrent(int g) {
    if (g < 0 || g > ngrp || blank) return 0.0;
    const int* ps = gPort.data() + gOff[std::size_t(g)];
    const int n = gOff[std::size_t(g) + 1] - gOff[std::size_t(g)];
    if (n == 0) return 0.0;
    // Nothing the residual reads has moved since it was last found below the
    // tolerance: it is the same number, and the solve would end here.
    if (gChecked[std::size_t(g)] == epoch) return gLastR[std::size_t(g)];
    double R = residual(g);
    if (!(R < 1e30)) return R;
    const double R0 = R;
    double* vv = v.data();
    const double* d = dx.data();
    int iter = 0;
    const int bin = g == ngrp ? Counts::kBins - 1 : std::min(g, Counts::kBins - 2);
    ++counts.solves[bin];
    while (!below(R, tol)) {
        ++counts.iterations[bin];
        if (!newtonStep(g)) return R0;
        const double m = maxAbsOf(d, n);
        const double s = m > stepLim ? stepLim / m : 1.0;
        // The global group moves the ports of every model group; a model
        // group moves some of the global group's.
        if (g == ngrp)
            ++epoch;
        else
            gChecked[std::size_t(ngrp)] = kNever;
        if (!rescue) {
            for (int h = 0; h < n; ++h) vv[ps[h]] += s * d[h];
            evalGroup(g);
        } else {
            double* vo = vold.data();
            for (int h = 0; h < n; ++h) vo[h] = vv[ps[h]];
            double lam = 1.0;
            for (int trial = 1; trial <= 6; ++trial) {
                for (int h = 0; h < n; ++h) vv[ps[h]] = vo[h] + s * lam * d[h];
                evalGroup(g);
                const double R1 = residual(g);
                if (R1 < R || trial == 6) break;
                lam *= 0.5;
            }
        }
        if (++iter >= maxIter) return R0;
        R = residual(g);
        if (!(R < 1e30)) return R;
    }
    gChecked[std::size_t(g)] = epoch;
    gLastR[std::size_t(g)] = R;
    return R0;
}

void Runner::step(const double* in, double* out) {
    if (blank) {
        for (int k = 0; k < sys.no; ++k) out[k] = 0.0;
        return;
    }
    ++counts.steps;
    load(in);
    if (fused) panelApply(fXu.data(), fld, nxu, z.data(), w.data());
    predict();
    double worst = 0.0;
    bool done = false;
    for (int sw = 0; sw < sweeps && !done; ++sw) done = sweep(worst);
    for (int t = 0; t < globalTries && !done; ++t) done = below(solveCurrent(ngrp), tol);
    settle(done);
    finish(out);
}

// [x; u] into z.
inline void Runner::load(const double* in) {
    const int nx = sys.nx, nu = sys.nu;
    double* __restrict zz = z.data();
    std::copy(x.begin(), x.end(), zz);
    for (int k = 0; k < nu; ++k) zz[nx + k] = in[k];
}

// Once z is loaded and, in the fused form, the panel applied: p, the
// predicted port voltages, every device evaluated there, q.
void Runner::predict() {
    const int ni = sys.ni;
    if (fused)
        std::copy(w.data(), w.data() + ni, p.data());
    else
        sys.de.apply(z.data(), p.data());
    for (int k = 0; k < ni; ++k) {
        const double old = v[std::size_t(k)];
        v[std::size_t(k)] = 2.0 * old - vprev[std::size_t(k)];
        vprev[std::size_t(k)] = old;
    }
    // Every device is in the global group (index ngrp).
    const int* all = gDev.data() + gDevOff[std::size_t(ngrp)];
    const int nd = gDevOff[std::size_t(ngrp) + 1] - gDevOff[std::size_t(ngrp)];
    if (ni > 0) {
        for (int d = 0; d < nd; ++d) evalDev(all[d]);
        linearPorts();
    }
}

// One sweep over the model groups; true when every group began within the
// tolerance.
bool Runner::sweep(double& worst) {
    worst = 0.0;
    for (int g = 0; g < ngrp; ++g) worst = maxAbs(worst, solveCurrent(g));
    return below(worst, tol);
}

// A sample the sweeps and the global group left unconverged restarts from the
// previous voltages with damped steps; then the integrators move on.
void Runner::settle(bool done) {
    const int ni = sys.ni;
    const int* all = gDev.data() + gDevOff[std::size_t(ngrp)];
    const int nd = gDevOff[std::size_t(ngrp) + 1] - gDevOff[std::size_t(ngrp)];
    if (!done) {
        for (int k = 0; k < ni; ++k) v[std::size_t(k)] = vprev[std::size_t(k)];
        for (int d = 0; d < nd; ++d) evalDev(all[d]);
        linearPorts();
        const int mi = maxIter;
        const double sl = stepLim;
        ++counts.rescues;
        rescue = true;
        maxIter = 60;
        stepLim = 10.0;
        for (int t = 0; t < 4; ++t)
            if (below(solveCurrent(ngrp), tol)) break;
        rescue = false;
        maxIter = mi;
        stepLim = sl;
    }

    for (int d : integs) {
        Dev& dv = devs[std::size_t(d)];
        const double v0 = v[std::size_t(dv.port)];
        const double w0 = (dv.vlast + v0) * dv.halfT;
        for (int m = 0; m < dv.nplay && m < 8; ++m) {
            const double t = dv.play[m] + w0;
            dv.play[m] = t > dv.lim[m] ? dv.lim[m] : (t < -dv.lim[m] ? -dv.lim[m] : t);
        }
        dv.flux += w0;
        dv.vlast = v0;
    }
}

// The accepted solution's outputs and branch voltages, and the state update.
void Runner::finish(double* out) {
    const int nx = sys.nx, nu = sys.nu, ni = sys.ni, no = sys.no;
    double* __restrict zz = z.data();
    const double* vbs;
    if (fused) {
        double* wb = w.data() + ni;
        const double* ii = i.data();
        for (int k = 0; k < ni; ++k)
            if (ii[k] != 0.0) panelAxpy(fI.data() + std::size_t(k) * std::size_t(fldI), fldI, ii[k], wb);
        const double* wo = wb + nx;
        const double* qq = q.data();
        for (int o = 0; o < no; ++o) {
            const int s = outSrc[std::size_t(o)];
            out[o] = s >= 0 ? wo[s] : s == kUnread ? 0.0 : qq[-1 - s];
        }
        vbs = wb;
    } else {
        std::copy(i.begin(), i.end(), zz + nx + nu);
        int nlive = 0;
        if (splitAbc || splitGhk)
            for (int k = 0; k < ni; ++k)
                if (i[std::size_t(k)] != 0.0) live[std::size_t(nlive++)] = k;
        if (splitAbc)
            applySplit(abcXu, abcI, nx, nlive, vb.data());
        else
            sys.abc.apply(zz, vb.data());
        if (splitGhk)
            applySplit(ghkXu, ghkI, no, nlive, out);
        else
            sys.ghk.apply(zz, out);
        vbs = vb.data();
    }

    const int nc = sys.nc;
    double* __restrict xs = x.data();
    const double* __restrict gcs = sys.gc.data();
    for (int k = 0; k < nc; ++k) xs[k] = -(2.0 * gcs[k] * vbs[k] + xs[k]);
    for (std::size_t j = 0; j < sys.gl.size(); ++j) {
        const Mat& Y = sys.gl[j];
        const int o = sys.lo[j];
        const int kw = Y.rows;
        double nxv[16];
        for (int rr = 0; rr < kw && rr < 16; ++rr) {
            double s = 0.0;
            for (int c = 0; c < kw; ++c) s += Y(rr, c) * vbs[o + c];
            nxv[rr] = x[std::size_t(o + rr)] + 2.0 * s;
        }
        for (int rr = 0; rr < kw && rr < 16; ++rr) x[std::size_t(o + rr)] = nxv[rr];
    }
}

}  // namespace dk
