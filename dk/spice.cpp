/*
 * Turns a netlist and a job description into the text of an ngspice deck. spiceDeck() makes one
 * Writer, whose check() must pass before any text is produced, because the later steps index and
 * take square roots without testing again. Title, node names, element cards, analysis lines and
 * control block are then appended in that order to one shared string. Helpers return false after
 * recording a reason, and the first reason recorded is the one the caller sees. A failure at
 * either stage drops the partial text and yields an empty string.
 */
#include "dk/spice.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace dk {
namespace {

// Full precision: 17 significant digits give back the same double.
std::string num(double x) {
    // The longest result is 24 characters (sign, 17 digits, point, exponent such as e-308), so 40
    // bytes hold it with its terminator.
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", x);
    return buf;
}

std::string node(int k) { return std::to_string(k); }

// Joins the pieces into one string.
template <class... T>
std::string cat(const T&... parts) {
    // The fold starts at s and runs left to right: ((s += p1) += p2) and so on. Numbers must be
    // turned into strings by the caller, since a bare int would be appended as a single character
    // code.
    std::string s;
    (s += ... += parts);
    return s;
}

// v(a) - v(b) as a SPICE expression; ground has no vector of its own.
std::string vdiff(int a, int b) {
    if (a == 0 && b == 0) return "0*v(1)";  // a node exists: checked before
    if (b == 0) return "v(" + node(a) + ")";
    // The parentheses matter because the result is pasted into law text: with a = 0 and b = 3,
    // "{v}^2" must become "(-v(3))^2", not "-v(3)^2".
    if (a == 0) return "(-v(" + node(b) + "))";
    return "(v(" + node(a) + ")-v(" + node(b) + "))";
}

// Comment text: one line, printable characters only.
std::string clean(const std::string& s) {
    std::string out;
    for (unsigned char ch : s) out += (ch >= 0x20 && ch < 0x7f) ? char(ch) : '?';
    return out;
}

// Holds references only, so the netlist and job must outlive it. out grows line by line, and err
// stays empty until the first failure.
struct Writer {
    const Net& net;
    const SpiceJob& job;
    std::string out;
    std::string err;

    // Returns false so that a check can end with "return fail(...)". A later reason does not
    // overwrite an earlier one.
    bool fail(const std::string& why) {
        if (err.empty()) err = why;
        return false;
    }
    void line(const std::string& s) {
        out += s;
        out += '\n';
    }
    // The upper bound is inclusive because 0 is ground and the circuit's own nodes are numbered 1
    // to net.nodes.
    bool nodeOk(int k, const char* what, std::size_t idx) {
        if (k >= 0 && k <= net.nodes) return true;
        return fail(std::string(what) + " " + std::to_string(idx) + ": node " + std::to_string(k) +
                    " outside 0.." + std::to_string(net.nodes));
    }
    bool finite(double x, const char* what, std::size_t idx) {
        if (std::isfinite(x)) return true;
        return fail(std::string(what) + " " + std::to_string(idx) + ": value " + num(x) + " is not finite");
    }

    // Independent source value: DC, optional AC magnitude, transient wave;
    // every level scaled by g (1 for voltage sources).
    bool wave(int in, double g, std::string& card, const char* what, std::size_t idx) {
        // Input indices are tested here and not in check(), so this failure can come when part of
        // the deck is already written. An index past the end of job.inputs is accepted and keeps
        // the default drive of zero.
        if (in < 0) return fail(std::string(what) + " " + std::to_string(idx) + ": negative input index");
        SpiceInput u;
        if (std::size_t(in) < job.inputs.size()) u = job.inputs[std::size_t(in)];
        card += " DC " + num(g * u.dc);
        // An acInput of -1 matches nothing, as in is not negative here. The magnitude is g even
        // for a channel with no entry in job.inputs.
        if (in == job.acInput) card += " AC " + num(g);
        if (!u.pwl.empty()) {
            card += " PWL(";
            // Reads two values per step; check() has already refused lists of odd length. Only the
            // levels are scaled by g, not the times.
            for (std::size_t k = 0; k < u.pwl.size(); k += 2) {
                if (k) card += ' ';
                card += num(u.pwl[k]) + ' ' + num(g * u.pwl[k + 1]);
            }
            card += ')';
        } else if (u.amp != 0.0) {
            // The fixed 0 between delay and phase is the damping factor of SIN. With g = 0.5, dc =
            // 1, amp = 2, freq = 1000 and no delay or phase, this appends " SIN(0.5 1 1000 0 0
            // 0)".
            card += " SIN(" + num(g * u.dc) + ' ' + num(g * u.amp) + ' ' + num(u.freq) + ' ' + num(u.delay) +
                    " 0 " + num(u.phase) + ')';
        }
        return true;
    }

    // Law text with {v} and {vN} replaced by port voltages.
    bool law(std::size_t port, const std::string& text, std::string& expr) {
        // Scans once from left to right and does not rescan inserted text. With port 0 across (3,
        // 0) and port 1 across (2, 5), the law "1e-3*{v}+{v1}" of port 0 becomes
        // "1e-3*v(3)+(v(2)-v(5))".
        const Net::Port& p = net.ports[port];
        for (std::size_t k = 0; k < text.size();) {
            // A line break would end the B card early and let the rest of the law be read as a
            // card of its own.
            if (text[k] == '\n' || text[k] == '\r')
                return fail(std::string("law of port ") + std::to_string(port) + ": line break in the expression");
            if (text.compare(k, 2, "{v") == 0) {
                std::size_t e = k + 2;
                while (e < text.size() && std::isdigit(static_cast<unsigned char>(text[e]))) ++e;
                // Without a closing brace right after the digits, as in "{vx}", this is no
                // placeholder and the text is copied as it stands.
                if (e < text.size() && text[e] == '}') {
                    if (e == k + 2) {
                        expr += vdiff(p.a, p.b);
                    } else {
                        const std::string digits = text.substr(k + 2, e - k - 2);
                        // More than nine digits is mapped straight to an out-of-range index, so
                        // std::stoul never sees a number it could overflow on and throw.
                        const std::size_t q = digits.size() > 9 ? net.ports.size() : std::stoul(digits);
                        if (q >= net.ports.size())
                            return fail(std::string("law of port ") + std::to_string(port) + ": unknown port {v" +
                                        digits + "}");
                        expr += vdiff(net.ports[q].a, net.ports[q].b);
                    }
                    // Continue behind the closing brace; the character copy below must not see the
                    // placeholder.
                    k = e + 1;
                    continue;
                }
            }
            expr += text[k++];
        }
        return true;
    }

    // Tests ranges, shapes and finiteness before any text is written, and stops at the first
    // problem. Its order counts in places: shapes are tested before elements are read, and
    // diagonals before the square roots that use them.
    bool check() {
        const auto two = [&](const std::vector<Net::R2>& list, const char* what) {
            for (std::size_t k = 0; k < list.size(); ++k)
                if (!nodeOk(list[k].a, what, k) || !nodeOk(list[k].b, what, k) || !finite(list[k].v, what, k))
                    return false;
            return true;
        };
        // vdiff() falls back on v(1) when both ends are ground, so at least one node besides
        // ground has to exist.
        if (net.nodes < 1) return fail("the netlist has no nodes");
        if (!two(net.rs, "resistor") || !two(net.cs, "capacitor")) return false;
        for (std::size_t k = 0; k < net.srcs.size(); ++k)
            if (!nodeOk(net.srcs[k].node, "source", k) || !finite(net.srcs[k].r, "source", k)) return false;
        for (std::size_t k = 0; k < net.vcs.size(); ++k) {
            const Net::VC& s = net.vcs[k];
            if (!nodeOk(s.a, "controlled source", k) || !nodeOk(s.b, "controlled source", k) ||
                !nodeOk(s.c, "controlled source", k) || !nodeOk(s.d, "controlled source", k) ||
                !finite(s.g, "controlled source", k))
                return false;
        }
        for (std::size_t k = 0; k < net.iss.size(); ++k)
            if (!nodeOk(net.iss[k].a, "current source", k) || !nodeOk(net.iss[k].b, "current source", k) ||
                !finite(net.iss[k].g, "current source", k))
                return false;
        for (std::size_t k = 0; k < net.ports.size(); ++k)
            if (!nodeOk(net.ports[k].a, "port", k) || !nodeOk(net.ports[k].b, "port", k)) return false;
        for (std::size_t k = 0; k < net.outs.size(); ++k)
            if (!nodeOk(net.outs[k].a, "output", k) || !nodeOk(net.outs[k].b, "output", k)) return false;
        for (std::size_t g = 0; g < net.ls.size(); ++g) {
            const Net::Ind& ind = net.ls[g];
            const std::size_t n = ind.w.size();
            const std::string name = std::string("inductor group ") + std::to_string(g);
            // The shape comes first because the loops below index L by winding number.
            if (ind.L.rows != int(n) || ind.L.cols != int(n) || ind.L.data.size() != n * n)
                return fail(name + ": inductance matrix is not " + std::to_string(n) + " x " + std::to_string(n));
            for (std::size_t j = 0; j < n; ++j) {
                if (!nodeOk(ind.w[j].first, name.c_str(), j) || !nodeOk(ind.w[j].second, name.c_str(), j)) return false;
                for (std::size_t m = 0; m < n; ++m)
                    if (!std::isfinite(ind.L(int(j), int(m)))) return fail(name + ": inductance is not finite");
                // Positive diagonals keep the square root in the coupling test, and the division
                // by it in cards(), well defined.
                if (!(ind.L(int(j), int(j)) > 0.0)) return fail(name + ": self-inductance <= 0");
            }
            for (std::size_t j = 0; j < n; ++j)
                for (std::size_t m = j + 1; m < n; ++m) {
                    // This pass runs after all diagonals of the group have been tested. With
                    // self-inductances 4 and 9 the limit is sqrt(36) = 6, so a mutual inductance
                    // of -6 passes and 6.1 is refused.
                    const double mj = ind.L(int(j), int(m));
                    // The comparison is exact because cards() writes only the pairs j < m; a
                    // differing lower triangle would be lost without notice.
                    if (mj != ind.L(int(m), int(j))) return fail(name + ": inductance matrix is not symmetric");
                    if (std::fabs(mj) > std::sqrt(ind.L(int(j), int(j)) * ind.L(int(m), int(m))))
                        return fail(name + ": coupling above 1");
                }
        }
        if (job.laws.size() > net.ports.size()) return fail("more laws than ports");
        if (job.acInput < -1) return fail("AC input below -1");
        for (std::size_t k = 0; k < job.inputs.size(); ++k) {
            const SpiceInput& u = job.inputs[k];
            const std::string name = std::string("input ") + std::to_string(k);
            if (!std::isfinite(u.dc) || !std::isfinite(u.amp) || !std::isfinite(u.freq) ||
                !std::isfinite(u.delay) || !std::isfinite(u.phase))
                return fail(name + ": waveform value is not finite");
            if (u.pwl.size() % 2 != 0) return fail(name + ": PWL list needs time-value pairs");
            for (std::size_t j = 0; j < u.pwl.size(); ++j)
                if (!std::isfinite(u.pwl[j])) return fail(name + ": PWL value is not finite");
            // Even positions are times. The first may be 0, and each later one must exceed its
            // predecessor, so 0, 1e-3, 1e-3 is refused for the repeated time.
            for (std::size_t j = 0; j < u.pwl.size(); j += 2)
                if (u.pwl[j] < 0.0 || (j >= 2 && !(u.pwl[j] > u.pwl[j - 2])))
                    return fail(name + ": PWL times must be >= 0 and strictly increasing");
        }
        const SpiceAc& ac = job.ac;
        if (ac.points < 0) return fail("AC sweep: negative point count");
        // The limits are tested only when the sweep is on. A decade sweep cannot begin at 0 Hz
        // because its points are spaced by a constant ratio; a linear one can.
        if (ac.points > 0 && !(std::isfinite(ac.fstart) && std::isfinite(ac.fstop) &&
                               (ac.dec ? ac.fstart > 0.0 : ac.fstart >= 0.0) && ac.fstop >= ac.fstart))
            return fail("AC sweep: need 0 < fstart <= fstop (0 <= fstart for a linear sweep)");
        const SpiceTran& tr = job.tran;
        if (!std::isfinite(tr.stop) || tr.stop < 0.0) return fail("transient: stop time is not >= 0");
        // With stop at 0 the other fields are ignored. A maxStep of 0 is accepted because
        // analyses() then leaves that field off the card.
        if (tr.stop > 0.0 && !(std::isfinite(tr.step) && tr.step > 0.0 && std::isfinite(tr.start) &&
                               tr.start >= 0.0 && tr.start < tr.stop && std::isfinite(tr.maxStep) &&
                               tr.maxStep >= 0.0))
            return fail("transient: need step > 0, 0 <= start < stop, maxStep >= 0");
        for (const std::string& o : job.options)
            if (o.find_first_of("\r\n") != std::string::npos) return fail("option with a line break");
        if (job.base.empty()) return fail("empty result file base name");
        // The base name goes unquoted into the wrdata command, where a space would make the
        // remainder read as a vector name and a slash would point to another directory.
        for (unsigned char ch : job.base)
            if (!(std::isalnum(ch) || ch == '_' || ch == '-' || ch == '.'))
                return fail("result file base name may hold only letters, digits, '_', '-', '.'");
        return true;
    }

    // Nodes whose nodal diagonal the compiler finds exactly zero and floors at
    // 1e-12 S; ngspice gets the same conductance so both see one circuit (and a
    // node that only controls a G card does not leave ngspice's matrix singular).
    std::vector<bool> floating() const {
        // Indexed by node number, so slot 0 stands for ground; stamp() leaves it alone and the
        // result loop starts at 1.
        std::vector<double> diag(std::size_t(net.nodes) + 1, 0.0);
        const auto stamp = [&](int a, int b, double y) {
            if (a) diag[std::size_t(a)] += y;
            if (b) diag[std::size_t(b)] += y;
        };
        for (const Net::R2& r : net.rs) stamp(r.a, r.b, 1.0 / r.v);
        // The voltage source fixes the inner node, so seen from the outer node r leads to a fixed
        // potential and counts like a resistor to ground.
        for (const Net::Src& s : net.srcs) stamp(s.node, 0, 1.0 / s.r);
        // A controlled source adds g at (a, c) and (b, d) and subtracts it at (a, d) and (b, c);
        // only positions where both indices agree touch the diagonal. With a = c = 2 and b = d = 0
        // it acts as a conductance g from node 2 to ground.
        for (const Net::VC& s : net.vcs) {
            if (s.a && s.a == s.c) diag[std::size_t(s.a)] += s.g;
            if (s.a && s.a == s.d) diag[std::size_t(s.a)] -= s.g;
            if (s.b && s.b == s.c) diag[std::size_t(s.b)] -= s.g;
            if (s.b && s.b == s.d) diag[std::size_t(s.b)] += s.g;
        }
        for (const Net::R2& c : net.cs) stamp(c.a, c.b, 2.0 * c.v);  // 2C/T with T = 1: zero exactly when C is
        for (const Net::Ind& ind : net.ls)
            for (const auto& w : ind.w) stamp(w.first, w.second, 1.0);  // an invertible group conducts
        std::vector<bool> f(diag.size(), false);
        // The test is for exact zero, so cancellation counts as well: 1000 ohm to ground beside a
        // source with a = c, b = d = 0 and g = -0.001 sums to 0 and marks the node.
        for (std::size_t k = 1; k < diag.size(); ++k) f[k] = diag[k] == 0.0;
        return f;
    }

    void names() {
        // Inverts the name table so the list comes out in node order. If several names share a
        // node, the one visited last is shown; ground and numbers out of range are skipped.
        std::vector<const std::string*> byNode(std::size_t(net.nodes) + 1, nullptr);
        for (const auto& [name, k] : net.names)
            if (k >= 1 && k <= net.nodes) byNode[std::size_t(k)] = &name;
        line("* SPICE node k is netlist node k (ground 0); netlist names:");
        for (std::size_t k = 1; k < byNode.size(); ++k)
            if (byNode[k]) line(std::string("*   ") + std::to_string(k) + " \"" + clean(*byNode[k]) + "\"");
    }

    // Writes the elements in a fixed order, named by their list index. It returns false if a
    // source has a negative input index or a law cannot be expanded, leaving partial text in out
    // for spiceDeck() to drop.
    bool cards() {
        if (!net.rs.empty()) line("* resistors");
        for (std::size_t k = 0; k < net.rs.size(); ++k)
            line(cat("R", std::to_string(k), " ", node(net.rs[k].a), " ", node(net.rs[k].b), " ", num(net.rs[k].v)));
        if (!net.cs.empty()) line("* capacitors");
        for (std::size_t k = 0; k < net.cs.size(); ++k)
            line(cat("C", std::to_string(k), " ", node(net.cs[k].a), " ", node(net.cs[k].b), " ", num(net.cs[k].v)));
        for (std::size_t g = 0; g < net.ls.size(); ++g) {
            const Net::Ind& ind = net.ls[g];
            line(cat("* coupled inductor group ", std::to_string(g), " (windings + to -)"));
            const std::string lg = cat("L", std::to_string(g), "_");
            for (std::size_t j = 0; j < ind.w.size(); ++j)
                line(cat(lg, std::to_string(j), " ", node(ind.w[j].first), " ", node(ind.w[j].second), " ",
                         num(ind.L(int(j), int(j)))));
            // k = M / sqrt(Lj Lm); the dots sit at the + ends.
            for (std::size_t j = 0; j < ind.w.size(); ++j)
                for (std::size_t m = j + 1; m < ind.w.size(); ++m) {
                    // Mutual inductance is written as a coupling factor: with self-inductances 4
                    // and 9 and M = 3, k = 3 / sqrt(36) = 0.5. M itself follows in a comment after
                    // the "$".
                    const double mj = ind.L(int(j), int(m));
                    if (mj == 0.0) continue;
                    const double k = mj / std::sqrt(ind.L(int(j), int(j)) * ind.L(int(m), int(m)));
                    line(cat("K", std::to_string(g), "_", std::to_string(j), "_", std::to_string(m), " ", lg,
                             std::to_string(j), " ", lg, std::to_string(m), " ", num(k), " $ M = ", num(mj)));
                }
        }
        if (!net.srcs.empty()) line("* input sources: V from ground to the inner node sk, r from sk to the node");
        for (std::size_t k = 0; k < net.srcs.size(); ++k) {
            const Net::Src& s = net.srcs[k];
            // The letter in front keeps inner nodes apart from netlist nodes, whose names are
            // plain numbers.
            const std::string inner = cat("s", std::to_string(k));
            std::string card = cat("V", std::to_string(k), " ", inner, " 0");
            if (!wave(s.in, 1.0, card, "source", k)) return false;
            line(cat(card, " $ input ", std::to_string(s.in)));
            line(cat("RS", std::to_string(k), " ", inner, " ", node(s.node), " ", num(s.r)));
        }
        if (!net.vcs.empty()) line("* voltage-controlled current sources: g*(v(c)-v(d)) out of a into b");
        for (std::size_t k = 0; k < net.vcs.size(); ++k) {
            const Net::VC& s = net.vcs[k];
            line(cat("G", std::to_string(k), " ", node(s.a), " ", node(s.b), " ", node(s.c), " ", node(s.d), " ",
                     num(s.g)));
        }
        if (!net.iss.empty()) line("* input-driven current sources: g*u out of a into b");
        for (std::size_t k = 0; k < net.iss.size(); ++k) {
            const Net::Isrc& s = net.iss[k];
            std::string card = cat("I", std::to_string(k), " ", node(s.a), " ", node(s.b));
            // The gain is folded into the source's own levels, so the card needs no separate
            // controlling voltage.
            if (!wave(s.in, s.g, card, "current source", k)) return false;
            line(cat(card, " $ input ", std::to_string(s.in), " times ", num(s.g)));
        }
        if (!net.ports.empty()) line("* nonlinear ports: device current a -> device -> b");
        for (std::size_t k = 0; k < net.ports.size(); ++k) {
            const Net::Port& p = net.ports[k];
            // The law list may be shorter than the port list; the ports beyond it are treated like
            // those with an empty law.
            const std::string text = k < job.laws.size() ? job.laws[k] : std::string();
            if (text.empty()) {
                line(cat("* port ", std::to_string(k), " (", node(p.a), ", ", node(p.b), "): open"));
                continue;
            }
            std::string expr;
            if (!law(k, text, expr)) return false;
            line(cat("B", std::to_string(k), " ", node(p.a), " ", node(p.b), " I = ", expr));
        }
        // Ports are left out of the diagonal, so a node touched only by B cards also gets a floor
        // resistor. The heading is written just before the first one, and not at all if none is
        // needed.
        const std::vector<bool> fl = floating();
        bool any = false;
        for (std::size_t k = 1; k < fl.size(); ++k) {
            if (!fl[k]) continue;
            if (!any) line("* nodes without conductance to anything: the engine's 1e-12 S floor");
            any = true;
            line(cat("RF", std::to_string(k), " ", node(int(k)), " 0 1e12"));
        }
        return true;
    }

    // Analyses that are off leave no line. control() tests the same conditions, so a change to one
    // must be made in the other, or a result would be written for an analysis that did not run.
    void analyses() {
        if (!job.options.empty()) {
            std::string o = ".options";
            for (const std::string& s : job.options) o += ' ' + s;
            line(o);
        }
        if (job.op) line(".op");
        if (job.ac.points > 0)
            line(std::string(".ac ") + (job.ac.dec ? "dec " : "lin ") + std::to_string(job.ac.points) + ' ' +
                 num(job.ac.fstart) + ' ' + num(job.ac.fstop));
        if (job.tran.stop > 0.0) {
            // Stop comes before start on the card, unlike the order usual for a time span.
            std::string t = ".tran " + num(job.tran.step) + ' ' + num(job.tran.stop) + ' ' + num(job.tran.start);
            if (job.tran.maxStep > 0.0) t += ' ' + num(job.tran.maxStep);
            line(t);
        }
    }

    // Control block: run the analyses above, then write outputs yk and port
    // voltages pk of each analysis to <base>.<kind>.
    void control() {
        // The settings come before the wrdata commands they shape: a header of vector names, one
        // shared scale column per file instead of one per vector, and 17 digits.
        line(".control");
        line("set wr_vecnames");
        line("set wr_singlescale");
        line("option numdgt=17");
        const bool anyRun = job.op || job.ac.points > 0 || job.tran.stop > 0.0;
        const bool anyVec = !net.outs.empty() || !net.ports.empty();
        if (anyRun) line("run");
        // Vectors made by "let" belong to the current plot, so yk and pk are defined again after
        // each setplot. With one output and one port, a transient run ends in "wrdata dk.tran y0
        // p0" for the base name dk.
        const auto write = [&](const char* plot, const char* kind) {
            line(std::string("setplot ") + plot);
            std::string vecs;
            for (std::size_t k = 0; k < net.outs.size(); ++k) {
                line(std::string("let y") + std::to_string(k) + " = " + vdiff(net.outs[k].a, net.outs[k].b));
                vecs += std::string(" y") + std::to_string(k);
            }
            for (std::size_t k = 0; k < net.ports.size(); ++k) {
                line(std::string("let p") + std::to_string(k) + " = " + vdiff(net.ports[k].a, net.ports[k].b));
                vecs += std::string(" p") + std::to_string(k);
            }
            line("wrdata " + job.base + '.' + kind + vecs);
        };
        if (anyVec) {
            // The single "run" above makes at most one plot of each kind, which is why the plot
            // names carry the number 1.
            if (job.op) write("op1", "op");
            if (job.ac.points > 0) write("ac1", "ac");
            if (job.tran.stop > 0.0) write("tran1", "tran");
        } else if (anyRun) {
            line("* no outputs and no ports: nothing to write");
        }
        line("quit");
        line(".endc");
    }
};

}  // namespace

std::string spiceDeck(const Net& net, const SpiceJob& job, std::string* error) {
    Writer w{net, job, {}, {}};
    const auto failed = [&] {
        if (error) *error = w.err;
        return std::string();
    };
    if (!w.check()) return failed();
    // SPICE takes the first line of a deck as its title whatever it holds, so this must come
    // before all else or a card would be swallowed.
    w.line(clean(job.title.empty() ? std::string("dk netlist") : job.title));
    w.names();
    if (!w.cards()) return failed();
    w.analyses();
    w.control();
    w.line(".end");
    // Clears any message left from an earlier call, so an empty error string means success.
    if (error) error->clear();
    // A member of a local object is not moved implicitly on return; without std::move the whole
    // deck would be copied.
    return std::move(w.out);
}

}  // namespace dk
