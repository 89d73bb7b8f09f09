// Netlist -> discrete state-space system (nodal DK method, trapezoidal
// companions), with a rank-k recompilation when only resistors changed.
//
// Set-up: compile allocates. compileInto allocates nothing once the compiler
// and the target system have held a compilation of the same circuit.
#pragma once

#include <utility>
#include <vector>

#include "dk/dense.h"
#include "dk/netlist.h"
#include "dk/system.h"

namespace dk {

using BranchList = std::vector<std::pair<int, int>>;

// Counts, T, gc, gl, lo; the state branch list and the nodal matrix yn (left
// untouched when yn is null: the incremental path does not need it). work is
// the inversions' storage: no allocation once it has held a (k + 1) x k
// matrix for the largest group of k windings.
// Returns false when an inductance matrix is singular or is not k x k for its
// k windings (its group then has no companion; gl holds an empty matrix for it
// and nothing of it is stamped).
bool compileHead(const Net& net, double sampleRate, Sys& sys, BranchList& pairs, Mat* yn, Mat& work);
// The nine matrices from zi, the inverse nodal matrix behind a zero row and
// column for ground ((n + 1) x (n + 1), entry (a, b) for nodes a and b),
// then Sys::finish.
// Work storage of compileTail: the port and output pairs.
struct TailWork {
    BranchList pp, oo;
};
// Without operators, Sys::finishPortsOnly instead of Sys::finish.
void compileTail(const Net& net, Sys& sys, const BranchList& pairs, const Mat& zi, TailWork& work,
                 bool operators = true);
// The part of compileTail after the nine matrices: outPort from work's pairs, then Sys::finish
// (or Sys::finishPortsOnly without operators).
void finishTail(Sys& sys, const TailWork& work, bool operators);

// The cache: the inverse nodal matrix and the nine matrices of the last full
// compilation (the base). A later netlist that differs from the base only in
// at most maxChg resistor values is compiled incrementally: its nine matrices
// are the base's plus one rank-k (Woodbury) correction for the k resistors
// that differ from the base, formed at the pairs the matrices read. Each
// incremental result is computed from the base afresh, so rounding does not
// build up over a run of them.
struct Compiler {
    Net net;       // netlist of the last compilation (resistors kept current)
    Mat zi;        // inverse nodal matrix of the base behind a zero row and column for ground (see compileTail)
    double fs = 0.0;
    bool valid = false;
    int nupd = 0;       // incremental compilations since the last full one
    int maxUpd = 1024;  // the next one after this many is full
    int maxChg = 12;    // at most this many resistors differing from the base per incremental one
    // The incremental path's error is about eps times this bound on its
    // amplification, ||M^-1|| (1 + ||D K||) for the k x k matrix M = I + D K
    // (D the conductance changes, K the base's impedances between the changed
    // resistors' nodes); a larger one compiles in full.
    double maxGain = 1e9;
    double gain = 0.0;  // the last incremental compilation's amplification bound (0 after a full one)

    // Work storage, kept so that a warm compiler allocates nothing.
    BranchList pairs;
    TailWork tail;
    Mat yn;
    Mat work;  // of the inversions: the nodal matrix, each inductance group's and M's
    std::vector<double> baseR;     // resistor values of the base
    Sys base;                      // the base's nine matrices (nothing else of it is kept)
    BranchList rowP, colP;         // the matrices' row pairs (states, ports, outputs) and column pairs (states, ports)
    std::vector<int> chg;          // resistors that differ from the base
    std::vector<double> delta;     // their conductance changes
    Mat lq, kk, minv, dq, wq;      // rows x k, k x k, k x k, k x columns, k x columns of the correction

    Compiler() = default;
    // The cache is never copied: a copy starts empty, an assigned one keeps its own.
    Compiler(const Compiler&) : Compiler() {}
    Compiler& operator=(const Compiler&) { return *this; }

    // The system of net at sampleRate. When no system can be formed it returns
    // one with only the head filled (counts, T, gc, gl, lo; matrices and
    // operators empty) and leaves the cache invalid; the runner runs such a
    // system silent. That happens for a singular nodal matrix (a floating
    // group of nodes), a nodal matrix or inverse that is not finite (a NaN
    // resistor value, an infinite conductance such as a zero resistance
    // written into the list; such values are never applied as an incremental
    // update), a singular inductance group
    // (compileHead reports it) and a sample rate that is not a positive finite
    // number. An empty netlist compiles to an empty system.
    Sys compile(const Net& net, double sampleRate);
    // The same result written into sys, whose storage is reused: no
    // allocation once this compiler has compiled this circuit's topology and
    // sys has held a system of it (a failed compilation leaves sys with only
    // the head, as compile does). Without operators the system is finished
    // with Sys::finishPortsOnly, for a runner (which builds the rest itself
    // when it needs them).
    void compileInto(const Net& net, double sampleRate, Sys& sys, bool operators = true);
    // True when the two netlists differ at most in resistor values.
    static bool sameTopo(const Net& cached, const Net& net);

private:
    // The incremental path for nl, of the base's topology, into sys; false
    // (sys and the cache then untouched but for work storage) when nl must
    // be compiled in full.
    bool update(const Net& nl, Sys& sys, bool operators);
    // Keeps the full compilation just made in sys as the base.
    void keepBase(const Sys& sys);
};

}  // namespace dk
