#include "model/core.h"

#include <algorithm>
#include <utility>

#include "model/devices.h"

namespace q3 {

Core::Core(const Core& o)
    : rate(o.rate), parts(o.parts), setting(o.setting), net(o.net), runner(o.runner), built(o.built) {
    aim();
}

Core& Core::operator=(const Core& o) {
    if (this == &o) return *this;
    rate = o.rate;
    parts = o.parts;
    setting = o.setting;
    net = o.net;
    runner = o.runner;
    built = o.built;
    aim();
    return *this;
}

// A move keeps the blocks' addresses only for the device list that moved with
// them; re-aiming makes it independent of how the containers moved.
Core::Core(Core&& o) noexcept
    : rate(o.rate),
      parts(o.parts),
      setting(o.setting),
      net(std::move(o.net)),
      runner(std::move(o.runner)),
      built(std::move(o.built)),
      compiler(std::move(o.compiler)) {
    aim();
}

Core& Core::operator=(Core&& o) noexcept {
    if (this == &o) return *this;
    rate = o.rate;
    parts = o.parts;
    setting = o.setting;
    net = std::move(o.net);
    runner = std::move(o.runner);
    built = std::move(o.built);
    compiler = std::move(o.compiler);
    aim();
    return *this;
}

void Core::init(double sampleRate, const Parts& p, const Setting& s) {
    rate = sampleRate;
    parts = p;
    runner = dk::Runner();
    built = Built();  // built anew for these parts
    apply(s);
}

void Core::apply(const Setting& s) {
    setting = s;
    if (!refreshInto(built, parts, setting)) {
        built = Built();
        buildInto(built, parts, setting);
        net = built.net;
        runner.devs = built.devs;
        runner.devGroup = built.stageOf;
        runner.fn = devFn;
        runner.outputsRead = kOutputs - 1;  // the output network's probe is for analysis, not the chain
    } else {
        // Same elements, new values: the last built netlist takes them in place.
        for (std::size_t k = 0; k < net.rs.size(); ++k) net.rs[k].v = built.net.rs[k].v;
        for (std::size_t k = 0; k < net.cs.size(); ++k) net.cs[k].v = built.net.cs[k].v;
        for (std::size_t k = 0; k < net.vcs.size(); ++k) net.vcs[k].g = built.net.vcs[k].g;
        for (std::size_t k = 0; k < net.srcs.size(); ++k) net.srcs[k].r = built.net.srcs[k].r;
    }
    compiler.compileInto(net, rate, spare, false);  // the runner builds the operators it needs
    runner.set(std::move(spare));  // spare receives the previous system's storage
    runner.stepLim = kStepLimit;
    aim();
}

void Core::prepare() {
    // Twice: the runner's system and the spare then both come from a compilation, whose operators
    // keep storage for a full matrix.
    apply(setting);
    apply(setting);
}

void Core::adopt(const Core& o) {
    if (&o == this) return;
    setting = o.setting;
    // Only resistor values depend on the setting.
    const std::size_t n = std::min(net.rs.size(), o.net.rs.size());
    for (std::size_t k = 0; k < n; ++k) net.rs[k].v = o.net.rs[k].v;
    runner.adoptSystem(o.runner);
}

}  // namespace q3
