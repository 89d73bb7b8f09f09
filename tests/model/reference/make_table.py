#!/usr/bin/env python3
"""Runs amp_hand.cir through ngspice for every setting below and writes the
small-signal response at the power-amplifier input "g" (per volt at the input
source) to amp_response.txt: 40 points per decade from 20 Hz to 20 kHz,
magnitude in dB and phase in degrees.

Usage: python3 make_table.py [ngspice executable]   (standard library only)
"""
import math
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
DECK = os.path.join(HERE, "amp_hand.cir")
TABLE = os.path.join(HERE, "amp_response.txt")

# Positions in the order of the model's control record; switches 1/0; taper 0 log 15 %, 1 log 10 %, 2 linear.
FIELDS = ["volume", "treble", "middle", "bass",
          "eq1Level", "eq1Q", "eq1Freq", "eq1Preset",
          "eq2Level", "eq2Q", "eq2Freq", "eq2Preset",
          "eq1On", "eq2On", "taper"]
DECK_PARAM = {"volume": "vol", "treble": "treb", "middle": "mid", "bass": "bass",
              "eq1Level": "lev1", "eq1Q": "q1", "eq1Freq": "fr1", "eq1Preset": "pre1",
              "eq2Level": "lev2", "eq2Q": "q2", "eq2Freq": "fr2", "eq2Preset": "pre2",
              "eq1On": "on1", "eq2On": "on2", "taper": "taper"}
NEUTRAL = {f: 0.5 for f in FIELDS[:12]}
NEUTRAL.update(eq1On=1, eq2On=1, taper=0)


def setting(**changes):
    s = dict(NEUTRAL)
    s.update(changes)
    return s


# Chosen so that every resistor and capacitor of the circuit moves at least
# one curve: boosts and cuts open up the tone sections and the EQ return
# paths, released foot switches bring in the band coupling network, narrow
# and broad filters at both ends of the dials expose the filter parts, and
# the three tapers put the A pots on different resistances.
SETTINGS = [
    ("neutral", setting()),
    ("all boosts", setting(volume=0.8, treble=1, middle=1, bass=1, eq1Level=1, eq1Preset=1,
                           eq2Level=1, eq2Preset=1)),
    ("all cuts", setting(volume=0.2, treble=0, middle=0, bass=0, eq1Level=0, eq1Preset=0,
                         eq2Level=0, eq2Preset=0)),
    ("narrow EQ 1 high boost, narrow EQ 2 low cut", setting(eq1Level=1, eq1Q=1, eq1Freq=0.9,
                                                            eq2Level=0, eq2Q=1, eq2Freq=0.1)),
    ("broad EQ 1 low cut, broad EQ 2 high boost", setting(eq1Level=0.1, eq1Q=0, eq1Freq=0,
                                                          eq2Level=0.9, eq2Q=0, eq2Freq=1)),
    ("both EQs released", setting(eq1On=0, eq2On=0, eq1Level=0.8, eq2Level=0.3, eq1Preset=0.9,
                                  eq2Preset=0.2, treble=0.7, bass=0.3)),
    ("EQ 1 released, EQ 2 engaged, Log10", setting(eq1On=0, eq1Level=0.2, eq1Q=0.8, eq1Freq=0.3,
                                                   eq2Level=0.8, eq2Q=0.6, eq2Freq=0.7, eq2Preset=0.8,
                                                   volume=0.3, taper=1)),
    ("EQ 1 engaged, EQ 2 released, Linear", setting(eq2On=0, eq1Level=0.75, eq1Q=0.3, eq1Freq=0.6,
                                                    eq1Preset=0.1, eq2Level=0.1, eq2Q=0.9, eq2Freq=0.4,
                                                    volume=1, middle=0.2, bass=0.9, taper=2)),
    # Pots near (not at) their ends, where the short half of each track
    # carries the response and the 1 ohm floor does not yet hide it.
    ("pots near their ends", setting(volume=0.9, treble=0.1, middle=0.9, bass=0.15, eq1Level=0.05,
                                     eq1Q=0.95, eq1Freq=0.85, eq1Preset=0.9, eq2Level=0.9, eq2Q=0.15,
                                     eq2Freq=0.35, eq2Preset=0.1)),
    ("pots near their other ends", setting(volume=0.1, treble=0.9, middle=0.1, bass=0.85, eq1Level=0.95,
                                           eq1Q=0.1, eq1Freq=0.15, eq1Preset=0.1, eq2Level=0.1, eq2Q=0.9,
                                           eq2Freq=0.8, eq2Preset=0.9, eq2On=0, taper=1)),
    # EQ 1 released at full cut and a high dial: its input buffer's top
    # corner and the summer's capacitor decide the top octave.
    ("EQ 1 released at full cut, high dial", setting(volume=0.3, treble=0.1, middle=0.1, eq1On=0, eq1Level=0,
                                                     eq1Q=0.95, eq1Freq=0.9, eq1Preset=0.75, eq2Level=0.9,
                                                     eq2Q=0.2, eq2Freq=0.4, eq2Preset=0.95)),
]

F_START, F_STOP, PER_DECADE = 20.0, 20000.0, 40


def run(ngspice, s, work):
    top = os.path.join(work, "top.cir")
    data = os.path.join(work, "g.txt")
    with open(top, "w") as f:
        f.write("* one setting of the hand-written amplifier deck\n")
        for k in FIELDS:
            f.write(".param %s=%r\n" % (DECK_PARAM[k], float(s[k])))
        f.write(".include %s\n" % DECK)
        f.write("vsrc src 0 dc 0 ac 1\n")
        f.write(".control\nset wr_singlescale\nset wr_vecnames\nset numdgt=16\n")
        f.write("op\nac dec %d %g %g\n" % (PER_DECADE, F_START, F_STOP))
        f.write("wrdata %s v(g)\n.endc\n.end\n" % data)
    r = subprocess.run([ngspice, "-b", "-n", top], cwd=work, capture_output=True, text=True, timeout=120)
    # ngspice -b exits with 1 even after a clean run of a control block, so
    # judge by the data file and the log instead of the exit code.
    if not os.path.exists(data) or "error" in (r.stdout + r.stderr).lower():
        sys.exit("ngspice failed:\n" + r.stdout + r.stderr)
    rows = []
    with open(data) as f:
        next(f)  # vector names
        for line in f:
            v = [float(x) for x in line.split()]
            rows.append((v[0], complex(v[1], v[2])))
    os.remove(data)
    return rows


def main():
    ngspice = sys.argv[1] if len(sys.argv) > 1 else "ngspice"
    version = subprocess.run([ngspice, "-v"], capture_output=True, text=True).stdout
    version = next((l.strip("* \n").split(" ")[0] for l in version.splitlines() if "ngspice-" in l), "ngspice")
    out = ["# Small-signal response V(g)/V(source) of amp_hand.cir, made by make_table.py with",
           "# " + version + " (ngspice -b -n, .op then ac dec %d %g %g)." % (PER_DECADE, F_START, F_STOP),
           "# Per setting: a line 'setting <name>|<field>=<value> ...', then rows 'hz dB degrees'."]
    with tempfile.TemporaryDirectory() as work:
        for name, s in SETTINGS:
            rows = run(ngspice, s, work)
            out.append("setting " + name + "|" + " ".join("%s=%r" % (k, float(s[k])) for k in FIELDS))
            for hz, h in rows:
                out.append("%.10g %.6f %.6f" % (hz, 20.0 * math.log10(abs(h)), math.degrees(math.atan2(h.imag, h.real))))
    with open(TABLE, "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
