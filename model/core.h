// One runnable instance of the amplifier circuit at one sample rate: values,
// setting, netlist, compiler and runner. init makes it fresh; apply moves it
// to a new setting under a running signal without resetting its state.
//
// Set-up: init and copy construction allocate. Once prepare has run, apply,
// adopt and assignment from a core of the same circuit (same parts and rate)
// allocate nothing. The owner steps runner per sample.
#pragma once

#include "dk/compiler.h"
#include "dk/netlist.h"
#include "dk/runner.h"
#include "model/builder.h"
#include "model/parts.h"

namespace q3 {

// Largest port-voltage change of one Newton step, V: the op-amp outputs swing
// within +-13.5 V, so 8 V lets a step cross most of the range while keeping
// the clamp's exponentials from overshooting wildly.
inline constexpr double kStepLimit = 8.0;

struct Core {
    double rate = 48000.0;  // Hz, the oversampled rate the circuit runs at
    Parts parts;
    Setting setting;        // last applied
    dk::Net net;            // last built
    dk::Runner runner;
    Built built;            // kept: the runner's devices read its parameter blocks
    dk::Compiler compiler;  // never copied: a copy starts with an empty cache
    dk::Sys spare;          // never copied: the storage the next compilation fills

    Core() = default;
    // Deep copy; the runner's devices are re-aimed at the copy's own blocks,
    // so the copy outlives its source.
    Core(const Core& o);
    // Same member copies, but the target keeps its own compiler and cache.
    Core& operator=(const Core& o);
    Core(Core&& o) noexcept;
    Core& operator=(Core&& o) noexcept;
    ~Core() = default;

    // Stores rate and p, starts from a fresh runner, applies s.
    void init(double sampleRate, const Parts& p, const Setting& s);
    // Rebuilds the netlist for s and recompiles it; signal state survives
    // because the topology, hence the state count, never changes.
    void apply(const Setting& s);
    // Fills the compiler's cache and sizes every work store for this circuit,
    // so that what follows on the audio thread (apply, adopt, assignment from
    // a core of the same circuit) allocates nothing. Set-up: allocates. The
    // signal state is kept; the predictor restarts as after apply.
    void prepare();
    // Takes o's setting and compiled system as apply(o.setting) would build
    // them, keeping this core's signal state: a twin of o (same parts, rate
    // and circuit) follows o's setting without compiling. No allocation.
    void adopt(const Core& o);

private:
    // Every device of the runner reads its parameters from this core's built.
    void aim() { built.aimDevs(runner.devs); }
};

}  // namespace q3
