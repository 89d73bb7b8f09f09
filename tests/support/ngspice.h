// Runs decks of dk::spiceDeck through Debian's ngspice in batch mode and reads
// back the columns the deck's control block writes.
//
// Test support only: spawns a process, allocates, touches the file system.
#pragma once

#include <complex>
#include <string>
#include <vector>

#include "dk/netlist.h"
#include "dk/spice.h"

namespace q3test {

// True when an ngspice executable is on the PATH (looked up once).
bool ngspiceAvailable();
// What a cross-check says when it skips for want of ngspice.
inline constexpr const char* kNoNgspice = "ngspice is not installed: the cross-checks need it (apt install ngspice)";
// The version `ngspice -v` names, e.g. "ngspice-39"; empty when ngspice is absent.
std::string ngspiceVersion();

// One analysis' results: the scale (frequency or time; for .op the first
// vector of the plot, of no meaning) and one column per written vector.
struct SpiceTable {
    std::vector<std::string> names;                     // y0, y1, ..., p0, ...
    std::vector<double> scale;                          // one per row
    std::vector<std::vector<std::complex<double>>> col;  // [vector][row]; imag 0 unless AC

    bool empty() const { return scale.empty(); }
    // Index of a vector by name, -1 when absent.
    int find(const std::string& name) const;
    // Column of output k (yk) or port k (pk); an empty vector when absent.
    const std::vector<std::complex<double>>& out(int k) const;
    const std::vector<std::complex<double>>& port(int k) const;
};

struct SpiceResult {
    bool ok = false;
    std::string error;  // why not ok: writer refusal, ngspice failure, unreadable data (with the log's errors)
    std::string log;    // ngspice's stdout and stderr
    std::string deck;
    std::string dir;    // the kept temporary directory after a failed run, else empty
    SpiceTable op, ac, tran;
};

// Writes the deck of (net, job) into a fresh temporary directory, runs
// `ngspice -b -n` there (batch mode, no user's .spiceinit to change the
// results; at most timeoutSeconds), parses the result files of the
// analyses the job asks for and removes the directory. On failure the
// directory is kept and named in error, so the deck and log can be examined.
SpiceResult runSpice(const dk::Net& net, const dk::SpiceJob& job, int timeoutSeconds = 120);

// Parses the text of a result file written with wr_vecnames and
// wr_singlescale: a header of names, then rows of numbers. complex: the data
// columns come in (re, im) pairs under a repeated name. False with a reason in
// error on a malformed file.
bool parseWrdata(const std::string& text, bool complex, SpiceTable& table, std::string& error);

// Real part of vector `vec` of the table linearly interpolated at scale value t
// (the scale ascending, as a transient's time); clamped to the ends.
double interp(const SpiceTable& table, int vec, double t);

}  // namespace q3test
