// Netlist -> discrete state-space system (nodal DK method, trapezoidal
// companions), with rank-one recompilation when only resistors changed.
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

struct Compiler {
    Net net;       // netlist of the last full compilation (resistors kept current)
    Mat zi;        // inverse nodal matrix of net behind a zero row and column for ground (see compileTail)
    double fs = 0.0;
    bool valid = false;
    int nupd = 0;      // incremental compilations since the last full one
    int maxUpd = 16;   // the next one after this many is full
    int maxChg = 12;   // at most this many changed resistors per incremental one

    // Work storage, kept so that a warm compiler allocates nothing.
    BranchList pairs;
    TailWork tail;
    std::vector<double> u, w;
    Mat yn;
    Mat work;  // of the inversions: the nodal matrix and each inductance group's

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
    // written into the list; such values are never applied as a rank-one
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
};

}  // namespace dk
