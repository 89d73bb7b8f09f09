#include "model/builder.h"

#include <algorithm>
#include <string>

#include "model/devices.h"

namespace q3 {

void Built::aimDevs(std::vector<dk::Dev>& list) const {
    for (dk::Dev& d : list) d.par = d.kind == kRailClamp ? railPar : diodePar;
}

namespace {

// A node name as the helpers take it: a C string, or a prefix and a suffix. The name is only
// spelled out as a string when an element is appended; a refresh, which runs on every glide step,
// reads none of them.
struct Nm {
    const char* s;
    const std::string* suffix = nullptr;
    Nm(const char* c) : s(c) {}
    Nm(const std::string& str) : s(str.c_str()) {}
    Nm(const char* prefix, const std::string& sx) : s(prefix), suffix(&sx) {}
    std::string str() const { return suffix ? s + *suffix : std::string(s); }
};

// The builder's state with the three helpers of the circuit. Every element
// resolves its first node before its second, so node numbers follow the call
// order below exactly.
struct Builder {
    Built& b;
    const Parts& p;
    const Setting& s;
    dk::Net& net;

    // Refresh: the netlist exists; every element is visited in the same order
    // and only its value is written (no node lookups, nothing appended).
    bool refresh = false;
    std::size_t nr = 0, nc = 0, nv = 0;  // elements visited in refresh

    Builder(Built& built, const Parts& parts, const Setting& setting)
        : b(built), p(parts), s(setting), net(built.net) {}

    void r(Nm a, Nm c, double ohms) {
        if (!refresh) return net.r(a.str(), c.str(), ohms);
        if (nr < net.rs.size()) net.rs[nr].v = dk::Net::resistance(ohms);
        ++nr;
    }
    void c(Nm a, Nm d, double farads) {
        if (!refresh) return net.c(a.str(), d.str(), farads);
        if (nc < net.cs.size()) net.cs[nc].v = farads;
        ++nc;
    }
    // A voltage-controlled source of the given transconductance.
    void vc(Nm a, Nm bn, Nm c, Nm d, double g) {
        if (refresh) {
            if (nv < net.vcs.size()) net.vcs[nv].g = g;
            ++nv;
            return;
        }
        net.vcs.push_back({net.n(a.str()), net.n(bn.str()), net.n(c.str()), net.n(d.str()), g});
    }

    // A pot as two resistors: top-wiper (1 - f) R first, then wiper-bottom f R,
    // neither below 1 ohm.
    void pot(Nm top, Nm wiper, Nm bottom, double track, double f) {
        r(top, wiper, std::max(kPotFloor, (1.0 - f) * track));
        r(wiper, bottom, std::max(kPotFloor, f * track));
    }

    // A one-port device on the port just appended.
    void device(int kind, const double* par) {
        dk::Dev d{};
        d.kind = kind;
        d.port = int(net.ports.size()) - 1;
        d.np = 1;
        d.par = par;
        d.aux = 1.0;
        b.devs.push_back(d);
    }

    // Appends the stage number until every device has one.
    void closeStage(int stage) {
        if (!refresh) b.stageOf.resize(b.devs.size(), stage);
    }

    // Op-amp macro model: transconductance opGain/opRout delivering
    // g (v+ - v-) into the output, opRout to ground, and the rail clamp
    // across the output port.
    void opAmp(Nm plus, Nm minus, Nm out) {
        vc("0", out, plus, minus, p.opGain / p.opRout);
        r(out, "0", p.opRout);
        if (refresh) return;
        net.ports.push_back({net.n(out.str()), 0});
        device(kRailClamp, b.railPar);
        b.devs.back().quiet = clampQuiet(p.opRail);  // inside the rails the clamp is exactly off
    }

    // One tone section between the tone op-amp's inputs: a pot whose wiper
    // feeds a series capacitor and a one-transistor gyrator (hybrid-pi).
    void gyrator(const std::string& sx, double x, double seriesC, double gyratorC) {
        const Nm w("w", sx), g("g", sx), bs("b", sx), bb("bb", sx), e("e", sx);
        pot("Bn", w, "A", p.tonePot, clampPos(x));
        c(w, g, seriesC);
        c(g, bs, gyratorC);
        r(bs, "0", p.gyrRb);
        r(bs, bb, p.gyrRs);
        r(bb, e, p.gyrRpi);
        vc("0", e, bb, e, p.gyrGm);
        r(e, "0", p.gyrRel);
        r(e, g, p.gyrRe);
    }

    // One fully parametric EQ: buffer pair with boost/cut pot, state-variable
    // band-pass with Q and frequency, preset-level stage, foot switch.
    void paraEq(const std::string& sx, Nm input, double inR, double returnR, double level,
                double q, double freq, double preset, bool on) {
        auto nm = [&sx](const char* prefix) { return Nm(prefix, sx); };
        const double rf = integratorR(p, dialFreq(freq));
        const double rq = std::max(kPotFloor, potLaw(q, s.taper) * p.qPot);
        r(input, nm("M"), inR);
        r(nm("M"), nm("X"), p.eqRmx);
        opAmp("0", nm("S"), nm("X"));
        r(nm("X"), nm("S"), p.eqRxs);
        r(nm("Y"), nm("S"), returnR);
        opAmp(nm("M"), nm("yn"), nm("Y"));
        r(nm("yn"), "0", p.eqRyn);
        c(nm("yn"), nm("Y"), p.eqCyn);
        pot(nm("S"), nm("lw"), nm("M"), p.eqLevelPot, clampPos(level));
        r(nm("lw"), nm("lc"), p.bandR1);
        c(nm("lc"), nm("ls"), p.bandC1);
        r(nm("ls"), "0", p.bandRg);
        r(nm("ls"), "0", on ? kSwitchOpen : p.swClosed);
        c(nm("ls"), nm("ld"), p.bandC2);
        r(nm("ld"), nm("K"), p.bandR2);
        r(nm("X"), nm("sn"), p.svfRin);
        r(nm("H"), nm("sn"), p.svfRh);
        c(nm("H"), nm("sn"), p.svfCh);
        r(nm("LP"), nm("sn"), p.svfRl);
        opAmp(nm("qp"), nm("sn"), nm("H"));
        r(nm("H"), nm("i1"), rf);
        c(nm("BP"), nm("i1"), p.svfC);
        opAmp("0", nm("i1"), nm("BP"));
        r(nm("BP"), nm("i2"), rf);
        c(nm("LP"), nm("i2"), p.svfC);
        opAmp("0", nm("i2"), nm("LP"));
        r(nm("BP"), nm("qn"), rq);
        r(nm("qn"), "0", p.qRg);
        r(nm("qn"), nm("qp"), p.qRs);
        opAmp(nm("qp"), nm("kn"), nm("K"));
        r(nm("kn"), "0", p.qRkg);
        r(nm("K"), nm("kn"), p.qRkf);
        r(nm("Y"), nm("pp"), p.preRin);
        c(nm("pp"), "0", p.preCin);
        opAmp(nm("pp"), nm("Nn"), nm("Z"));
        r(nm("Z"), nm("Nn"), p.preRf);
        c(nm("Nn"), nm("pp"), p.preCd);
        pot(nm("Nn"), nm("pw"), nm("pp"), p.prePot, clampPos(preset));
        r(nm("pw"), nm("pc"), p.preR);
        c(nm("pc"), nm("pq"), p.preC);
        r(nm("pq"), "0", p.preRg);
        r(nm("pq"), "0", on ? p.swClosed : kSwitchOpen);
    }

    void build() {
        b.railPar[0] = p.opRail;
        b.diodePar[0] = p.dioIs;
        b.diodePar[1] = p.dioNvt;
        b.diodePar[2] = 1.0 / p.dioNvt;
        if (refresh && net.srcs.size() == 1)
            net.srcs[0].r = p.srcR;
        else if (!refresh)
            net.srcs.push_back({net.n("in"), p.srcR, 0});

        // Input stage: first op-amp (gain 11) with the diode pair across its
        // inputs, volume pot, second op-amp (gain 2).
        r("in", "i1", p.inpR1);
        c("i1", "0", p.inpC1);
        r("i1", "i2", p.inpR2);
        c("i2", "N", p.inpC2);
        r("N", "0", p.inpRb);
        opAmp("N", "n1", "a1");
        c("N", "n1", p.st1Cd);
        r("a1", "n1", p.st1Rf);
        r("n1", "n1g", p.st1Rg);
        c("n1g", "0", p.st1Cg);
        if (!refresh) {
            net.ports.push_back({net.n("N"), net.n("n1")});
            device(kDiodePair, b.diodePar);
        }
        c("a1", "vt", p.volCin);
        pot("vt", "vw", "0", p.volPot, potLaw(s.volume, s.taper));
        c("vw", "vc", p.volCout);
        r("vc", "P2", p.st2Rin);
        r("P2", "0", p.st2Rb);
        c("P2", "0", p.st2Cs);
        c("P2", "n2", p.st2Cd);
        opAmp("P2", "n2", "a2");
        r("a2", "n2", p.st2Rf);
        r("n2", "n2g", p.st2Rg);
        c("n2g", "0", p.st2Cg);
        closeStage(0);

        // Tone stage: treble network and the middle and bass gyrator sections
        // inside the tone op-amp's feedback.
        r("a2", "A", p.toneRin);
        r("aT", "Bn", p.toneRf);
        c("Bn", "A", p.toneCd);
        opAmp("A", "Bn", "aT");
        pot("Bn", "tw", "A", p.tonePot, clampPos(s.treble));
        r("tw", "tc", p.trebR);
        c("tc", "0", p.trebC);
        gyrator("m", s.middle, p.midCs, p.midCg);
        gyrator("b", s.bass, p.bassCs, p.bassCg);
        closeStage(1);

        paraEq("1", "aT", p.eq1Rin, p.eq1Rys, s.eq1Level, s.eq1Q, s.eq1Freq, s.eq1Preset, s.eq1On);
        closeStage(2);
        paraEq("2", "Z1", p.eq2Rin, p.eq2Rys, s.eq2Level, s.eq2Q, s.eq2Freq, s.eq2Preset, s.eq2On);
        closeStage(3);

        // Output network into the power-amplifier input "G", with two load branches.
        c("Z2", "PO", p.outCin);
        r("PO", "PR", p.outR1);
        r("PR", "0", p.outRb);
        c("PR", "0", p.outC1);
        r("PR", "PI", p.outR2);
        c("PI", "0", p.outC2);
        pot("PI", "bw", "0", p.loadPot, potLaw(p.loadPos, Log15));
        r("bw", "bc", p.loadR);
        c("bc", "bi", p.loadC);
        r("bi", "0", p.loadRb);
        c("bi", "0", p.loadCb);
        c("PI", "hc", p.load2C);
        r("hc", "hi", p.load2R);
        r("hi", "0", p.load2Rb);
        c("hi", "0", p.load2Cb);
        r("PI", "mc", p.mainR);
        c("mc", "G", p.mainC);
        r("G", "0", p.mainRb);
        c("G", "0", p.mainCb);

        // Output 0 feeds the power amplifier; 1 to 17 are the op-amp outputs
        // of the drive read-outs; 18 is a probe of the output network.
        static const char* const outs[kOutputs] = {"G",  "a1", "a2",  "aT",  "X1", "Y1",  "H1",  "BP1", "LP1", "K1",
                                           "Z1", "X2", "Y2",  "H2",  "BP2", "LP2", "K2",  "Z2",  "PR"};
        if (!refresh)
            for (const char* o : outs) net.outs.push_back({net.n(o), 0});
    }
};

}  // namespace

void buildInto(Built& b, const Parts& p, const Setting& s) { Builder(b, p, s).build(); }

bool refreshInto(Built& b, const Parts& p, const Setting& s) {
    Builder w(b, p, s);
    w.refresh = true;
    w.build();
    return w.nr == b.net.rs.size() && w.nc == b.net.cs.size() && w.nv == b.net.vcs.size() && b.net.srcs.size() == 1 &&
           !b.devs.empty();
}

}  // namespace q3
