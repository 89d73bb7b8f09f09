// Netlist records: named nodes and one list per element kind, plus the
// nonlinear device record that the model keeps beside the netlist.
//
// Set-up only: built by the model, copied by the compiler.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dk/dense.h"

namespace dk {

struct Net {
    // Two-terminal element between nodes a and b: ohms in rs, farads in cs.
    struct R2 {
        int a;
        int b;
        double v;
    };
    // Group of k coupled windings: winding j runs from w[j].first (+) to
    // w[j].second (-); L is the k x k inductance matrix in henries.
    struct Ind {
        std::vector<std::pair<int, int>> w;
        Mat L;
    };
    // Voltage source u[in] in series with r ohms, from ground to node; enters
    // the equations as its Norton equivalent (1/r to ground, u/r into node).
    struct Src {
        int node;
        double r;
        int in;
    };
    // Nonlinear port: voltage v(a) - v(b); device current flows a -> device -> b.
    struct Port {
        int a;
        int b;
    };
    // Output channel: y = v(a) - v(b).
    struct Out {
        int a;
        int b;
    };
    // Voltage-controlled current source: g*(v(c) - v(d)) drawn out of a, into b.
    struct VC {
        int a;
        int b;
        int c;
        int d;
        double g;
    };
    // Input-driven current source: g*u[in] drawn out of a, into b.
    struct Isrc {
        int a;
        int b;
        int in;
        double g;
    };

    Net() = default;
    Net(const Net&) = default;
    Net(Net&&) noexcept = default;
    Net& operator=(Net&&) noexcept = default;
    // Copies o; its names only when they differ from these, so that one
    // build of a circuit copied over another allocates nothing.
    Net& operator=(const Net& o);

    std::map<std::string, int> names;  // ground ("0") excluded
    int nodes = 0;                     // non-ground nodes; highest index in use
    std::vector<R2> rs;
    std::vector<R2> cs;
    std::vector<Ind> ls;
    std::vector<Src> srcs;
    std::vector<Port> ports;
    std::vector<Out> outs;
    std::vector<VC> vcs;
    std::vector<Isrc> iss;

    // Node index of name: "0" is ground; a new name gets nodes + 1.
    int n(const std::string& name);
    // Resistor of max(ohms, 1 mOhm) (a NaN value is stored unchanged).
    void r(const std::string& a, const std::string& b, double ohms);
    // The value r stores for ohms.
    static double resistance(double ohms) { return ohms != ohms ? ohms : (ohms < 0.001 ? 0.001 : ohms); }
    // Capacitor, value stored unchanged.
    void c(const std::string& a, const std::string& b, double farads);
};

// One nonlinear device spanning np consecutive ports starting at port.
// Plain data, copied bytewise; par is owned by the model.
struct Dev {
    int kind;           // interpreted only by the device function
    int port;           // first port index in Net::ports
    int np;             // 1..4 consecutive ports
    const double* par;  // model-owned parameter block; the engine never reads it
    double aux;         // model-owned value
    bool integ;         // integrate the first port voltage (runner-advanced)
    double flux;        // running integral of the first port voltage, V*s
    double vlast;       // first port voltage of the previous accepted sample
    double halfT;       // T/2, written by the runner
    int nplay;          // clamped integrators in use, 0..8
    double play[8];     // clamped integrator states
    double lim[8];      // clamp half-widths of play
    // One-port devices: where |v| < quiet the law gives exactly zero current
    // and zero slope, so the runner writes those without calling it (0: the
    // law is always called).
    double quiet;
};

}  // namespace dk
