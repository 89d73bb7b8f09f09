// Component values and control settings of the amplifier, and the two laws
// that turn control positions into circuit values: the A-pot taper and the
// EQ frequency dial.
//
// Set-up only: plain records and pure functions, no state.
#pragma once

namespace q3 {

// Law of the "A" pots (volume and the two Q pots). Any other value reads as Log15.
enum PotTaper : int {
    Log15 = 0,   // logarithmic, 15 % of the track at mid rotation
    Log10 = 1,   // logarithmic, 10 % at mid rotation
    Linear = 2,  // linear
};

// Component values of the simulated circuit in SI units (ohm, farad, volt,
// ampere, siemens; opGain and paGain are plain gains, loadPos a rotation).
// 106 doubles, in this order; the element each value becomes is named by its
// two nodes (· is the EQ's "1"/"2" or the tone section's "m"/"b").
struct Parts {
    double srcR = 1e3;          //  0 input source series resistance at "in"
    double inpR1 = 560.0;       //  1 "in"-"i1"
    double inpC1 = 47e-12;      //  2 "i1"-"0"
    double inpR2 = 560.0;       //  3 "i1"-"i2"
    double inpC2 = 10e-6;       //  4 coupling "i2"-"N"
    double inpRb = 1e6;         //  5 bias "N"-"0"
    double st1Cd = 47e-12;      //  6 across the first op-amp's inputs "N"-"n1"
    double st1Rf = 10e3;        //  7 feedback "a1"-"n1"
    double st1Rg = 1e3;         //  8 gain "n1"-"n1g"
    double st1Cg = 10e-6;       //  9 gain leg "n1g"-"0"
    double volCin = 10e-6;      // 10 "a1"-"vt"
    double volPot = 25e3;       // 11 volume track "vt"-"vw"-"0"
    double volCout = 10e-6;     // 12 "vw"-"vc"
    double st2Rin = 560.0;      // 13 "vc"-"P2"
    double st2Rb = 100e3;       // 14 "P2"-"0"
    double st2Cs = 220e-12;     // 15 "P2"-"0"
    double st2Cd = 100e-12;     // 16 across the second op-amp's inputs "P2"-"n2"
    double st2Rf = 1e3;         // 17 feedback "a2"-"n2"
    double st2Rg = 1e3;         // 18 "n2"-"n2g"
    double st2Cg = 10e-6;       // 19 "n2g"-"0"
    double toneRin = 3.3e3;     // 20 "a2"-"A"
    double toneRf = 3.3e3;      // 21 feedback "aT"-"Bn"
    double toneCd = 47e-12;     // 22 across the tone op-amp's inputs "Bn"-"A"
    double tonePot = 20e3;      // 23 treble, middle and bass tracks "Bn"-wiper-"A"
    double trebR = 1e3;         // 24 "tw"-"tc"
    double trebC = 220e-9;      // 25 "tc"-"0"
    double midCs = 470e-9;      // 26 middle series "wm"-"gm"
    double bassCs = 2.2e-6;     // 27 bass series "wb"-"gb"
    double midCg = 15e-9;       // 28 middle gyrator "gm"-"bm"
    double bassCg = 33e-9;      // 29 bass gyrator "gb"-"bb"
    double gyrRb = 56e3;        // 30 base bias "b·"-"0"
    double gyrRs = 560.0;       // 31 base stopper "b·"-"bb·"
    double gyrRe = 680.0;       // 32 emitter to section node "e·"-"g·"
    double gyrRel = 3.3e3;      // 33 emitter load "e·"-"0"
    double gyrGm = 0.168;       // 34 gyrator transistor transconductance
    double gyrRpi = 1.8e3;      // 35 base-emitter resistance "bb·"-"e·"
    double eq1Rin = 10e3;       // 36 EQ 1 input "aT"-"M1"
    double eqRmx = 10e3;        // 37 "M·"-"X·"
    double eqRxs = 10e3;        // 38 "X·"-"S·"
    double eq1Rys = 10e3;       // 39 EQ 1 return "Y1"-"S1"
    double eq2Rys = 4.7e3;      // 40 EQ 2 return "Y2"-"S2"
    double eqLevelPot = 20e3;   // 41 level track "S·"-"lw·"-"M·"
    double eqRyn = 1e3;         // 42 "yn·"-"0"
    double eqCyn = 220e-12;     // 43 "yn·"-"Y·"
    double svfRin = 10e3;       // 44 filter input "X·"-"sn·"
    double svfRh = 10e3;        // 45 summing feedback "H·"-"sn·"
    double svfCh = 100e-12;     // 46 "H·"-"sn·"
    double svfRl = 10e3;        // 47 low-pass return "LP·"-"sn·"
    double svfRmin = 1e3;       // 48 fixed part of each integrator resistor
    double svfFreqPot = 50e3;   // 49 largest variable part of each integrator resistor
    double svfC = 68e-9;        // 50 each integrator capacitor
    double qPot = 25e3;         // 51 Q pot "BP·"-"qn·" (A pot)
    double qRg = 4.7e3;         // 52 "qn·"-"0"
    double qRs = 560.0;         // 53 "qn·"-"qp·"
    double qRkg = 2.7e3;        // 54 "kn·"-"0"
    double qRkf = 5.6e3;        // 55 feedback "K·"-"kn·"
    double bandR2 = 1e3;        // 56 "ld·"-"K·"
    double bandC2 = 22e-6;      // 57 "ls·"-"ld·"
    double bandRg = 10e3;       // 58 "ls·"-"0"
    double bandC1 = 22e-6;      // 59 "lc·"-"ls·"
    double bandR1 = 1e3;        // 60 "lw·"-"lc·"
    double swClosed = 1.0;      // 61 closed foot-switch contact (an open one is kSwitchOpen)
    double preRin = 3.3e3;      // 62 "Y·"-"pp·"
    double preCin = 220e-12;    // 63 "pp·"-"0"
    double preCd = 47e-12;      // 64 across the preset op-amp's inputs "Nn·"-"pp·"
    double preRf = 3.3e3;       // 65 feedback "Z·"-"Nn·"
    double prePot = 20e3;       // 66 preset track "Nn·"-"pw·"-"pp·"
    double preR = 1.5e3;        // 67 "pw·"-"pc·"
    double preC = 4.7e-6;       // 68 "pc·"-"pq·"
    double preRg = 100e3;       // 69 "pq·"-"0"
    double eq2Rin = 10e3;       // 70 EQ 2 input "Z1"-"M2"
    double outCin = 10e-6;      // 71 "Z2"-"PO"
    double outR1 = 560.0;       // 72 "PO"-"PR"
    double outRb = 100e3;       // 73 "PR"-"0"
    double outC1 = 220e-12;     // 74 "PR"-"0"
    double outR2 = 560.0;       // 75 "PR"-"PI"
    double outC2 = 220e-12;     // 76 "PI"-"0"
    double loadPot = 25e3;      // 77 first load branch pot "PI"-"bw"-"0"
    double loadPos = 0.5;       // 78 fixed rotation of loadPot, always under Log15
    double loadR = 560.0;       // 79 "bw"-"bc"
    double loadC = 10e-6;       // 80 "bc"-"bi"
    double loadRb = 100e3;      // 81 "bi"-"0"
    double loadCb = 47e-12;     // 82 "bi"-"0"
    double load2C = 10e-6;      // 83 second load branch "PI"-"hc"
    double load2R = 560.0;      // 84 "hc"-"hi"
    double load2Rb = 100e3;     // 85 "hi"-"0"
    double load2Cb = 47e-12;    // 86 "hi"-"0"
    double mainR = 560.0;       // 87 main branch "PI"-"mc"
    double mainC = 10e-6;       // 88 "mc"-"G"
    double mainRb = 100e3;      // 89 "G"-"0", the power-amplifier input node
    double mainCb = 47e-12;     // 90 "G"-"0"
    double opGain = 10000.0;    // 91 open-loop gain of every op-amp
    double opRout = 100.0;      // 92 output resistance of every op-amp
    double opRail = 13.5;       // 93 output swing limit of every op-amp; full scale of the drive read-outs
    double dioIs = 2.5e-9;      // 94 saturation current of each input diode
    double dioNvt = 0.045;      // 95 emission coefficient times thermal voltage of those diodes
    double paR1 = 330e3;        // 96 power amplifier network
    double paR2 = 1e3;          // 97
    double paC1 = 10e-6;        // 98
    double paR3 = 220e3;        // 99
    double paR4 = 15e3;         // 100
    double paC2 = 10e-6;        // 101
    double paGain = 115.0;      // 102 power amplifier high-frequency gain
    double paKnee = 37.0;       // 103 output voltage where the soft clipping starts
    double paLimit = 44.0;      // 104 asymptotic output voltage of the soft clipping
    double paLoad = 8.0;        // 105 load resistance: watts = V_peak^2 / (2 paLoad)

    bool operator==(const Parts&) const = default;
};

// Control positions. The twelve rotations (0..1) come first and contiguous:
// the glide walks them as an array. The two foot switches and the taper form
// the switch group that follows. The default is the flat setting: every
// rotation at 0.5, both EQs engaged, taper Log15.
struct Setting {
    double volume = 0.5;     // volume pot (A pot, law from taper)
    double treble = 0.5;     // linear
    double middle = 0.5;     // linear
    double bass = 0.5;       // linear
    double eq1Level = 0.5;   // boost/cut, linear
    double eq1Q = 0.5;       // A pot; 0 broad, 1 narrow
    double eq1Freq = 0.5;    // dial, see dialFreq
    double eq1Preset = 0.5;  // preset level, linear
    double eq2Level = 0.5;
    double eq2Q = 0.5;
    double eq2Freq = 0.5;
    double eq2Preset = 0.5;
    bool eq1On = true;       // EQ 1 foot switch engaged
    bool eq2On = true;       // EQ 2 foot switch engaged
    int taper = Log15;       // PotTaper of the A pots

    static constexpr int kPositions = 12;
    // Rotation i in field order (0 volume ... 11 eq2Preset).
    double& pos(int i) { return this->*kPos[i]; }
    double pos(int i) const { return this->*kPos[i]; }
    // True when the two switch groups are equal.
    bool sameSwitches(const Setting& o) const {
        return eq1On == o.eq1On && eq2On == o.eq2On && taper == o.taper;
    }
    // Every field equal (a NaN position is equal to nothing).
    bool operator==(const Setting&) const = default;

    static constexpr double Setting::*kPos[kPositions] = {
        &Setting::volume,   &Setting::treble, &Setting::middle, &Setting::bass,
        &Setting::eq1Level, &Setting::eq1Q,   &Setting::eq1Freq, &Setting::eq1Preset,
        &Setting::eq2Level, &Setting::eq2Q,   &Setting::eq2Freq, &Setting::eq2Preset,
    };
};

// Resistance of an open foot-switch contact, ohms.
inline constexpr double kSwitchOpen = 1e9;

// Pot floor: no side of a pot is ever below this many ohms.
inline constexpr double kPotFloor = 1.0;

// Fraction of the track between the pot's low end and its wiper at rotation x:
// 0 for x <= 0 or not a number, 1 for x >= 1, x under Linear, else
// (B^x - 1)/(B - 1) with B = ((1 - m)/m)^2 for the mid-rotation fraction m.
double potLaw(double x, int taper);

// Rotation clamped to 0..1, a non-number counting as 0.
double clampPos(double x);

// Centre frequency in hertz marked on the EQ dial at rotation x: geometric
// interpolation between (0, 50), (0.29, 100), (0.5, 250), (0.71, 500), (1, 2500).
double dialFreq(double x);

// Resistance of each of the two integrator resistors of an EQ filter tuned to
// f hertz: svfRmin + min(svfFreqPot, max(0, 1/(2 pi f svfC) - svfRmin)).
double integratorR(const Parts& p, double f);

}  // namespace q3
