// Runs a compiled system one sample at a time: predicted port voltages,
// grouped Newton solve with joint and damped rescue stages, trapezoidal
// state update.
//
// Set-up: set (allocates until it has held a system of the same circuit). Per-sample: step, solveGroup (no allocation, no locks).
#pragma once

#include <cstdint>
#include <vector>

#include "dk/kernels.h"
#include "dk/netlist.h"
#include "dk/system.h"

namespace dk {

// Device law: writes the np port currents i (flowing a -> device -> b) and the
// Jacobian J[r*np + c] = di_r/dv_c for the ports starting at v. Per-sample:
// must not allocate or touch anything but its outputs.
using DevFn = void (*)(const Dev& dev, const double* v, double* i, double* J);

struct Runner {
    struct Blk {
        int port;
        int np;
    };

    Sys sys;
    std::vector<double> x;      // nx states: reactive branch history currents
    std::vector<double> v;      // ni port voltages
    std::vector<double> i;      // ni port currents at v
    std::vector<double> vb;     // nx branch voltages of the accepted solution (the fused form keeps them in w)
    std::vector<double> p;      // ni: D x + E u
    std::vector<double> jr;     // 16*ni device Jacobian rows, row of port k at 16k
    // The group work arrays am, dx, r and vold are indexed in the group's port
    // order (entry h belongs to port grpPorts[g][h]); the others by port.
    std::vector<double> am;     // ni*ni group Newton matrix, n x n row-major
    std::vector<double> dx;     // ni Newton right-hand side / step
    std::vector<double> r;      // ni residual v - q
    std::vector<double> q;      // ni: p + F i
    std::vector<double> iold;   // ni currents before a re-evaluation
    std::vector<double> vprev;  // ni voltages of the previous accepted sample
    std::vector<double> vold;   // ni voltages before a damped step
    bool rescue = false;
    std::vector<Dev> devs;
    DevFn fn = nullptr;
    int maxIter = 12;
    int globalTries = 4;
    int sweeps = 6;
    double tol = 1e-5;      // V
    double stepLim = 30.0;  // V
    bool allowDense = true;
    std::vector<std::vector<int>> grpDevs;
    std::vector<std::vector<int>> grpPorts;
    std::vector<int> devGroup;
    std::vector<double> z;   // [x; u; i]
    std::vector<double> fi;  // ni scratch
    std::vector<std::vector<Blk>> grpBlks;
    std::vector<int> integs;
    // Split forms of the nearly full operators, built by set. The [x; u]
    // columns stay dense rows; each port's column is stored contiguously and
    // added only while that port carries current, so the op-amp clamps that
    // idle inside their rails (most of them, most of the time) cost nothing
    // and the matrices read per sample fit the first-level cache.
    int nxu = 0;                 // nx + nu
    bool splitAbc = false;       // abc is dense: use abcXu/abcI
    bool splitGhk = false;       // ghk is dense: use ghkXu/ghkI
    bool splitF = false;         // ff is dense: q = p + sum of i(k) * row k of Ft
    std::vector<double> abcXu;   // nx x nxu: [A | B]
    std::vector<double> abcI;    // ni x nx: row k is column k of C
    std::vector<double> ghkXu;   // no x nxu: [G | H]
    std::vector<double> ghkI;    // ni x no: row k is column k of K
    std::vector<int> live;       // ni scratch: ports whose current is not zero
    int ngrp = 0;        // model groups; the global group has index ngrp
    bool blank = true;   // the system has no matrices (failed compilation): step outputs zeros
    // Flat forms of the group tables for the per-sample code (built by set):
    // group g owns gPort[gOff[g] .. gOff[g+1]), gDev[gDevOff[g] .. gDevOff[g+1])
    // and the n x n block of F on its ports at gF[gFOff[g]].
    std::vector<int> gOff, gPort, gDevOff, gDev, gFOff;
    std::vector<double> gF;
    std::vector<char> gOnePort;  // every device of the group has one port
    std::vector<double> jg;      // ni scratch: the group's one-port slopes
    // What a group's residual reads (q, and its ports' voltages) changes only
    // when a current changes, q is formed anew, or the global group moves
    // every port; epoch counts those events. A group whose residual was found
    // below the tolerance at the epoch still current (gChecked) has that
    // residual still (gLastR): a later sweep skips it, with no change of
    // result.
    std::uint64_t epoch = 0;
    std::vector<std::uint64_t> gChecked;
    static constexpr std::uint64_t kNever = ~std::uint64_t(0);
    std::vector<double> gLastR;
    // The fused form, used when [D|E], [A|B|C] and [G|H|K] are all dense:
    // one column-major panel holds the [x; u] columns of [D|E], [A|B] and the
    // rows of [G|H] that must be computed, so a single pass at the start of a
    // sample gives p and the [x; u] parts of the branch voltages and outputs
    // (x and u do not change during the solve). After the solve, each port
    // that carries current adds its column of [C; K] once. An output across
    // a port's two nodes (Sys::outPort) is that port's p + F i, which the
    // solve already holds in q.
    int outputsRead = -1;        // owner's promise: outputs from this index on are never read (-1: all read)
    bool fused = false;
    int fld = 0;                 // panel stride: ni + nx + computed outputs, rounded up
    int fldI = 0;                // port-column stride: nx + computed outputs, rounded up
    PanelStore fXu;              // fld x nxu, column-major
    PanelStore fI;               // ni columns of fldI rows: [C; K computed]
    PanelStore w;                // fld + fldI scratch: the panel's result, then updated in place
    std::vector<int> outSrc;     // per output: row among the computed ones, or -1 - port, or kUnread
    std::vector<int> computed;   // scratch of buildFused: the outputs computed from the panel
    static constexpr int kUnread = -(1 << 30);
    // What the solve did, counted for measurement only (the solve never reads them): samples,
    // and per group (the global group in the last bin) the solves and their Newton iterations.
    struct Counts {
        static constexpr int kBins = 8;
        long steps = 0;
        long solves[kBins] = {};
        long iterations[kBins] = {};
        long rescues = 0;  // samples that needed the damped rescue
    };
    Counts counts;
    // Identifies the compiled system: set gives every system a new number,
    // copies and adoptSystem carry it along. Equal serials, equal matrices.
    std::uint64_t serial = 0;

    // Takes over a compiled system (allocates). A system without matrices (a
    // failed compilation) makes the runner blank: step then writes zero
    // outputs and keeps x, v and i for the next good system. A device whose
    // ports lie outside the system's ports, or with np outside 1..4, is left
    // out of every group and never evaluated; so is every device when fn is
    // null. A negative devGroup entry counts as group 0.
    void set(const Sys& s);
    // The same without copying: the runner takes s's storage and s receives
    // the previous system, whose storage a compiler can fill next. No
    // allocation once the runner has held a system of the same circuit.
    void set(Sys&& s);
    // Takes over o's compiled system (matrices, operators, group tables) and
    // keeps this runner's signal state, with the same effect on that state as
    // set: the predictor restarts from the current voltages. No allocation
    // once this runner has held a system of the same shape as o's (a twin of
    // the same circuit at another setting).
    void adoptSystem(const Runner& o);
    // Per-sample: no allocation, no locks, no exceptions, no virtual calls.
    // One sample: in has nu values, out receives no values. A NaN residual
    // counts as divergence, so a NaN never passes for convergence; the sample
    // then goes through the rescue.
    void step(const double* in, double* out);
    // Per-sample: no allocation, no locks, no exceptions, no virtual calls.
    // Newton on group g (0 .. ngrp, ngrp being the global group);
    // returns the residual at entry, or the one that reached 1e30 (or NaN).
    // A group outside that range, or a blank runner, returns 0.
    double solveGroup(int g);

private:
    // solveGroup without forgetting which residuals are known.
    double solveCurrent(int g);
    void predict();
    bool sweep(double& worst);
    void settle(bool done);
    void finish(double* out);
    void takeSystem();
    void evalDev(int d);
    void evalGroup(int g);
    double residual(int g);
    bool newtonStep(int g);
    void buildSplit();
    void buildFused();
    void load(const double* in);
    void applySplit(const std::vector<double>& xu, const std::vector<double>& pc, int rows, int nlive,
                    double* out) const;
    void linearPorts();
};

}  // namespace dk
