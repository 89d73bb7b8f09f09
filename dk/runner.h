// Runs a compiled system one sample at a time: predicted port voltages,
// grouped Newton solve with joint and damped rescue stages, trapezoidal
// state update.
//
// A runner holds three kinds of data:
// - its Tables, derived once per compiled system (the system itself, the
//   device groups, the chosen form of the operators and their matrices):
//   built by one function, Tables::build, and copied as a unit;
// - the signal state carried from sample to sample (x, v, i, vprev, q, jr,
//   the integrator state in devs, and which residuals are known);
// - scratch arrays, written before they are read within a sample.
//
// Set-up: set, adoptSystem (allocate until the runner has held a system of
// the same circuit). Per-sample: step, solveGroup (no allocation, no locks).
#pragma once

#include <cstdint>
#include <vector>

#include "dk/isa.h"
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

    // How a sample applies the linear operators. One enum rather than a flag
    // per operator: the forms exclude one another (the fused panel replaces
    // [D|E], [A|B|C] and [G|H|K] together; a blank runner applies nothing),
    // and within the separate form whether an operator is split is no
    // separate choice but its Csr's dense flag, so no flag can disagree with
    // the matrices that were built.
    enum class Form : unsigned char {
        // The system has no matrices (a failed compilation): step writes
        // zero outputs and keeps x, v and i for the next good system.
        Blank,
        // [D|E], [A|B|C] and [G|H|K] all dense: one column-major panel holds
        // the [x; u] columns of [D|E], [A|B] and the rows of [G|H] that must
        // be computed, so a single pass at the start of a sample gives p and
        // the [x; u] parts of the branch voltages and outputs (x and u do not
        // change during the solve). After the solve, each port that carries
        // current adds its column of [C; K] once. An output across a port's
        // two nodes (Sys::outPort) is that port's p + F i, which the solve
        // already holds in q.
        Fused,
        // Each operator on its own: [D|E] by its Csr; [A|B|C] and [G|H|K]
        // split when their Csr is dense (splitAbc, splitGhk), sparse otherwise.
        Separate,
    };

    // What is derived once per compiled system. Copy-assignment from tables
    // of the same shape allocates nothing.
    struct Tables {
        static constexpr int kUnread = -(1 << 30);

        Sys sys;
        // Identifies the compiled system: build gives every system a new
        // number, copies carry it along. Equal serials, equal matrices.
        std::uint64_t serial = 0;
        Form form = Form::Blank;

        // Device groups: model groups 0 .. ngrp-1, and the global group ngrp
        // holding every device. Per group its devices, their ports in device
        // order, and one block per device.
        int ngrp = 0;
        std::vector<std::vector<int>> grpDevs;
        std::vector<std::vector<int>> grpPorts;
        std::vector<std::vector<Blk>> grpBlks;
        // Flat forms of the group tables for the per-sample code: group g owns
        // gPort[gOff[g] .. gOff[g+1]), gDev[gDevOff[g] .. gDevOff[g+1]) and the
        // n x n block of F on its ports at gF[gFOff[g]].
        std::vector<int> gOff, gPort, gDevOff, gDev, gFOff;
        std::vector<double> gF;
        std::vector<char> gOnePort;  // every device of the group has one port
        std::vector<int> integs;     // the devices with an integrator, in the global group's order
        // Whether the settling check is made: some device has a quiet band, and
        // every device is a one-port on a port of its own.
        bool settles = false;
        // For the check's per-port passes: the device on each port (-1: none)
        // and its quiet band (0: none, never quiet).
        std::vector<int> portDev;
        std::vector<double> portQuiet;

        // Split forms of the nearly full operators. The [x; u] columns stay
        // dense rows; each port's column is stored contiguously and added
        // only while that port carries current, so the op-amp clamps that
        // idle inside their rails (most of them, most of the time) cost
        // nothing and the matrices read per sample fit the first-level cache.
        int nxu = 0;                 // nx + nu
        std::vector<double> abcXu;   // nx x nxu: [A | B], when splitAbc
        std::vector<double> abcI;    // ni x nx: row k is column k of C, when splitAbc
        std::vector<double> ghkXu;   // no x nxu: [G | H], when splitGhk
        std::vector<double> ghkI;    // ni x no: row k is column k of K, when splitGhk

        // The fused panel (Form::Fused).
        int fld = 0;                 // panel stride: ni + nx + computed outputs, rounded up
        int fldI = 0;                // port-column stride: nx + computed outputs, rounded up
        PanelStore fXu;              // fld x nxu, column-major
        PanelStore fI;               // ni columns of fldI rows: [C; K computed]
        std::vector<double> deRows;  // ni x nxu, row-major: [D | E], each port's own row
        std::vector<int> outSrc;     // per output: row among the computed ones, or -1 - port, or kUnread

        bool blank() const { return form == Form::Blank; }
        bool splitAbc() const { return form == Form::Separate && sys.abc.dense; }
        bool splitGhk() const { return form == Form::Separate && sys.ghk.dense; }
        // q = p + sum of i(k) * row k of Ft, rather than the Csr of F.
        bool splitF() const { return form != Form::Blank && sys.ff.dense; }

        // Derives every table from sys (allocates until the tables have held
        // a system of the same circuit). A system without matrices (a failed
        // compilation) gives the blank form. A device whose ports lie outside
        // the system's ports, or with np outside 1..4, is left out of every
        // group; so is every device when fn is null. A negative devGroup
        // entry counts as group 0. outputsRead is the owner's promise that
        // outputs from this index on are never read (-1: all read).
        void build(const std::vector<Dev>& devs, const std::vector<int>& devGroup, DevFn fn, int outputsRead,
                   bool allowDense);

    private:
        void chooseForm(bool allowDense);
        void buildGroups(const std::vector<Dev>& devs, const std::vector<int>& devGroup, DevFn fn);
        void fillGroupF();
        bool sameLayout(const std::vector<Dev>& devs, const std::vector<int>& devGroup, DevFn fn);
        // What the group tables were built for: the system's port count and whether it is blank,
        // then per device its port, port count, integrator flag, quiet band and group; and the law.
        std::vector<double> layout, layoutNow;
        DevFn layoutFn = nullptr;
        void buildSplit();
        void buildFused(int outputsRead);
        std::vector<int> computed;  // scratch of buildFused: the outputs computed from the panel
    };

    // What the solve did, counted for measurement only (the solve never reads them): samples,
    // and per group (the global group in the last bin) the solves and their Newton iterations.
    struct Counts {
        static constexpr int kBins = 8;
        long steps = 0;
        long solves[kBins] = {};
        long iterations[kBins] = {};
        long rescues = 0;  // samples that needed the damped rescue
        long settled = 0;           // samples the settling check accepted
        long settleIterations = 0;  // its Newton iterations on the conducting ports
    };

    // The owner's description of the circuit, read by set.
    std::vector<Dev> devs;  // also holds each integrator's state
    DevFn fn = nullptr;
    std::vector<int> devGroup;
    int outputsRead = -1;  // outputs from this index on are never read (-1: all read)
    bool allowDense = true;
    // The solve's limits.
    int maxIter = 12;
    int globalTries = 4;
    int sweeps = 6;
    double tol = 1e-5;      // V
    double stepLim = 30.0;  // V

    // Signal state.
    std::vector<double> x;      // nx states: reactive branch history currents
    std::vector<double> v;      // ni port voltages
    std::vector<double> i;      // ni port currents at v
    std::vector<double> vprev;  // ni voltages of the previous accepted sample
    std::vector<double> q;      // ni: p + F i
    std::vector<double> jr;     // 16*ni device Jacobian rows, row of port k at 16k
    Counts counts;

    const Tables& tables() const { return t_; }
    const Sys& sys() const { return t_.sys; }
    // True while a sample goes through the damped rescue.
    bool rescuing() const { return rescue_; }

    // Takes over a compiled system (allocates) and builds the tables for it
    // from devs, devGroup, fn, outputsRead and allowDense (see Tables::build).
    // Signal state of a matching size is kept, otherwise zeroed; the
    // predictor restarts from the current voltages.
    void set(const Sys& s);
    // The same without copying: the runner takes s's storage and s receives
    // the previous system, whose storage a compiler can fill next. No
    // allocation once the runner has held a system of the same circuit.
    void set(Sys&& s);
    // Takes over o's tables (and the outputsRead they were built under) and
    // keeps this runner's signal state, with the same effect on that state
    // as set. No allocation once this runner has held a system of the same
    // shape as o's (a twin of the same circuit at another setting).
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
    static constexpr std::uint64_t kNever = ~std::uint64_t(0);

    // One group's slice of the flat tables.
    struct Group {
        const int* port;  // its n ports
        int n;
        const int* dev;  // its nd devices
        int nd;
        const double* F;  // n x n block of F on its ports
        bool onePort;
    };
    template <class I>
    Group group(int g) const;

    Tables t_;

    // Which residuals are known. What a group's residual reads (q, and its
    // ports' voltages) changes only when a current changes, q is formed anew,
    // or the global group moves every port; epoch counts those events. A
    // group whose residual was found below the tolerance at the epoch still
    // current (gChecked) has that residual still (gLastR): a later sweep
    // skips it, with no change of result.
    std::uint64_t epoch = 0;
    std::vector<std::uint64_t> gChecked;
    std::vector<double> gLastR;
    bool rescue_ = false;

    // Scratch. The group arrays am, dx, r and vold are indexed in the group's
    // port order (entry h belongs to the group's port h); the others by port.
    std::vector<double> p;     // ni: D x + E u
    std::vector<double> vb;    // nx branch voltages of the accepted solution (the fused form keeps them in w)
    std::vector<double> am;    // ni*ni group Newton matrix, n x n row-major
    std::vector<double> dx;    // ni Newton right-hand side / step
    std::vector<double> r;     // ni residual v - q
    std::vector<double> iold;  // ni currents before a re-evaluation
    std::vector<double> vold;  // ni voltages before a damped step
    std::vector<double> jg;    // ni: the group's one-port slopes
    std::vector<double> z;     // [x; u; i]
    std::vector<double> fi;    // ni: F i
    std::vector<int> live;     // ni: ports whose current is not zero
    // The settling check's classification, carried from sample to sample:
    // ports found quiet at the last accepted solution (isQuiet) and the
    // conducting devices and their ports (act, actPort, nAct). Made anew at
    // the prediction when not known (after set, a fallback, or a conducting
    // port that came to rest within its band).
    std::vector<int> act;      // ni: devices
    std::vector<int> actPort;  // ni: their ports
    int nAct = 0;
    bool actKnown = false;
    std::vector<double> vpred; // ni: the predicted voltages, restored when the check gives up
    std::vector<double> qAct;  // ni: the check's q on its conducting ports
    std::vector<std::int64_t> isQuiet; // ni: 1 where the check found the port within its quiet band
    PanelStore w;              // fld + fldI: the panel's result, then updated in place

    // Per-sample, once per instruction set (dk/runner_step.h); step and
    // solveGroup call the one chosen when the library loads.
    template <class I>
    void stepWith(const double* in, double* out);
    template <class I>
    double solveGroupWith(int g);
    // Set-up.
    void takeSystem();
    void fitState();
    // Per-sample.
    template <class I>
    double solveCurrent(int g);
    template <class I>
    void panelPass(bool keepP);
    template <class I>
    double activeP(int k) const;
    template <class I>
    void load(const double* in);
    template <class I>
    void predict();
    template <class I>
    bool settleQuiet();
    template <class I>
    bool sweep(double& worst);
    template <class I>
    void settle();
    template <class I>
    void integrate();
    template <class I>
    void finish(double* out);
    template <class I>
    const double* finishFused(double* out);
    template <class I>
    const double* finishSeparate(double* out);
    template <class I>
    void advanceStates(const double* vbs);
    template <class I>
    void evalDev(int d);
    template <class I>
    void evalAll();
    template <class I>
    void evalGroup(int g);
    template <class I>
    double residual(int g);
    template <class I>
    bool newtonStep(int g);
    template <class I>
    void linearPorts();
    template <class I>
    void applySplit(const std::vector<double>& xu, const std::vector<double>& pc, int rows, int nlive,
                    double* out) const;
};

}  // namespace dk
