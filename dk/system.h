// The compiled discrete-time system of the DK method and its sparse operators.
//
//   v = D x + E u + F i   (nonlinear port voltages)
//   w = A x + B u + C i   (reactive branch voltages)
//   y = G x + H u + K i   (outputs)
//
// Set-up: Sys::finish, Csr::fin. Per-sample: Csr::apply (no allocation).
#pragma once

#include <vector>

#include "dk/dense.h"

namespace dk {

// out[r] = row r of the rows x ncol row-major matrix m times in, summed in
// the same order as a dense Csr::apply. Per-sample: no allocation.
void denseRows(const double* m, int rows, int ncol, const double* in, double* out);

struct Sys {
    // Row operator: compressed sparse rows, or a dense copy when nearly full.
    struct Csr {
        std::vector<int> rp;     // rows + 1 offsets into ci/cv
        std::vector<int> ci;     // column of each stored entry, ascending in a row
        std::vector<double> cv;  // value of each stored entry
        int ncol = 0;
        bool dense = false;
        std::vector<double> dv;  // rows x ncol row-major when dense, else empty

        int rowCount() const { return rp.empty() ? 0 : int(rp.size()) - 1; }
        // Records ncols; dense when allowed, ncols >= 8, rows > 0 and >= 60 % filled.
        void fin(int ncols, bool allowDense);
        // The test fin applies, for rows x ncols with the given stored entries.
        static bool denseFor(int rows, int ncols, long long entries, bool allowDense) {
            return allowDense && ncols > 7 && rows > 0 && 10 * entries >= 6LL * rows * ncols;
        }
        // Per-sample: no allocation, no locks, no exceptions, no virtual calls.
        // out[r] = sum over row r of value * in[column]; in has ncol values.
        // Dense rows are summed in one fixed order on every processor: four
        // partial sums (column j feeds partial j % 4 up to the last multiple
        // of four), combined as (p0 + p2) + (p1 + p3), plus the remaining
        // columns' sum.
        void apply(const double* in, double* out) const;
    };

    int nn = 0;  // non-ground nodes
    int nx = 0;  // states: capacitors, then coupled-inductor windings
    int ni = 0;  // nonlinear ports
    int nu = 0;  // inputs
    int no = 0;  // outputs
    int nc = 0;  // capacitors (states 0 .. nc-1)
    double T = 0.0;  // sample period, s

    Mat A, B, C, D, E, F, G, H, K;

    std::vector<double> gc;  // capacitor companion conductances 2C/T, S
    std::vector<Mat> gl;     // per inductor group: (T/2) L^-1, S
    std::vector<int> lo;     // per inductor group: first winding's state index
    Mat Ft;                  // transpose of F
    // Per output: the port across the same two nodes, whose voltage the
    // output is (its rows of G, H, K are that port's rows of D, E, F), or -1.
    // Empty when unknown (a system not made by the compiler).
    std::vector<int> outPort;

    Csr de;   // [D | E] on [x; u]
    Csr ff;   // F on i
    Csr abc;  // [A | B | C] on [x; u; i]
    Csr ghk;  // [G | H | K] on [x; u; i]

    // Set by finishPortsOnly: de, abc and ghk are not built (empty); their
    // entry counts are in the three counts below. finish builds them.
    bool portsOnly = false;
    long long deEntries = 0, abcEntries = 0, ghkEntries = 0;

    // Builds Ft and the four operators (sparse) from the nine matrices. Each
    // operator's storage is reserved for a full matrix, so that refilling it
    // for other values of the same circuit never allocates.
    void finish();
    // Ft and ff only, and the entry counts of the other three operators: for
    // a runner that reads the nine matrices directly when all three are dense
    // (and calls finish otherwise).
    void finishPortsOnly();
    // Empties the matrices, Ft, outPort and the operators (a compilation that
    // failed after the head), keeping their storage.
    void clearBody();
};

}  // namespace dk
