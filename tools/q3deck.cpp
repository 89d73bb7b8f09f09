// Writes the amplifier's netlist at a chosen setting as an ngspice deck on
// standard output: an operating point and a small-signal sweep of the input
// from 20 Hz to 20 kHz, the power-amplifier input being output y0.
//
//   q3deck [name=value ...] > amp.cir && ngspice -b amp.cir
//
// Names: the twelve rotations (volume treble middle bass eq1Level eq1Q eq1Freq
// eq1Preset eq2Level eq2Q eq2Freq eq2Preset, 0..1), eq1On and eq2On (0 or 1),
// taper (0 Log15, 1 Log10, 2 Linear), points (per decade, default 20).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "model/spice_export.h"

namespace {

const char* const kNames[q3::Setting::kPositions] = {"volume",   "treble", "middle",  "bass",
                                                     "eq1Level", "eq1Q",   "eq1Freq", "eq1Preset",
                                                     "eq2Level", "eq2Q",   "eq2Freq", "eq2Preset"};

bool number(const char* text, double& out) {
    char* end = nullptr;
    out = std::strtod(text, &end);
    return end != text && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
    q3::Setting s;
    int points = 20;
    for (int k = 1; k < argc; ++k) {
        const char* eq = std::strchr(argv[k], '=');
        double v = 0.0;
        if (!eq || !number(eq + 1, v)) {
            std::fprintf(stderr, "q3deck: expected name=number, got \"%s\"\n", argv[k]);
            return 2;
        }
        const std::string name(argv[k], std::size_t(eq - argv[k]));
        bool known = false;
        for (int i = 0; i < q3::Setting::kPositions; ++i)
            if (name == kNames[i]) {
                s.pos(i) = v;
                known = true;
            }
        if (name == "eq1On") {
            s.eq1On = v != 0.0;
            known = true;
        } else if (name == "eq2On") {
            s.eq2On = v != 0.0;
            known = true;
        } else if (name == "taper") {
            s.taper = int(v);
            known = true;
        } else if (name == "points") {
            if (!(v >= 1.0 && v <= 1000.0)) {
                std::fprintf(stderr, "q3deck: points must be 1 to 1000\n");
                return 2;
            }
            points = int(v);
            known = true;
        }
        if (!known) {
            std::fprintf(stderr, "q3deck: unknown name \"%s\"\n", name.c_str());
            return 2;
        }
    }
    dk::SpiceJob job;
    job.title = "amplifier";
    job.inputs = {dk::SpiceInput{}};
    job.acInput = 0;
    job.op = true;
    job.ac.dec = true;
    job.ac.points = points;
    job.ac.fstart = 20.0;
    job.ac.fstop = 20000.0;
    job.base = "amp";
    std::string error;
    const std::string deck = q3::amplifierDeck(q3::Parts(), s, job, &error);
    if (deck.empty()) {
        std::fprintf(stderr, "q3deck: %s\n", error.c_str());
        return 1;
    }
    std::fputs(deck.c_str(), stdout);
    return 0;
}
