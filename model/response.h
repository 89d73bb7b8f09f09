// The amplifier's small-signal frequency response, as the editor plots it: the circuit
// linearised around its idle operating point (silence at the input), times the power-amplifier
// network, 120 points from 20 Hz to 20 kHz in dB re 1 kHz. Also the mapping from the plug-in's
// parameter values to a control setting, which the response and the audio share.
//
// Set-up only: applying a setting rebuilds and recompiles the circuit.
#pragma once

#include <complex>
#include <vector>

#include "model/core.h"
#include "model/parts.h"

namespace q3 {

inline constexpr int kResponsePoints = 120;
inline constexpr double kResponseRefHz = 1000.0;  // both curves read 0 dB here

// Grid point k of the response: 20 x 1000^(k / 119) Hz.
double responseHz(int k);

// The control setting the plug-in's parameter values ask for (ids 0 to 13 and 18; knobs as
// positions 0..1, bipolar knobs centred, foot switches above 0.5, taper rounded).
Setting settingFromParams(const double value[20]);

// The comparison setting: every knob at mid position, both EQs on, the given taper.
Setting neutralSetting(int taper);

// The power-amplifier network in closed form (s = j 2 pi f):
//   P(s) = m s (C1 (l R2 + R1) s + l) / (R2 C1 s^2 + (R2 C1 e + 1) s + e),
//   l = 1 + R1/R3, m = K / (R1/R2 + l), e = R1 / (R3 R4 C2).
std::complex<double> powerAmpResponse(const Parts& p, double f);

// One curve of setting s on core (which keeps s applied): 120 values in dB re 1 kHz, never below
// -240 dB.
void responseCurve(Core& core, const Setting& s, std::vector<double>& out);

}  // namespace q3
