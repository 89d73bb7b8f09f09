#include "dk/netlist.h"

namespace dk {

Net& Net::operator=(const Net& o) {
    if (this == &o) return *this;
    if (names != o.names) names = o.names;
    nodes = o.nodes;
    rs = o.rs;
    cs = o.cs;
    ls = o.ls;
    srcs = o.srcs;
    ports = o.ports;
    outs = o.outs;
    vcs = o.vcs;
    iss = o.iss;
    return *this;
}

int Net::n(const std::string& name) {
    if (name == "0") return 0;
    auto [it, fresh] = names.try_emplace(name, nodes + 1);
    if (fresh) ++nodes;
    return it->second;
}

void Net::r(const std::string& a, const std::string& b, double ohms) {
    const int na = n(a);
    const int nb = n(b);
    // A short is kept at 1 mOhm so the nodal matrix stays finite; NaN passes
    // through so the compiler can refuse it.
    rs.push_back({na, nb, resistance(ohms)});
}

void Net::c(const std::string& a, const std::string& b, double farads) {
    const int na = n(a);
    const int nb = n(b);
    cs.push_back({na, nb, farads});
}

}  // namespace dk
