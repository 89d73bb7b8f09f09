// The amplifier's netlist builder: one q3::Parts and one q3::Setting become
// the complete preamplifier and tone circuit as a dk::Net plus its device list.
// Knob positions are baked into resistor values, so the topology never
// depends on the setting and every rebuild passes the compiler's topology test.
//
// Set-up only: allocates.
#pragma once

#include <vector>

#include "dk/netlist.h"
#include "model/parts.h"

namespace q3 {

// Device kinds understood by devFn.
inline constexpr int kRailClamp = 0;  // op-amp output clamp, par = railPar
inline constexpr int kDiodePair = 1;  // antiparallel diode pair, par = diodePar (any kind but 0)

// Outputs of the netlist: 0 the power-amplifier input "G", 1 to 17 the op-amp
// outputs of the drive read-outs, 18 a probe of the output network.
inline constexpr int kOutputs = 19;

// Circuit stages; the runner solves each as one device group and the chain's
// peak read-outs follow them.
inline constexpr int kStages = 4;  // 0 input, 1 volume and tone, 2 EQ 1, 3 EQ 2

struct Built {
    dk::Net net;
    std::vector<dk::Dev> devs;  // in creation order
    std::vector<int> stageOf;   // stage of every device, by position
    double railPar[1] = {0.0};  // op-amp rail, V
    double diodePar[3] = {0.0, 0.0, 0.0};  // Is (A), nVt (V), 1/nVt (1/V)

    // Points par of every device at this record's own block for its kind.
    // Needed after any copy or move: the copied pointers still aim at the source.
    void aim() { aimDevs(devs); }
    void aimDevs(std::vector<dk::Dev>& list) const;
};

// Appends the whole amplifier circuit to b, which must be empty (a default
// Built). Throws only what allocation throws.
void buildInto(Built& b, const Parts& p, const Setting& s);

// Rewrites the element values of b, made by buildInto, for parts p and
// setting s: the topology never depends on either, so every element is where
// it was and only values change (knob positions, switch contacts, tapers,
// component values). No allocation. False when b is not such a netlist (its
// values are then partly written and b must be built anew).
bool refreshInto(Built& b, const Parts& p, const Setting& s);

}  // namespace q3
