/*
 * Turns a netlist into a deck, runs ngspice on it as a child process and reads the result files
 * back into tables. runSpice drives the sequence: write the deck, run the shell command, judge the
 * exit status and then the log, and only then hand each requested file to parseWrdata. Every
 * failure returns early with the reason in error, and once the temporary directory exists it stays
 * on disk. The lookups and interp work on the parsed tables alone and need no ngspice.
 */
#include "tests/support/ngspice.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace q3test {
namespace {

// The flag tells a missing file from an empty one, since both return an empty string.
std::string readFile(const std::filesystem::path& p, bool& found) {
    std::ifstream f(p, std::ios::binary);
    found = bool(f);
    std::ostringstream s;
    if (found) s << f.rdbuf();
    return s.str();
}

// Single-quoted for the shell.
std::string quoted(const std::string& s) {
    std::string q = "'";
    // A single quote cannot be escaped inside single quotes, so each one closes the string, adds
    // an escaped quote and reopens it: a'b becomes 'a'\''b'.
    for (char ch : s) {
        if (ch == '\'')
            q += "'\\''";
        else
            q += ch;
    }
    return q + "'";
}

// The log's lines that report trouble, joined, at most a few.
std::string troubles(const std::string& log) {
    std::istringstream in(log);
    std::string line, out;
    int n = 0;
    while (std::getline(in, line)) {
        const bool bad = line.find("Error") != std::string::npos || line.find("error:") != std::string::npos ||
                         line.find("singular") != std::string::npos || line.find("too small") != std::string::npos ||
                         line.find("aborted") != std::string::npos;
        // The count advances only on matching lines, so the limit is the first eight troubles, not
        // the first eight lines of the log.
        if (bad && n++ < 8) out += "\n  " + line;
    }
    return out;
}

}  // namespace

bool ngspiceAvailable() {
    // The static initialiser runs the shell lookup once per process; a later change of PATH goes
    // unnoticed.
    static const bool found = std::system("command -v ngspice >/dev/null 2>&1") == 0;
    return found;
}

std::string ngspiceVersion() {
    if (!ngspiceAvailable()) return {};
    FILE* p = popen("ngspice -v 2>&1", "r");
    if (!p) return {};
    std::string out;
    char buf[256];
    // Reads on to the end after the version is found, so the child can finish writing before the
    // pipe closes; the empty check keeps the first match.
    while (std::fgets(buf, sizeof buf, p)) {
        std::string line(buf);
        const auto at = line.find("ngspice-");
        if (out.empty() && at != std::string::npos) {
            out = line.substr(at, line.find_first_of(" \t\r\n", at) - at);
        }
    }
    pclose(p);
    return out;
}

int SpiceTable::find(const std::string& name) const {
    const auto it = std::find(names.begin(), names.end(), name);
    return it == names.end() ? -1 : int(it - names.begin());
}

const std::vector<std::complex<double>>& SpiceTable::out(int k) const {
    // A static empty vector gives the returned reference something lasting to refer to when the
    // column is absent.
    static const std::vector<std::complex<double>> none;
    std::string name = "y";
    name += std::to_string(k);
    const int c = find(name);
    return c < 0 ? none : col[std::size_t(c)];
}

const std::vector<std::complex<double>>& SpiceTable::port(int k) const {
    static const std::vector<std::complex<double>> none;
    std::string name = "p";
    name += std::to_string(k);
    const int c = find(name);
    return c < 0 ? none : col[std::size_t(c)];
}

bool parseWrdata(const std::string& text, bool complex, SpiceTable& table, std::string& error) {
    // Clears results of an earlier parse. After a failure the table may be partly filled, so
    // callers must go by the return value.
    table = SpiceTable{};
    std::istringstream in(text);
    std::string header;
    if (!std::getline(in, header)) {
        error = "empty result file";
        return false;
    }
    std::vector<std::string> heads;
    {
        std::istringstream h(header);
        std::string w;
        while (h >> w) heads.push_back(w);
    }
    if (heads.empty()) {
        error = "result file without a header line";
        return false;
    }
    const std::size_t width = complex ? 2 : 1;
    // One scale name comes first, then one name per real vector or two per complex one. Five
    // complex names make two vectors; four leave half a pair and are refused.
    if ((heads.size() - 1) % width != 0) {
        error = std::string("header has ") + std::to_string(heads.size()) + " names, not scale + pairs";
        return false;
    }
    for (std::size_t k = 1; k < heads.size(); k += width) {
        if (complex && heads[k] != heads[k + 1]) {
            error = "complex column pair named " + heads[k] + " and " + heads[k + 1];
            return false;
        }
        table.names.push_back(heads[k]);
    }
    table.col.resize(table.names.size());
    std::string line;
    // The header counts as row 1 and blank lines are counted too, so the row in an error matches
    // the line in the file.
    int row = 1;
    while (std::getline(in, line)) {
        ++row;
        std::istringstream l(line);
        std::vector<double> vals;
        std::string w;
        while (l >> w) {
            char* end = nullptr;
            const double x = std::strtod(w.c_str(), &end);
            // The whole word has to convert: "1.5x" stops strtod at the x and is refused instead
            // of being read as 1.5.
            if (end == w.c_str() || *end != '\0') {
                error = std::string("row ") + std::to_string(row) + ": not a number: " + w;
                return false;
            }
            vals.push_back(x);
        }
        if (vals.empty()) continue;
        if (vals.size() != heads.size()) {
            error = std::string("row ") + std::to_string(row) + " has " + std::to_string(vals.size()) +
                    " values, the header " + std::to_string(heads.size());
            return false;
        }
        table.scale.push_back(vals[0]);
        // Skips the scale in vals[0]. With complex data, vector 1 takes its real part from vals[3]
        // and its imaginary part from vals[4].
        for (std::size_t k = 0; k < table.names.size(); ++k)
            table.col[k].emplace_back(vals[1 + width * k], complex ? vals[2 + width * k] : 0.0);
    }
    if (table.scale.empty()) {
        error = "result file has no data rows";
        return false;
    }
    return true;
}

// Needs a table with at least one row and a valid vec, because neither is checked here.
double interp(const SpiceTable& table, int vec, double t) {
    const std::vector<double>& x = table.scale;
    const auto& y = table.col[std::size_t(vec)];
    if (t <= x.front()) return y.front().real();
    if (t >= x.back()) return y.back().real();
    // With t strictly inside the ends, the first scale value above t has a predecessor, so both
    // indices are valid. Between times 1 and 3 with values 10 and 20, t = 1.5 gives f = 0.25 and
    // the result 12.5.
    const std::size_t hi = std::size_t(std::upper_bound(x.begin(), x.end(), t) - x.begin());
    const std::size_t lo = hi - 1;
    const double span = x[hi] - x[lo];
    const double f = span > 0.0 ? (t - x[lo]) / span : 0.0;
    return y[lo].real() + f * (y[hi].real() - y[lo].real());
}

SpiceResult runSpice(const dk::Net& net, const dk::SpiceJob& job, int timeoutSeconds) {
    SpiceResult res;
    std::string why;
    res.deck = dk::spiceDeck(net, job, &why);
    if (res.deck.empty()) {
        res.error = "the deck writer refused the netlist: " + why;
        return res;
    }
    if (!ngspiceAvailable()) {
        res.error = "ngspice is not installed";
        return res;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/q3spice-XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs a writable, null-terminated
    // copy.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        res.error = "cannot create a temporary directory under " + templ;
        return res;
    }
    const std::filesystem::path dir(buf.data());
    res.dir = dir.string();
    {
        // The stream lives in its own scope so that it is closed, and the deck flushed, before
        // ngspice opens the file.
        std::ofstream f(dir / "deck.cir", std::ios::binary);
        f << res.deck;
        if (!f) {
            res.error = "cannot write " + (dir / "deck.cir").string();
            return res;
        }
    }
    const std::string cmd = "cd " + quoted(dir.string()) + " && timeout " + std::to_string(timeoutSeconds) +
                            " ngspice -b -n deck.cir > ngspice.log 2>&1";
    const int status = std::system(cmd.c_str());
    bool found = false;
    res.log = readFile(dir / "ngspice.log", found);
    const std::string kept = " (deck and log kept in " + dir.string() + ")";
    const std::string trouble = troubles(res.log);
    if (status == -1 || !WIFEXITED(status)) {
        res.error = "ngspice could not be run" + kept;
        return res;
    }
    // The timeout command exits with 124 when the time runs out; this has to be tested before the
    // general non-zero case, which would hide the cause.
    if (WEXITSTATUS(status) == 124) {
        res.error = std::string("ngspice did not finish within ") + std::to_string(timeoutSeconds) + " s" + kept;
        return res;
    }
    if (WEXITSTATUS(status) != 0) {
        res.error = std::string("ngspice exited with status ") + std::to_string(WEXITSTATUS(status)) + kept + trouble;
        return res;
    }
    // Trouble in the log fails the run even when the exit status is zero.
    if (!trouble.empty()) {
        res.error = "ngspice reported errors" + kept + trouble;
        return res;
    }
    // An analysis that was not asked for counts as loaded and leaves its table empty.
    const auto load = [&](bool wanted, const char* kind, bool complex, SpiceTable& table) {
        if (!wanted) return true;
        const std::string name = job.base + "." + kind;
        bool have = false;
        const std::string text = readFile(dir / name, have);
        if (!have) {
            res.error = "ngspice wrote no " + name + kept;
            return false;
        }
        std::string perr;
        if (!parseWrdata(text, complex, table, perr)) {
            res.error = name + ": " + perr + kept;
            return false;
        }
        return true;
    };
    // With neither outputs nor ports there are no vectors to read, so no result files are
    // demanded.
    const bool vecs = !net.outs.empty() || !net.ports.empty();
    if (!load(vecs && job.op, "op", false, res.op) || !load(vecs && job.ac.points > 0, "ac", true, res.ac) ||
        !load(vecs && job.tran.stop > 0.0, "tran", false, res.tran))
        return res;
    // A transient that ends early can still leave a well-formed file, so the last time is checked
    // too. The relative margin absorbs rounding: for a stop of 0.1 s, 0.0999999999 s is enough.
    if (!res.tran.empty() && res.tran.scale.back() < job.tran.stop * (1.0 - 1e-9)) {
        res.error = std::string("transient stopped at t = ") + std::to_string(res.tran.scale.back()) + " s" + kept;
        return res;
    }
    // With an error code, a failed removal does not throw, and the results still count as good.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    res.dir.clear();
    res.ok = true;
    return res;
}

}  // namespace q3test
