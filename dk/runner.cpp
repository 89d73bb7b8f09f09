#include "dk/runner.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

#include "dk/dense.h"
#include "dk/isa.h"
#include "dk/kernels.h"

namespace dk {

namespace {

std::atomic<std::uint64_t> nextSerial{0};

}  // namespace

// ---- The tables of a compiled system (set-up) ----

void Runner::Tables::build(const std::vector<Dev>& devs, const std::vector<int>& devGroup, DevFn fn,
                           int outputsRead, bool allowDense) {
    serial = ++nextSerial;
    chooseForm(allowDense);
    // A recompilation of the same circuit (a knob moved) keeps its devices and
    // groups: only the blocks of F the groups read change.
    if (sameLayout(devs, devGroup, fn))
        fillGroupF();
    else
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
    }
    fillGroupF();
    integs.clear();
    for (int d : grpDevs[std::size_t(k)])
        if (devs[std::size_t(d)].integ) integs.push_back(d);
    // The settling check: for devices that have a quiet band, every one a
    // one-port on a port of its own (a port shared by two devices would be
    // quiet for one and not the other).
    const std::vector<int>& all = grpDevs[std::size_t(k)];
    bool usable = !blank() && gOnePort.back() != 0;
    bool anyQuiet = false;
    for (std::size_t a = 0; a < all.size() && usable; ++a) {
        const Dev& da = devs[std::size_t(all[a])];
        anyQuiet = anyQuiet || da.quiet > 0.0;
        for (std::size_t b = 0; b < a && usable; ++b) usable = devs[std::size_t(all[b])].port != da.port;
    }
    settles = usable && anyQuiet;
    portDev.assign(std::size_t(ni), -1);
    portQuiet.assign(std::size_t(ni), 0.0);
    if (!settles) return;
    for (int d : all) {
        const Dev& dv = devs[std::size_t(d)];
        portDev[std::size_t(dv.port)] = d;
        portQuiet[std::size_t(dv.port)] = dv.quiet > 0.0 ? dv.quiet : 0.0;
    }
}

// Each group's block of F (rows and columns in the group's port order).
void Runner::Tables::fillGroupF() {
    gFOff.resize(std::size_t(ngrp) + 2);
    std::size_t total = 0;
    for (int g = 0; g <= ngrp; ++g) {
        gFOff[std::size_t(g)] = int(total);
        const std::size_t n = grpPorts[std::size_t(g)].size();
        total += n * n;
    }
    gFOff[std::size_t(ngrp) + 1] = int(total);
    gF.resize(total);
    if (blank()) {
        std::fill(gF.begin(), gF.end(), 0.0);
        return;
    }
    const double* f = sys.F.data.data();
    const std::size_t ni = std::size_t(sys.ni);
    double* out = gF.data();
    for (int g = 0; g <= ngrp; ++g) {
        const auto& ps = grpPorts[std::size_t(g)];
        for (int h : ps) {
            const double* row = f + std::size_t(h) * ni;
            for (int c : ps) *out++ = row[c];
        }
    }
}

// Whether the devices, their groups and the law are those the group tables
// were last built for (the layout is then remembered).
bool Runner::Tables::sameLayout(const std::vector<Dev>& devs, const std::vector<int>& devGroup, DevFn fn) {
    layoutNow.clear();
    layoutNow.push_back(double(sys.ni));
    layoutNow.push_back(blank() ? 1.0 : 0.0);  // a blank system has no settling check
    for (std::size_t d = 0; d < devs.size(); ++d) {
        const Dev& dv = devs[d];
        layoutNow.push_back(double(dv.port));
        layoutNow.push_back(double(dv.np));
        layoutNow.push_back(dv.integ ? 1.0 : 0.0);
        layoutNow.push_back(dv.quiet);
        layoutNow.push_back(d < devGroup.size() ? double(devGroup[d]) : -1.0);
    }
    const bool same = !layout.empty() && fn == layoutFn && layoutNow.size() == layout.size() &&
                      std::equal(layoutNow.begin(), layoutNow.end(), layout.begin());
    if (!same) {
        layout.assign(layoutNow.begin(), layoutNow.end());
        layoutFn = fn;
    }
    return same;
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
        deRows.clear();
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
    // Row by row from the row-major matrices into the column-major panel.
    fXu.assign(ld * std::size_t(nxu), 0.0);
    double* pan = fXu.data();
    const auto putRow = [&](int row, const Mat& L, int r, const Mat& M) {
        const double* lr = L.data.data() + std::size_t(r) * std::size_t(nx);
        const double* mr = M.data.data() + std::size_t(r) * std::size_t(nxu - nx);
        double* at = pan + row;
        for (int c = 0; c < nx; ++c) at[std::size_t(c) * ld] = lr[c];
        for (int c = nx; c < nxu; ++c) at[std::size_t(c) * ld] = mr[c - nx];
    };
    for (int r = 0; r < ni; ++r) putRow(r, sys.D, r, sys.E);
    for (int r = 0; r < nx; ++r) putRow(ni + r, sys.A, r, sys.B);
    for (int t = 0; t < nOut; ++t) putRow(ni + nx + t, sys.G, computed[std::size_t(t)], sys.H);
    deRows.resize(std::size_t(ni) * std::size_t(nxu));
    for (int r = 0; r < ni; ++r) {
        double* row = deRows.data() + std::size_t(r) * std::size_t(nxu);
        std::copy(sys.D.data.begin() + std::ptrdiff_t(r) * nx, sys.D.data.begin() + std::ptrdiff_t(r + 1) * nx, row);
        std::copy(sys.E.data.begin() + std::ptrdiff_t(r) * (nxu - nx),
                  sys.E.data.begin() + std::ptrdiff_t(r + 1) * (nxu - nx), row + nx);
    }
    fI.assign(ldI * std::size_t(ni), 0.0);
    double* pi = fI.data();
    for (int r = 0; r < nx; ++r) {
        const double* cr = sys.C.data.data() + std::size_t(r) * std::size_t(ni);
        for (int k = 0; k < ni; ++k) pi[std::size_t(k) * ldI + std::size_t(r)] = cr[k];
    }
    for (int t = 0; t < nOut; ++t) {
        const double* kr = sys.K.data.data() + std::size_t(computed[std::size_t(t)]) * std::size_t(ni);
        for (int k = 0; k < ni; ++k) pi[std::size_t(k) * ldI + std::size_t(nx + t)] = kr[k];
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
    actPort.assign(ui, 0);
    nAct = 0;
    actKnown = false;
    vpred.assign(ui, 0.0);
    qAct.assign(ui, 0.0);
    isQuiet.assign(ui, 0);
    w.assign(t_.form == Form::Fused ? std::size_t(t_.fld) + std::size_t(t_.fldI) : 0, 0.0);
}

// ---- One sample: the path chosen when the library loads ----

namespace {

const Isa kIsa = isa();

}  // namespace

void Runner::step(const double* in, double* out) {
    switch (kIsa) {
#if defined(__x86_64__)
        case Isa::Avx512: return stepWith<IsaAvx512>(in, out);
        case Isa::Avx2: return stepWith<IsaAvx2>(in, out);
#endif
        default: return stepWith<IsaBaseline>(in, out);
    }
}

double Runner::solveGroup(int g) {
    switch (kIsa) {
#if defined(__x86_64__)
        case Isa::Avx512: return solveGroupWith<IsaAvx512>(g);
        case Isa::Avx2: return solveGroupWith<IsaAvx2>(g);
#endif
        default: return solveGroupWith<IsaBaseline>(g);
    }
}

}  // namespace dk
