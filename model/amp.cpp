#include "model/amp.h"

#include <algorithm>
#include <cmath>

#include "dk/kernels.h"

namespace q3 {

namespace {

constexpr double kGlideTau = 0.015;   // s, time constant of the control glide
constexpr double kSnap = 1e-4;        // a glide closer than this lands on the target
constexpr double kInputLimit = 20.0;  // V at the circuit input
// A circuit voltage no sane state reaches: the op-amps swing within their rails (13.5 V), the input
// is clamped to 20 V, and a coupling capacitor can at most double a swing. Loudness is not
// divergence: the linear power amplifier turns a sane 4.4 V at its input into an output sample of
// 10, and that must pass.
constexpr double kRunawayPerRail = 4.0;   // multiples of the larger of the rail and the input limit
constexpr double kHoldoff = 0.1;      // s without another recovery after one
constexpr double kCutoff = 0.458;     // anti-aliasing cut-off in host-rate cycles per sample
constexpr double kPi = 3.141592653589793;

// Whole samples in the given seconds at rate; 0 for a rate that is not a
// positive finite number, so a bad host rate never turns into an undefined
// conversion.
long samplesIn(double seconds, double rate) {
    const double n = seconds * rate;
    return n >= 1.0 && n < 1e12 ? long(n) : 0;
}

}  // namespace

void Amp::init(double sampleRate, int osWanted, const Parts& p, const Setting& s) {
    rate = sampleRate;
    os = std::max(osWanted, sampleRate < 88000.0 ? 2 : 1);
    parts = p;
    target = s;
    core.init(rate * os, parts, s);
    // No warm-up: the circuit has no source of its own, so its rest state is exactly the zero state
    // it starts in, and silence would leave it there bit for bit.
    fresh = core;

    // Power amplifier: H(s) = (a1 s + a2 s^2)/(b0 + b1 s + b2 s^2), a zero at
    // DC, flat at paGain above ~100 Hz; bilinear transform at the oversampled
    // rate without prewarping.
    const double bb = p.paR1 / p.paR3 + 1.0;
    const double cc = p.paGain / (p.paR1 / p.paR2 + bb);
    const double h = p.paR1 / (p.paR3 * p.paR4 * p.paC2);
    const double al[3] = {0.0, bb * cc, (bb * p.paR2 + p.paR1) * cc * p.paC1};
    const double be[3] = {h, 1.0 + h * p.paR2 * p.paC1, p.paR2 * p.paC1};
    const double c = 2.0 * rate * os;
    static constexpr double pat[3][3] = {{1, 2, 1}, {1, 0, -1}, {1, -2, 1}};
    double bz[3] = {0, 0, 0};
    double az[3] = {0, 0, 0};
    for (int j = 0; j < 3; ++j) {
        double ck = 1.0;
        for (int k = 0; k < 3; ++k) {
            bz[j] += al[k] * ck * pat[k][j];
            az[j] += be[k] * ck * pat[k][j];
            ck *= c;
        }
    }
    const double a0 = az[0];
    for (int j = 0; j < 5; ++j) {
        paB[j] = j < 3 ? bz[j] / a0 : 0.0;
        paA[j] = j < 3 ? az[j] / a0 : 0.0;
        paS[j] = 0.0;
    }
    paOrder = 2;
    clipLimit = p.paLimit;
    clipKnee = p.paKnee;
    runawayVolts = kRunawayPerRail * std::max(p.opRail, kInputLimit);
    diverged = false;

    if (os > 1) {
        // Blackman-windowed sinc, n = 32 os - 1 taps, cut-off 0.458/os
        // cycles per oversampled sample; its delay (n - 1)/2 on each side puts
        // the chain's latency at 31 host samples.
        const int n = kPolyTaps * os - 1;
        const double fc = kCutoff / os;
        fir.assign(std::size_t(n), 0.0);
        double sum = 0.0;
        for (int l = 0; l < n; ++l) {
            const double m = l - (n - 1) / 2.0;
            const double w = 0.42 - 0.5 * std::cos(2.0 * kPi * l / (n - 1)) + 0.08 * std::cos(4.0 * kPi * l / (n - 1));
            fir[std::size_t(l)] = m == 0.0 ? w * 2.0 * fc : w * std::sin(2.0 * kPi * fc * m) / (kPi * m);
            sum += fir[std::size_t(l)];
        }
        for (double& t : fir) t /= sum;
        poly.assign(std::size_t(kPolyTaps * os), 0.0);
        for (int q = 0; q < os; ++q)
            for (int j = 0; j < kPolyTaps; ++j) {
                const int l = q + j * os;
                poly[std::size_t(q * kPolyTaps + j)] = l < n ? fir[std::size_t(l)] : 0.0;
            }
        upHist.assign(2 * kPolyTaps, 0.0);
        downHist.assign(2 * std::size_t(n), 0.0);
        upPos = downPos = 0;
        firLen = n;
    } else {
        firLen = 0;
        fir.clear();
        poly.clear();
        upHist.clear();
        downHist.clear();
        upPos = downPos = 0;
    }
    ready = true;
}

void Amp::glideStep() {
    const double d = std::exp(-double(kGlideBlock) / (kGlideTau * rate));
    glidedFrom = core.setting;
    Setting next = core.setting;
    bool changed = false;
    for (int k = 0; k < Setting::kPositions; ++k) {
        double goal = target.pos(k);
        if (std::isnan(goal)) goal = 0.0;  // the builder reads a non-number as 0; gliding to NaN never lands
        double& cur = next.pos(k);
        const double diff = goal - cur;
        if (diff == 0.0) continue;
        if (std::fabs(diff) > kSnap)
            cur += diff * (1.0 - d);
        else
            cur = goal;
        changed = true;
    }
    if (changed) core.apply(next);
}

double Amp::powerAmp(double x) {
    double y = paB[0] * x + paS[0];
    paS[0] = paB[1] * x + paS[1] - paA[1] * y;
    paS[1] = paB[2] * x - paA[2] * y;
    if (clip) {
        const double mag = std::fabs(y);
        if (mag > clipKnee) {
            const double span = clipLimit - clipKnee;
            const double soft = clipKnee + span * std::tanh((mag - clipKnee) / span);
            y = y < 0.0 ? -soft : soft;
        }
    }
    peak[4] = std::max(peak[4], std::fabs(y));
    return y;
}

double Amp::afterCircuit(const double* o) {
    // Any circuit output beyond the bound, or not a number, marks the host sample as diverged. The
    // comparisons are written so that a NaN fails them.
    for (int k = 0; k < kOutputs - 1; ++k)
        if (!(std::fabs(o[k]) <= runawayVolts)) diverged = true;
    peak[0] = std::max(peak[0], std::fabs(o[1]));
    peak[1] = std::max({peak[1], std::fabs(o[2]), std::fabs(o[3])});
    for (int k = 4; k <= 10; ++k) peak[2] = std::max(peak[2], std::fabs(o[k]));
    for (int k = 11; k <= 17; ++k) peak[3] = std::max(peak[3], std::fabs(o[k]));
    return powerAmp(o[0]);
}

void Amp::recover() {
    const Setting now = core.setting;
    core = fresh;
    core.apply(now);
    std::fill(upHist.begin(), upHist.end(), 0.0);
    std::fill(downHist.begin(), downHist.end(), 0.0);
    for (double& s : paS) s = 0.0;
    holdoff = int(std::min(samplesIn(kHoldoff, rate), 1L << 30));
}

void Amp::process(float* buf, int n) { run(buf, n, nullptr); }

bool Amp::twins(const Amp& a, const Amp& b) {
    return &a != &b && a.ready && b.ready && a.rate == b.rate && a.os == b.os && a.firLen == b.firLen &&
           a.tick == b.tick && a.target == b.target && a.core.setting == b.core.setting &&
           a.core.rate == b.core.rate && a.parts == b.parts;
}

void Amp::processPair(Amp& a, Amp& b, float* l, float* r, int n) {
    if (!twins(a, b)) {
        a.process(l, n);
        b.process(r, n);
        return;
    }
    if (b.core.runner.tables().serial != a.core.runner.tables().serial) b.core.adopt(a.core);
    // Chunks that end with a's next glide step: b, a chunk behind, meets the same step at the same
    // sample and finds a's new system ready. Each channel runs a whole chunk at a time, so its
    // working set stays in the cache: stepping the two circuits in lockstep, sample by sample,
    // measured slower (2.15x one channel against 2.04x), the caches holding two sets of operators.
    for (int at = 0; at < n;) {
        const int len = std::min(n - at, kGlideBlock - a.tick);
        a.run(l + at, len, nullptr);
        b.run(r + at, len, &a);
        at += len;
    }
}

double Amp::input(float x, const Amp* leader) {
    double u = std::isfinite(x) ? std::clamp(double(x) * inGain, -kInputLimit, kInputLimit) : 0.0;
    if (std::isnan(u)) u = 0.0;  // a non-finite inGain
    if (++tick > kGlideBlock - 1) {
        tick = 0;
        // A twin's leader has just glided from this setting towards the same target: its
        // system is the one this glide step would compile.
        if (leader && leader->glidedFrom == core.setting && leader->target == target) {
            if (leader->core.runner.tables().serial != core.runner.tables().serial) core.adopt(leader->core);
        } else {
            glideStep();
        }
    }
    return u;
}

void Amp::pushInput(double u) {
    upPos = upPos == 0 ? kPolyTaps - 1 : upPos - 1;
    upHist[std::size_t(upPos)] = upHist[std::size_t(upPos + kPolyTaps)] = u;
}

double Amp::phaseInput(int q) const {
    const double* hist = upHist.data() + upPos;
    const double* taps = poly.data() + q * kPolyTaps;
    return dk::dot(taps, hist, kPolyTaps) * os;
}

void Amp::pushOutput(double y, int q, double& out) {
    const int n2 = firLen;
    downPos = downPos == 0 ? n2 - 1 : downPos - 1;
    downHist[std::size_t(downPos)] = downHist[std::size_t(downPos + n2)] = y / kOutputScale;
    if (q != os - 2) return;
    out = dk::dot(fir.data(), downHist.data() + downPos, n2);
}

void Amp::emit(float& dst, double out) {
    const bool runaway = diverged || !std::isfinite(out);
    diverged = false;
    if (!runaway) {
        dst = float(out);
        if (holdoff > 0) --holdoff;
    } else if (holdoff > 0) {
        dst = 0.0f;
        --holdoff;
    } else {
        recover();
        dst = 0.0f;
        --holdoff;
    }
}

void Amp::run(float* buf, int n, const Amp* leader) {
    if (n <= 0) return;
    if (!ready) {
        std::fill(buf, buf + n, 0.0f);
        return;
    }
    for (int k = 0; k < n; ++k) {
        const double u = input(buf[k], leader);
        double out = 0.0;
        double o[kOutputs];
        if (os == 1) {
            core.runner.step(&u, o);
            out = afterCircuit(o) / kOutputScale;
        } else {
            pushInput(u);
            for (int q = 0; q < os; ++q) {
                const double v = phaseInput(q);
                core.runner.step(&v, o);
                pushOutput(afterCircuit(o), q, out);
            }
        }
        emit(buf[k], out);
    }
}

}  // namespace q3
