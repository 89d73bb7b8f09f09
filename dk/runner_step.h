// The runner's per-sample code, compiled once per instruction set (dk/isa.h):
// runner_baseline.cpp, runner_avx2.cpp and runner_avx512.cpp each include it
// under their own target, after every header it needs, so that what those
// headers define (the standard library's templates among them) keeps the
// baseline target and only the code below is built for the wider one.
//
// Per-sample: everything here (no allocation, no locks, no exceptions).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "dk/dense.h"
#include "dk/kernels.h"
#include "dk/runner.h"

namespace dk {

namespace {

// Largest magnitude with NaN propagating: a NaN residual must never pass for
// a small one.
inline double maxAbs(double m, double x) {
    const double a = std::fabs(x);
    return (a > m || a != a) ? a : m;
}

inline bool below(double r, double tol) { return r < tol; }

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


template <class I>
Runner::Group Runner::group(int g) const {
    const int* off = t_.gOff.data();
    const int* devOff = t_.gDevOff.data();
    return {t_.gPort.data() + off[g],
            off[g + 1] - off[g],
            t_.gDev.data() + devOff[g],
            devOff[g + 1] - devOff[g],
            t_.gF.data() + t_.gFOff.data()[g],
            t_.gOnePort.data()[g] != 0};
}

template <class I>
void Runner::stepWith(const double* in, double* out) {
    if (t_.blank()) {
        for (int k = 0; k < t_.sys.no; ++k) out[k] = 0.0;
        return;
    }
    ++counts.steps;
    load<I>(in);
    const bool quick = t_.settles;
    // With the settling check the fused panel is applied inside it, after the
    // conducting ports' solve (see settleQuiet).
    if (t_.form == Form::Fused && !quick) panelPass<I>(true);
    predict<I>();
    if (!quick && t_.sys.ni > 0) evalAll<I>();
    double worst = 0.0;
    bool done = quick && settleQuiet<I>();
    for (int sw = 0; sw < sweeps && !done; ++sw) done = sweep<I>(worst);
    for (int t = 0; t < globalTries && !done; ++t) done = below(solveCurrent<I>(t_.ngrp), tol);
    if (!done) settle<I>();
    integrate<I>();
    finish<I>(out);
}

// The fused panel on x and u: w, and, when asked, p its first rows.
template <class I>
void Runner::panelPass(bool keepP) {
    // The state columns straight from x, then each input's column.
    const int nx = t_.sys.nx;
    const std::size_t ld = std::size_t(t_.fld);
    panelApply(t_.fXu.data(), t_.fld, nx, x.data(), w.data());
    for (int k = 0; k < t_.sys.nu; ++k) panelAxpy(t_.fXu.data() + std::size_t(nx + k) * ld, t_.fld, z[std::size_t(nx + k)], w.data());
    if (keepP) std::copy(w.data(), w.data() + t_.sys.ni, p.data());
}

// p of port k from its own row of [D | E], as the panel would form it: x, then the inputs.
template <class I>
double Runner::activeP(int k) const {
    const int nx = t_.sys.nx, nxu = t_.nxu;
    const double* row = t_.deRows.data() + std::size_t(k) * std::size_t(nxu);
    double s = dot(row, x.data(), nx);
    for (int c = nx; c < nxu; ++c) s += row[c] * z[std::size_t(c)];
    return s;
}

// z = [x; u]; the fused panel reads x itself, and z only for u.
template <class I>
void Runner::load(const double* in) {
    const int nx = t_.sys.nx, nu = t_.sys.nu;
    double* __restrict zz = z.data();
    if (t_.form != Form::Fused) std::copy(x.begin(), x.end(), zz);
    for (int k = 0; k < nu; ++k) zz[nx + k] = in[k];
}

// Once z is loaded: in the separate form p = D x + E u (the fused form takes
// it from the panel); the predicted port voltages v = 2 v[n-1] - v[n-2].
template <class I>
void Runner::predict() {
    const int ni = t_.sys.ni;
    if (t_.form != Form::Fused) t_.sys.de.apply(z.data(), p.data());
    double* vv = v.data();
    double* vp = vprev.data();
    for (int k = 0; k < ni; ++k) {
        const double old = vv[k];
        vv[k] = 2.0 * old - vp[k];
        vp[k] = old;
    }
}

// Every device (all of them are in the global group), then q = p + F i.
template <class I>
void Runner::evalAll() {
    const Group all = group<I>(t_.ngrp);
    for (int d = 0; d < all.nd; ++d) evalDev<I>(all.dev[d]);
    linearPorts<I>();
}

// The settling check, tried before the sweeps. A one-port whose voltage lies
// within its quiet band carries exactly no current and has no slope, so it
// takes no part in the port equation v = p + F i but to read its own
// voltage off it: Newton runs on the ports that conduct only, and each quiet
// port is then set to its q, which is then its exact solution, provided it is
// still within its band. Which ports are quiet is taken over from the last
// accepted solution; the check on q is what decides. In normal play that
// leaves one device of the amplifier's eighteen to solve. True when the
// sample is settled; false when
// a quiet port left its band (the sweeps go on from there, every device
// evaluated anew) or the conducting ports did not converge (from the
// prediction again).
template <class I>
bool Runner::settleQuiet() {
    const int ni = t_.sys.ni;
    const int* portDev = t_.portDev.data();
    const double* band = t_.portQuiet.data();
    double* vv = v.data();
    double* ii = i.data();
    double* qq = q.data();
    double* jj = jr.data();
    std::int64_t* still = isQuiet.data();
    int* devOf = act.data();
    int* ports = actPort.data();
    // Which ports are quiet: those found so at the last accepted solution,
    // which carry no current; when that is not known, those quiet at the
    // prediction. A port without a device is neither. (The passes over every
    // port are written branch-free, in 64-bit lanes, to run as vectors.)
    if (!actKnown) {
        for (int k = 0; k < ni; ++k) {
            const std::int64_t z = std::fabs(vv[k]) < band[k] ? 1 : 0;
            still[k] = z;
            ii[k] = z ? 0.0 : ii[k];
        }
        nAct = 0;
        for (int k = 0; k < ni; ++k) {
            if (still[k] || portDev[k] < 0) continue;
            devOf[nAct] = portDev[k];
            ports[nAct++] = k;
        }
        actKnown = true;
    }
    // The conducting devices at the prediction, and q on their ports alone
    // (qa, by conducting port): their p, plus F i over the conducting ports.
    // In the fused form their p comes from their own rows of [D | E] and the
    // panel is applied after the solve: the solve, a chain of dependent steps
    // through the device law, then runs while the processor works through the
    // panel, which does not depend on it.
    const int na = nAct;
    const bool ahead = t_.form == Form::Fused;
    const std::size_t un = std::size_t(ni);
    const double* F = t_.sys.F.data.data();
    double* vp = vpred.data();
    double* qa = qAct.data();
    for (int h = 0; h < na; ++h) {
        const int k = ports[h];
        vp[h] = vv[k];
        qa[h] = ahead ? activeP<I>(k) : p[std::size_t(k)];
        evalDev<I>(devOf[h]);
    }
    for (int h = 0; h < na; ++h) {
        const double* frow = F + std::size_t(ports[h]) * un;
        double s = qa[h];
        for (int c = 0; c < na; ++c) s += frow[ports[c]] * ii[ports[c]];
        qa[h] = s;
    }
    double* a = am.data();
    double* d = dx.data();
    double* rr = r.data();
    double* io = iold.data();
    bool converged = false;
    for (int iter = 0;; ++iter) {
        for (int h = 0; h < na; ++h) rr[h] = vv[ports[h]] - qa[h];
        const double R = maxAbsOf(rr, na);
        if (!(R < 1e30)) break;
        // One step at least: a prediction already within the tolerance is
        // taken to the root all the same, so that where the sample lands does
        // not depend on where the prediction happened to fall.
        if (below(R, tol) && (iter > 0 || na == 0)) {
            converged = true;
            break;
        }
        if (iter >= maxIter) break;
        ++counts.settleIterations;
        // (I - F J) dx = -r on the conducting ports; J is diagonal. One port
        // (normal play: the diode pair) is the division solveAny would make.
        if (na == 1) {
            const int k = ports[0];
            const double a0 = 1.0 - F[std::size_t(k) * un + std::size_t(k)] * jj[16 * k];
            if (!(std::fabs(a0) >= 1e-300)) break;
            d[0] = -rr[0] / a0;
        } else {
            for (int h = 0; h < na; ++h) {
                const double* frow = F + std::size_t(ports[h]) * un;
                double* arow = a + h * na;
                for (int c = 0; c < na; ++c) arow[c] = (h == c ? 1.0 : 0.0) - frow[ports[c]] * jj[16 * ports[c]];
                d[h] = -rr[h];
            }
            if (!solveAny(na, a, d)) break;
        }
        const double m = maxAbsOf(d, na);
        const double s = m > stepLim ? stepLim / m : 1.0;
        // A step below the tolerance ends the solve at the tangent: the
        // currents move by J dx instead of a new evaluation, which leaves the
        // sample (I - F J) dx = -r exactly solved for the linearised devices.
        // What the law's curvature leaves, about |dx|^2 / (2 w) for a device
        // whose exponential has width w (45 mV for the diode pair, 2 mV for a
        // clamp at its rail), is under 3e-8 V: far inside the tolerance.
        const bool lin = m < tol;
        for (int h = 0; h < na; ++h) {
            const int k = ports[h];
            io[h] = ii[k];
            vv[k] += s * d[h];
            if (lin)
                ii[k] += jj[16 * k] * d[h];
            else
                evalDev<I>(devOf[h]);
        }
        // qa follows each change of current: qa += F di on the conducting ports.
        for (int h = 0; h < na; ++h) {
            const double* frow = F + std::size_t(ports[h]) * un;
            double s2 = qa[h];
            for (int c = 0; c < na; ++c) s2 += frow[ports[c]] * (ii[ports[c]] - io[c]);
            qa[h] = s2;
        }
        if (lin) {
            converged = true;
            break;
        }
    }
    // q on every port: p + F i, i being zero but at the conducting ports.
    // (The fused panel's first rows are p; p itself is written only when
    // the sweeps are to follow.)
    if (ahead) panelPass<I>(false);
    const double* ft = t_.sys.Ft.data.data();
    const double* pp = ahead ? w.data() : p.data();
    if (na > 0) {
        const double i0 = ii[ports[0]];
        const double* c0 = ft + std::size_t(ports[0]) * un;
        for (std::size_t j = 0; j < un; ++j) qq[j] = pp[j] + i0 * c0[j];
    } else {
        for (std::size_t j = 0; j < un; ++j) qq[j] = pp[j];
    }
    for (int h = 1; h < na; ++h) {
        const double ik = ii[ports[h]];
        if (ik == 0.0) continue;
        const double* col = ft + std::size_t(ports[h]) * un;
        for (std::size_t j = 0; j < un; ++j) qq[j] += ik * col[j];
    }
    ++epoch;  // voltages and q have moved
    if (!converged) {
        for (int h = 0; h < na; ++h) vv[ports[h]] = vp[h];
        actKnown = false;
        if (ahead) std::copy(w.data(), w.data() + ni, p.data());  // the sweeps read p
        evalAll<I>();
        return false;
    }
    // Each quiet port takes its exact solution, q; it must still be quiet
    // there (a NaN is not).
    std::int64_t left = 0;
    for (int k = 0; k < ni; ++k) {
        const std::int64_t z = still[k];
        const double vq = qq[k];
        vv[k] = z ? vq : vv[k];
        left |= z & (std::fabs(vq) < band[k] ? 0 : 1);
    }
    const bool quiet = left == 0;
    // A conducting port that came to rest within its band is quiet from the next sample on.
    for (int h = 0; h < na; ++h) actKnown = actKnown && !(std::fabs(vv[ports[h]]) < band[ports[h]]);
    if (!quiet) {
        actKnown = false;
        if (ahead) std::copy(w.data(), w.data() + ni, p.data());  // the sweeps read p
        evalAll<I>();
        return false;
    }
    ++counts.settled;
    return true;
}

// One sweep over the model groups; true when every group began within the
// tolerance.
template <class I>
bool Runner::sweep(double& worst) {
    worst = 0.0;
    for (int g = 0; g < t_.ngrp; ++g) worst = maxAbs(worst, solveCurrent<I>(g));
    return below(worst, tol);
}

// A sample the sweeps and the global group left unconverged restarts from the
// previous voltages with damped steps.
template <class I>
void Runner::settle() {
    std::copy(vprev.begin(), vprev.end(), v.begin());
    evalAll<I>();
    const int mi = maxIter;
    const double sl = stepLim;
    ++counts.rescues;
    rescue_ = true;
    maxIter = 60;
    stepLim = 10.0;
    for (int t = 0; t < 4; ++t)
        if (below(solveCurrent<I>(t_.ngrp), tol)) break;
    rescue_ = false;
    maxIter = mi;
    stepLim = sl;
}

// The integrators of the accepted solution: w0 = (v[n-1] + v[n]) T/2, added
// to the flux and to each play element, which stays within its limit.
template <class I>
void Runner::integrate() {
    Dev* dd = devs.data();
    const double* vv = v.data();
    for (int d : t_.integs) {
        Dev& dv = dd[d];
        const double v0 = vv[dv.port];
        const double w0 = (dv.vlast + v0) * dv.halfT;
        for (int m = 0; m < dv.nplay && m < 8; ++m) {
            const double t = dv.play[m] + w0;
            dv.play[m] = t > dv.lim[m] ? dv.lim[m] : (t < -dv.lim[m] ? -dv.lim[m] : t);
        }
        dv.flux += w0;
        dv.vlast = v0;
    }
}

// Newton on group g: while |r| >= tol, with r = v - q on the group's ports,
// solve (I - F J) dx = -r and move v by dx, scaled so that no port moves by
// more than stepLim (in the rescue: halved up to five times until |r| falls).
template <class I>
double Runner::solveCurrent(int g) {
    if (g < 0 || g > t_.ngrp || t_.blank()) return 0.0;
    const Group G = group<I>(g);
    const int* ps = G.port;
    const int n = G.n;
    if (n == 0) return 0.0;
    // Nothing the residual reads has moved since it was last found below the
    // tolerance: it is the same number, and the solve would end here.
    std::uint64_t* checked = gChecked.data();
    if (checked[g] == epoch) return gLastR.data()[g];
    double R = residual<I>(g);
    if (!(R < 1e30)) return R;
    const double R0 = R;
    double* vv = v.data();
    const double* d = dx.data();
    int iter = 0;
    const int bin = g == t_.ngrp ? Counts::kBins - 1 : std::min(g, Counts::kBins - 2);
    ++counts.solves[bin];
    while (!below(R, tol)) {
        ++counts.iterations[bin];
        if (!newtonStep<I>(g)) return R0;
        const double m = maxAbsOf(d, n);
        const double s = m > stepLim ? stepLim / m : 1.0;
        // The global group moves the ports of every model group; a model
        // group moves some of the global group's.
        if (g == t_.ngrp)
            ++epoch;
        else
            checked[t_.ngrp] = kNever;
        if (!rescue_) {
            for (int h = 0; h < n; ++h) vv[ps[h]] += s * d[h];
            evalGroup<I>(g);
        } else {
            double* vo = vold.data();
            for (int h = 0; h < n; ++h) vo[h] = vv[ps[h]];
            double lam = 1.0;
            for (int trial = 1; trial <= 6; ++trial) {
                for (int h = 0; h < n; ++h) vv[ps[h]] = vo[h] + s * lam * d[h];
                evalGroup<I>(g);
                const double R1 = residual<I>(g);
                if (R1 < R || trial == 6) break;
                lam *= 0.5;
            }
        }
        if (++iter >= maxIter) return R0;
        R = residual<I>(g);
        if (!(R < 1e30)) return R;
    }
    checked[g] = epoch;
    gLastR.data()[g] = R;
    return R0;
}

template <class I>
double Runner::solveGroupWith(int g) {
    ++epoch;  // the caller may have moved anything since the last sample
    return solveCurrent<I>(g);
}

// r = v - q on group g's ports; returns max |r|.
template <class I>
double Runner::residual(int g) {
    const Group G = group<I>(g);
    const double* vv = v.data();
    const double* qq = q.data();
    double* rr = r.data();
    for (int h = 0; h < G.n; ++h) rr[h] = vv[G.port[h]] - qq[G.port[h]];
    return maxAbsOf(rr, G.n);
}

// Newton step of group g into dx (local port order): solves
// (I - F J) dx = -r with F restricted to the group. False on a singular matrix.
template <class I>
bool Runner::newtonStep(int g) {
    const Group G = group<I>(g);
    const int* ps = G.port;
    const int n = G.n;
    const double* fg = G.F;
    const double* jj = jr.data();
    double* a = am.data();
    double* d = dx.data();
    const double* rr = r.data();
    for (int h = 0; h < n; ++h) d[h] = -rr[h];
    if (G.onePort) {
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
    const Dev* dd = devs.data();
    for (int h = 0; h < n; ++h) {
        const double* frow = fg + h * n;
        double* arow = a + h * n;
        int col = 0;
        for (int k = 0; k < G.nd; ++k) {
            const Dev& dv = dd[G.dev[k]];
            for (int c = 0; c < dv.np; ++c) {
                double s = 0.0;
                for (int t = 0; t < dv.np; ++t) s += frow[col - c + t] * jj[16 * (dv.port + t) + c];
                arow[col] = (ps[h] == dv.port + c ? 1.0 : 0.0) - s;
                ++col;
            }
        }
    }
    return solveAny(n, a, d);
}

// The devices of group g at the current voltages; q follows each change of
// current: q += (i - iold)(k) * row k of Ft.
template <class I>
void Runner::evalGroup(int g) {
    const Group G = group<I>(g);
    const int* ps = G.port;
    const int n = G.n;
    double* io = iold.data();
    const double* ic = i.data();
    for (int h = 0; h < n; ++h) io[ps[h]] = ic[ps[h]];
    for (int k = 0; k < G.nd; ++k) evalDev<I>(G.dev[k]);
    const std::size_t ni = std::size_t(t_.sys.ni);
    const double* ft = t_.sys.Ft.data.data();
    double* qq = q.data();
    bool moved = false;
    for (int h = 0; h < n; ++h) {
        const std::size_t k = std::size_t(ps[h]);
        const double di = ic[k] - io[k];
        if (di == 0.0) continue;
        moved = true;
        const double* col = ft + k * ni;
        for (std::size_t j = 0; j < ni; ++j) qq[j] += di * col[j];
    }
    if (moved) ++epoch;
}

// Device d's currents and Jacobian rows at v. A one-port below its quiet
// voltage carries no current.
template <class I>
void Runner::evalDev(int d) {
    const Dev& dv = devs.data()[d];
    const int port = dv.port;
    double* vv = v.data();
    double* ii = i.data();
    double* jrow = jr.data() + 16 * port;
    if (dv.np == 1) {
        if (std::fabs(vv[port]) < dv.quiet) {
            ii[port] = 0.0;
            jrow[0] = 0.0;
            return;
        }
        // The Jacobian of a one-port is its row's first entry: the row itself
        // serves as the scratch.
        fn(dv, vv + port, ii + port, jrow);
        return;
    }
    double J[16];
    fn(dv, vv + port, ii + port, J);
    const int np = dv.np;
    for (int rr = 0; rr < np; ++rr)
        for (int c = 0; c < np; ++c) jrow[16 * rr + c] = J[rr * np + c];
}

// q = p + F i after every device was evaluated.
template <class I>
void Runner::linearPorts() {
    ++epoch;
    const int ni = t_.sys.ni;
    double* __restrict qq = q.data();
    const double* pp = p.data();
    const double* ii = i.data();
    if (!t_.splitF()) {
        const double* f = fi.data();
        t_.sys.ff.apply(ii, fi.data());
        for (int k = 0; k < ni; ++k) qq[k] = pp[k] + f[k];
        return;
    }
    for (int k = 0; k < ni; ++k) qq[k] = pp[k];
    const std::size_t un = std::size_t(ni);
    const double* ft = t_.sys.Ft.data.data();
    for (int k = 0; k < ni; ++k) {
        const double ik = ii[k];
        if (ik == 0.0) continue;
        const double* col = ft + std::size_t(k) * un;
        for (std::size_t j = 0; j < un; ++j) qq[j] += ik * col[j];
    }
}

// The accepted solution's outputs y = G x + H u + K i and branch voltages
// w = A x + B u + C i, then the state update.
template <class I>
void Runner::finish(double* out) {
    const double* vbs = t_.form == Form::Fused ? finishFused<I>(out) : finishSeparate<I>(out);
    advanceStates<I>(vbs);
}

// The panel's [x; u] parts plus each conducting port's column of [C; K];
// an output that is a port's voltage taken from q. Returns the branch voltages.
template <class I>
const double* Runner::finishFused(double* out) {
    const int nx = t_.sys.nx, ni = t_.sys.ni, no = t_.sys.no;
    const double* ii = i.data();
    double* wb = w.data() + ni;
    const double* fI = t_.fI.data();
    const std::size_t ldI = std::size_t(t_.fldI);
    for (int k = 0; k < ni; ++k)
        if (ii[k] != 0.0) panelAxpy(fI + std::size_t(k) * ldI, t_.fldI, ii[k], wb);
    const double* wo = wb + nx;
    const double* qq = q.data();
    const int* src = t_.outSrc.data();
    for (int o = 0; o < no; ++o) {
        const int from = src[o];
        out[o] = from >= 0 ? wo[from] : from == Tables::kUnread ? 0.0 : qq[-1 - from];
    }
    return wb;
}

// [A|B|C] and [G|H|K] on z = [x; u; i], each split or sparse. Returns the
// branch voltages.
template <class I>
const double* Runner::finishSeparate(double* out) {
    const Sys& s = t_.sys;
    const int nx = s.nx, nu = s.nu, ni = s.ni, no = s.no;
    double* __restrict zz = z.data();
    const double* ii = i.data();
    std::copy(i.begin(), i.end(), zz + nx + nu);
    const bool splitAbc = t_.splitAbc(), splitGhk = t_.splitGhk();
    int nlive = 0;
    if (splitAbc || splitGhk) {
        int* lv = live.data();
        for (int k = 0; k < ni; ++k)
            if (ii[k] != 0.0) lv[nlive++] = k;
    }
    if (splitAbc)
        applySplit<I>(t_.abcXu, t_.abcI, nx, nlive, vb.data());
    else
        s.abc.apply(zz, vb.data());
    if (splitGhk)
        applySplit<I>(t_.ghkXu, t_.ghkI, no, nlive, out);
    else
        s.ghk.apply(zz, out);
    return vb.data();
}

// The trapezoidal state update from the branch voltages w: per capacitor
// x = -(2 gc w + x), per inductor group x = x + 2 (T/2) L^-1 w.
template <class I>
void Runner::advanceStates(const double* vbs) {
    const Sys& s = t_.sys;
    double* __restrict xs = x.data();
    const double* __restrict gcs = s.gc.data();
    // Eight at a time from the start, so the next sample's loads of x meet
    // these stores whole (a load that spans two stores waits for both).
    int k = 0;
    for (; k + 8 <= s.nc; k += 8)
        for (int t = k; t < k + 8; ++t) xs[t] = -(2.0 * gcs[t] * vbs[t] + xs[t]);
    for (; k < s.nc; ++k) xs[k] = -(2.0 * gcs[k] * vbs[k] + xs[k]);
    for (std::size_t j = 0; j < s.gl.size(); ++j) {
        const Mat& Y = s.gl[j];
        const int o = s.lo[j];
        const int kw = Y.rows;
        double nxv[16];
        for (int rr = 0; rr < kw && rr < 16; ++rr) {
            double sum = 0.0;
            for (int c = 0; c < kw; ++c) sum += Y(rr, c) * vbs[o + c];
            nxv[rr] = xs[o + rr] + 2.0 * sum;
        }
        for (int rr = 0; rr < kw && rr < 16; ++rr) xs[o + rr] = nxv[rr];
    }
}

// Rows of a split operator: [x; u] part dense, then the columns of the ports
// that carry current. A port without current adds exact zeros, so leaving it
// out changes nothing but the rounding order of the row sums.
template <class I>
void Runner::applySplit(const std::vector<double>& xu, const std::vector<double>& pc, int rows,
                               int nlive, double* out) const {
    denseRows(xu.data(), rows, t_.nxu, z.data(), out);
    const double* ii = i.data();
    const int* lv = live.data();
    for (int t = 0; t < nlive; ++t) {
        const int k = lv[t];
        const double ik = ii[k];
        const double* col = pc.data() + std::size_t(k) * std::size_t(rows);
        for (int r = 0; r < rows; ++r) out[r] += ik * col[r];
    }
}


}  // namespace dk
