// SPICE deck writer: a netlist plus one current law per nonlinear port becomes
// a deck that ngspice runs in batch mode (`ngspice -b deck.cir`), with the
// analysis lines and a control block that writes the results as plain columns.
//
// Set-up only: allocates; not for the audio thread.
//
// The deck, card by card (k is the element's index in its netlist list):
//   node k of the netlist        SPICE node "k" (ground "0"); names in comments
//   rs[k]                        Rk a b value
//   cs[k]                        Ck a b value
//   ls[g], winding j             Lg_j a b L(j,j); Kg_j_m Lg_j Lg_m M/sqrt(Lj*Lm)
//                                for every pair j < m with M = L(j,m) != 0
//   srcs[k]                      Vk sk 0 <input wave>; RSk sk node r
//                                (sk: the source's inner node)
//   vcs[k]                       Gk a b c d g   (g*(v(c)-v(d)) out of a into b)
//   iss[k]                       Ik a b <input wave scaled by g> (AC magnitude g)
//   ports[k] with a law          Bk a b I = <law with {v} -> (v(a)-v(b))>
//   node k without conductance   RFk k 0 1e12   (the compiler's 1e-12 S floor of
//                                an empty nodal diagonal, so both see one circuit)
//   outs[k]                      vector yk = v(a) - v(b), written to the data files
//   ports[k]                     vector pk = v(a) - v(b), written to the data files
// Every number is written with %.17g, so the deck carries the netlist exactly.
//
// Result files (in ngspice's working directory), one per requested analysis:
//   <base>.op    one row:  <scale> y0 y1 ... p0 p1 ...
//   <base>.ac    per frequency: frequency, then re im of y0, y1, ..., p0, ...
//   <base>.tran  per time point: time y0 y1 ... p0 p1 ...
// Each file starts with a header line of vector names (a complex vector's name
// appears twice) and holds numbers with 17 significant digits.
#pragma once

#include <string>
#include <vector>

#include "dk/netlist.h"

namespace dk {

// Drive of one input channel u[in]: volts for the voltage sources of srcs,
// multiplied by g for the current sources of iss.
struct SpiceInput {
    double dc = 0.0;     // level at the operating point; also the sine's offset
    double amp = 0.0;    // transient sine amplitude (0: the level stays dc)
    double freq = 0.0;   // sine frequency, Hz
    double delay = 0.0;  // sine start, s (dc before it)
    double phase = 0.0;  // sine phase at its start, degrees
    // Piecewise-linear transient waveform t0, u0, t1, u1, ... (times strictly
    // increasing); replaces the sine when not empty.
    std::vector<double> pwl;
};

// .ac sweep; off while points is 0.
struct SpiceAc {
    bool dec = true;     // true: points per decade (.ac dec); false: linear (.ac lin) total points
    int points = 0;
    double fstart = 0.0;  // Hz
    double fstop = 0.0;   // Hz
};

// .tran step stop start maxStep; off while stop is 0.
struct SpiceTran {
    double step = 0.0;     // printing increment, s
    double stop = 0.0;     // s
    double start = 0.0;    // results before this time are not kept, s
    double maxStep = 0.0;  // largest internal time step, s (0: ngspice's choice)
};

struct SpiceJob {
    std::string title = "dk netlist";
    // One entry per port of net.ports: the device current flowing a -> device -> b,
    // as a B-card expression. "{v}" stands for this port's voltage v(a) - v(b),
    // "{vN}" for the voltage of port N. An empty entry leaves the port open.
    // Missing trailing entries count as empty.
    std::vector<std::string> laws;
    // Per input channel; channels beyond the list are held at 0.
    std::vector<SpiceInput> inputs;
    int acInput = 0;  // channel with AC magnitude 1 (all others 0); -1: none
    bool op = false;  // .op
    SpiceAc ac;
    SpiceTran tran;
    // Written as one ".options" line, e.g. {"reltol=1e-7", "abstol=1e-15"}.
    std::vector<std::string> options;
    std::string base = "dk";  // result file names: <base>.op, <base>.ac, <base>.tran
};

// The deck text. On a netlist or job that no SPICE deck can express (a
// non-finite element value, a node or port index out of range, an inductance
// matrix that is not k x k or has a self-inductance <= 0 or a coupling above
// 1, a law naming an unknown port, more laws than ports, a line break in a
// law or option, a bad sweep or time span) it returns an empty string and, when error is given, stores a
// one-line reason there.
std::string spiceDeck(const Net& net, const SpiceJob& job, std::string* error = nullptr);

}  // namespace dk
