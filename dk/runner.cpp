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

// ---- The tables of a compiled system (set-up) ----

void Runner::Tables::build(const std::vector<Dev>& devs, const std::vector<int>& devGroup, DevFn fn,
                           int outputsRead, bool allowDense) {
    serial = ++nextSerial;
    chooseForm(allowDense);
    buildGroups(devs, devGroup, fn);
    buildSplit();
    buildFused(outputsRead);
}

void Runner::Tables::chooseForm(bool allowDense) {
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
    const bool noMatrices =
        (!sys.portsOnly && (sys.de.rp.size() != std::size_t(ni) + 1 || sys.abc.rp.size() != std::size_t(nx) + 1 ||
                            sys.ghk.rp.size() != std::size_t(no) + 1)) ||
        sys.ff.rp.size() != std::size_t(ni) + 1 || sys.F.rows != ni || sys.F.cols != ni || sys.Ft.rows != ni;
    sys.ff.fin(ni, allowDense);
    if (!sys.portsOnly) {
        sys.de.fin(nx + nu, allowDense);
        sys.abc.fin(nx + nu + ni, allowDense);
        sys.ghk.fin(nx + nu + ni, allowDense);
    }
    // Every operator the fused form replaces is dense (and left unbuilt when portsOnly).
    if (noMatrices)
        form = Form::Blank;
    else if (sys.portsOnly || (sys.de.dense && sys.abc.dense && sys.ghk.dense))
        form = Form::Fused;
    else
        form = Form::Separate;
}

void Runner::Tables::buildGroups(const std::vector<Dev>& devs, const std::vector<int>& devGroup, DevFn fn) {
    const int ni = sys.ni;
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
            for (int c : ps) gF.push_back(blank() ? 0.0 : sys.F(h, c));
        gFOff.push_back(int(gF.size()));
    }
    integs.clear();
    for (int d : grpDevs[std::size_t(k)])
        if (devs[std::size_t(d)].integ) integs.push_back(d);
    // The settling check: for devices that have a quiet band, every one a
    // one-port on a port of its own (a port shared by two devices would be
    // quiet for one and not the other).
    quickDev.clear();
    const std::vector<int>& all = grpDevs[std::size_t(k)];
    bool usable = !blank() && gOnePort.back() != 0;
    bool anyQuiet = false;
    for (std::size_t a = 0; a < all.size() && usable; ++a) {
        const Dev& da = devs[std::size_t(all[a])];
        anyQuiet = anyQuiet || da.quiet > 0.0;
        for (std::size_t b = 0; b < a && usable; ++b) usable = devs[std::size_t(all[b])].port != da.port;
    }
    if (usable && anyQuiet) quickDev.assign(all.begin(), all.end());
}

void Runner::Tables::buildSplit() {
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
    abcXu.clear();
    abcI.clear();
    ghkXu.clear();
    ghkI.clear();
    if (splitAbc()) {
        xuRows(sys.A, sys.B, nx, abcXu);
        portCols(sys.C, nx, abcI);
    }
    if (splitGhk()) {
        xuRows(sys.G, sys.H, no, ghkXu);
        portCols(sys.K, no, ghkI);
    }
}

void Runner::Tables::buildFused(int outputsRead) {
    const int nx = sys.nx, ni = sys.ni, no = sys.no;
    outSrc.assign(std::size_t(no), kUnread);
    if (form != Form::Fused) {
        fld = 0;
        fldI = 0;
        fXu.clear();
        fI.clear();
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
}

// ---- Taking over a system (set-up) ----

void Runner::set(const Sys& s) {
    t_.sys = s;
    takeSystem();
}

void Runner::set(Sys&& s) {
    std::swap(t_.sys, s);
    takeSystem();
}

void Runner::takeSystem() {
    t_.build(devs, devGroup, fn, outputsRead, allowDense);
    fitState();
}

void Runner::adoptSystem(const Runner& o) {
    if (&o == this) return;
    t_ = o.t_;
    outputsRead = o.outputsRead;
    fitState();
}

// The signal state and the scratch sized for the tables: state of a matching
// size kept, otherwise zero; scratch zero; no residual known; the predictor
// restarts from the current voltages. No allocation when the sizes are those
// of the previous tables.
void Runner::fitState() {
    const Sys& s = t_.sys;
    const std::size_t ux = std::size_t(s.nx), ui = std::size_t(s.ni), groups = std::size_t(t_.ngrp) + 1;
    if (x.size() != ux) x.assign(ux, 0.0);
    if (v.size() != ui) {
        v.assign(ui, 0.0);
        i.assign(ui, 0.0);
    }
    if (jr.size() != 16 * ui) jr.assign(16 * ui, 0.0);
    vprev = v;
    q.assign(ui, 0.0);
    gChecked.assign(groups, kNever);
    gLastR.assign(groups, 0.0);
    for (int d : t_.integs) devs[std::size_t(d)].halfT = s.T * 0.5;

    p.assign(ui, 0.0);
    vb.assign(ux, 0.0);
    am.assign(ui * ui, 0.0);
    dx.assign(ui, 0.0);
    r.assign(ui, 0.0);
    iold.assign(ui, 0.0);
    vold.assign(ui, 0.0);
    jg.assign(ui, 0.0);
    z.assign(ux + std::size_t(s.nu) + ui, 0.0);
    fi.assign(ui, 0.0);
    live.assign(ui, 0);
    act.assign(ui, 0);
    vpred.assign(ui, 0.0);
    w.assign(t_.form == Form::Fused ? std::size_t(t_.fld) + std::size_t(t_.fldI) : 0, 0.0);
}

// ---- One sample (per-sample) ----

inline Runner::Group Runner::group(int g) const {
    const int* off = t_.gOff.data();
    const int* devOff = t_.gDevOff.data();
    return {t_.gPort.data() + off[g],
            off[g + 1] - off[g],
            t_.gDev.data() + devOff[g],
            devOff[g + 1] - devOff[g],
            t_.gF.data() + t_.gFOff.data()[g],
            t_.gOnePort.data()[g] != 0};
}

void Runner::step(const double* in, double* out) {
    if (t_.blank()) {
        for (int k = 0; k < t_.sys.no; ++k) out[k] = 0.0;
        return;
    }
    ++counts.steps;
    load(in);
    if (t_.form == Form::Fused) panelApply(t_.fXu.data(), t_.fld, t_.nxu, z.data(), w.data());
    predict();
    const bool quick = !t_.quickDev.empty();
    if (!quick && t_.sys.ni > 0) evalAll();
    double worst = 0.0;
    bool done = quick && settleQuiet();
    for (int sw = 0; sw < sweeps && !done; ++sw) done = sweep(worst);
    for (int t = 0; t < globalTries && !done; ++t) done = below(solveCurrent(t_.ngrp), tol);
    if (!done) settle();
    integrate();
    finish(out);
}

// z = [x; u].
inline void Runner::load(const double* in) {
    const int nx = t_.sys.nx, nu = t_.sys.nu;
    double* __restrict zz = z.data();
    std::copy(x.begin(), x.end(), zz);
    for (int k = 0; k < nu; ++k) zz[nx + k] = in[k];
}

// Once z is loaded and, in the fused form, the panel applied: p = D x + E u
// and the predicted port voltages v = 2 v[n-1] - v[n-2].
void Runner::predict() {
    const int ni = t_.sys.ni;
    if (t_.form == Form::Fused)
        std::copy(w.data(), w.data() + ni, p.data());
    else
        t_.sys.de.apply(z.data(), p.data());
    double* vv = v.data();
    double* vp = vprev.data();
    for (int k = 0; k < ni; ++k) {
        const double old = vv[k];
        vv[k] = 2.0 * old - vp[k];
        vp[k] = old;
    }
}

// Every device (all of them are in the global group), then q = p + F i.
void Runner::evalAll() {
    const Group all = group(t_.ngrp);
    for (int d = 0; d < all.nd; ++d) evalDev(all.dev[d]);
    linearPorts();
}

// The settling check, tried before the sweeps. A one-port whose voltage lies
// within its quiet band carries exactly no current and has no slope, so it
// takes no part in the port equation v = p + F i but to read its own
// voltage off it: Newton runs on the ports that conduct only, and each quiet
// port is then set to its q, which is then its exact solution, provided it is
// still within its band. In normal play that leaves one device of the
// amplifier's eighteen to solve. True when the sample is settled; false when
// a quiet port left its band (the sweeps go on from there, every device
// evaluated anew) or the conducting ports did not converge (from the
// prediction again).
bool Runner::settleQuiet() {
    const int ni = t_.sys.ni;
    const Dev* dd = devs.data();
    const int* qd = t_.quickDev.data();
    const int nd = int(t_.quickDev.size());
    double* vv = v.data();
    double* ii = i.data();
    double* qq = q.data();
    double* jj = jr.data();
    // Every device at the prediction: the quiet ones carry nothing and are
    // listed from the back, the conducting ones evaluated and listed from
    // the front, with their ports and predicted voltages.
    int* devOf = act.data();
    int* ports = live.data();
    double* vp = vpred.data();
    int na = 0, nq = 0;
    for (int k = 0; k < nd; ++k) {
        const int d = qd[k];
        const Dev& dv = dd[d];
        const int port = dv.port;
        if (std::fabs(vv[port]) < dv.quiet) {
            ii[port] = 0.0;
            jj[16 * port] = 0.0;
            devOf[ni - 1 - nq++] = d;
        } else {
            fn(dv, vv + port, ii + port, jj + 16 * port);
            devOf[na] = d;
            ports[na] = port;
            vp[na++] = vv[port];
        }
    }
    const double* ft = t_.sys.Ft.data.data();
    const std::size_t un = std::size_t(ni);
    // q = p + F i, i being zero but at the conducting ports.
    std::copy(p.begin(), p.end(), q.begin());
    for (int h = 0; h < na; ++h) {
        const double ik = ii[ports[h]];
        if (ik == 0.0) continue;
        const double* col = ft + std::size_t(ports[h]) * un;
        for (std::size_t j = 0; j < un; ++j) qq[j] += ik * col[j];
    }
    const double* F = t_.sys.F.data.data();
    double* a = am.data();
    double* d = dx.data();
    double* rr = r.data();
    double* io = iold.data();
    bool converged = false;
    for (int iter = 0;; ++iter) {
        for (int h = 0; h < na; ++h) rr[h] = vv[ports[h]] - qq[ports[h]];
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
        // (I - F J) dx = -r on the conducting ports; J is diagonal.
        for (int h = 0; h < na; ++h) {
            const double* frow = F + std::size_t(ports[h]) * un;
            double* arow = a + h * na;
            for (int c = 0; c < na; ++c) arow[c] = (h == c ? 1.0 : 0.0) - frow[ports[c]] * jj[16 * ports[c]];
            d[h] = -rr[h];
        }
        if (!solveAny(na, a, d)) break;
        const double m = maxAbsOf(d, na);
        const double s = m > stepLim ? stepLim / m : 1.0;
        for (int h = 0; h < na; ++h) {
            const int k = ports[h];
            io[h] = ii[k];
            vv[k] += s * d[h];
            evalDev(devOf[h]);
        }
        // q follows each change of current: q += di(k) * column k of F.
        for (int h = 0; h < na; ++h) {
            const int k = ports[h];
            const double di = ii[k] - io[h];
            if (di == 0.0) continue;
            const double* col = ft + std::size_t(k) * un;
            for (std::size_t j = 0; j < un; ++j) qq[j] += di * col[j];
        }
    }
    ++epoch;  // voltages and q have moved
    if (!converged) {
        for (int h = 0; h < na; ++h) vv[ports[h]] = vp[h];
        evalAll();
        return false;
    }
    bool quiet = true;
    for (int t = 0; t < nq; ++t) {
        const Dev& dv = dd[devOf[ni - 1 - t]];
        const double vq = qq[dv.port];
        vv[dv.port] = vq;
        quiet = quiet && std::fabs(vq) < dv.quiet;
    }
    if (!quiet) {
        evalAll();
        return false;
    }
    ++counts.settled;
    return true;
}

// One sweep over the model groups; true when every group began within the
// tolerance.
bool Runner::sweep(double& worst) {
    worst = 0.0;
    for (int g = 0; g < t_.ngrp; ++g) worst = maxAbs(worst, solveCurrent(g));
    return below(worst, tol);
}

// A sample the sweeps and the global group left unconverged restarts from the
// previous voltages with damped steps.
void Runner::settle() {
    std::copy(vprev.begin(), vprev.end(), v.begin());
    evalAll();
    const int mi = maxIter;
    const double sl = stepLim;
    ++counts.rescues;
    rescue_ = true;
    maxIter = 60;
    stepLim = 10.0;
    for (int t = 0; t < 4; ++t)
        if (below(solveCurrent(t_.ngrp), tol)) break;
    rescue_ = false;
    maxIter = mi;
    stepLim = sl;
}

// The integrators of the accepted solution: w0 = (v[n-1] + v[n]) T/2, added
// to the flux and to each play element, which stays within its limit.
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
double Runner::solveCurrent(int g) {
    if (g < 0 || g > t_.ngrp || t_.blank()) return 0.0;
    const Group G = group(g);
    const int* ps = G.port;
    const int n = G.n;
    if (n == 0) return 0.0;
    // Nothing the residual reads has moved since it was last found below the
    // tolerance: it is the same number, and the solve would end here.
    std::uint64_t* checked = gChecked.data();
    if (checked[g] == epoch) return gLastR.data()[g];
    double R = residual(g);
    if (!(R < 1e30)) return R;
    const double R0 = R;
    double* vv = v.data();
    const double* d = dx.data();
    int iter = 0;
    const int bin = g == t_.ngrp ? Counts::kBins - 1 : std::min(g, Counts::kBins - 2);
    ++counts.solves[bin];
    while (!below(R, tol)) {
        ++counts.iterations[bin];
        if (!newtonStep(g)) return R0;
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
    checked[g] = epoch;
    gLastR.data()[g] = R;
    return R0;
}

double Runner::solveGroup(int g) {
    ++epoch;  // the caller may have moved anything since the last sample
    return solveCurrent(g);
}

// r = v - q on group g's ports; returns max |r|.
inline double Runner::residual(int g) {
    const Group G = group(g);
    const double* vv = v.data();
    const double* qq = q.data();
    double* rr = r.data();
    for (int h = 0; h < G.n; ++h) rr[h] = vv[G.port[h]] - qq[G.port[h]];
    return maxAbsOf(rr, G.n);
}

// Newton step of group g into dx (local port order): solves
// (I - F J) dx = -r with F restricted to the group. False on a singular matrix.
bool Runner::newtonStep(int g) {
    const Group G = group(g);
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
void Runner::evalGroup(int g) {
    const Group G = group(g);
    const int* ps = G.port;
    const int n = G.n;
    double* io = iold.data();
    const double* ic = i.data();
    for (int h = 0; h < n; ++h) io[ps[h]] = ic[ps[h]];
    for (int k = 0; k < G.nd; ++k) evalDev(G.dev[k]);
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
inline void Runner::evalDev(int d) {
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
inline void Runner::linearPorts() {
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
void Runner::finish(double* out) {
    const double* vbs = t_.form == Form::Fused ? finishFused(out) : finishSeparate(out);
    advanceStates(vbs);
}

// The panel's [x; u] parts plus each conducting port's column of [C; K];
// an output that is a port's voltage taken from q. Returns the branch voltages.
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
        applySplit(t_.abcXu, t_.abcI, nx, nlive, vb.data());
    else
        s.abc.apply(zz, vb.data());
    if (splitGhk)
        applySplit(t_.ghkXu, t_.ghkI, no, nlive, out);
    else
        s.ghk.apply(zz, out);
    return vb.data();
}

// The trapezoidal state update from the branch voltages w: per capacitor
// x = -(2 gc w + x), per inductor group x = x + 2 (T/2) L^-1 w.
void Runner::advanceStates(const double* vbs) {
    const Sys& s = t_.sys;
    double* __restrict xs = x.data();
    const double* __restrict gcs = s.gc.data();
    for (int k = 0; k < s.nc; ++k) xs[k] = -(2.0 * gcs[k] * vbs[k] + xs[k]);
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
inline void Runner::applySplit(const std::vector<double>& xu, const std::vector<double>& pc, int rows,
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
