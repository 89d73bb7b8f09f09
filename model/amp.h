// The whole amplifier as the shell uses it: input scaling, windowed-sinc
// interpolator, the circuit core at the oversampled rate, the power-amplifier
// filter with soft clipping, decimator, control glide, stage peaks, and
// recovery from a blown-up simulation.
//
// Set-up: init, copy construction and prepare allocate. Once prepare has
// run, process allocates nothing (glide steps, recoveries and switch changes
// included), and neither does assignment from an amplifier of the same rate,
// factor and parts.
#pragma once

#include <atomic>
#include <vector>

#include "model/core.h"
#include "model/parts.h"

namespace q3 {

// Host samples between two glide steps.
inline constexpr int kGlideBlock = 64;
// Voltage at the power-amplifier output that maps to an output sample of 1.0.
inline constexpr double kOutputScale = 50.0;
// Taps per polyphase branch of the interpolator.
inline constexpr int kPolyTaps = 32;

struct Amp {
    double rate = 48000.0;  // host rate, Hz
    int os = 1;             // oversampling factor
    Core core;              // running circuit at rate * os
    Parts parts;
    Setting target;         // what the controls glide towards; written by the shell
    bool ready = false;     // init has completed
    int tick = 0;           // host samples since the last glide step
    double inGain = 0.1;    // circuit-input volts per unit input sample
    bool clip = true;       // power-amplifier soft clipping
    int paOrder = 0;        // order of the power-amplifier filter (2 after init)
    double paB[5] = {0, 0, 0, 0, 0};  // numerator b0..b4
    double paA[5] = {1, 0, 0, 0, 0};  // denominator, a0 = 1
    double paS[5] = {0, 0, 0, 0, 0};  // transposed direct-form II state
    double clipLimit = 44.0;          // V, asymptote of the soft clipping
    double clipKnee = 37.0;           // V, where the soft clipping starts
    double peak[5] = {0, 0, 0, 0, 0};  // V: first op-amp, volume/tone, EQ 1, EQ 2, power amp
    int firLen = 0;                    // n anti-aliasing taps; 0 at 1x
    std::vector<double> fir;           // n taps, unity DC gain
    std::vector<double> poly;          // 32 taps per phase, os phases
    std::vector<double> upHist;        // last 32 input volts, mirrored (64 entries)
    std::vector<double> downHist;      // last n output samples, mirrored (2n entries)
    int upPos = 0;
    int downPos = 0;
    Core fresh;       // snapshot right after init (the rest state), where a recovery restarts from
    int holdoff = 0;  // output samples left before another recovery may start
    double runawayVolts = 80.0;   // |circuit voltage| that no sane state reaches: a diverged solve
    bool diverged = false;        // a circuit output of this host sample was beyond it or not a number
    Setting glidedFrom;  // the setting the last glide step started from

    // Prepares the amplifier: core at rate * os at rest, filters, ready.
    void init(double sampleRate, int osWanted, const Parts& p, const Setting& s);

    // Sizes the work storage of the running core for this circuit (see
    // Core::prepare). Set-up: allocates; needed once after a copy.
    void prepare() { core.prepare(); }

    // Per-sample: no locks, no virtual calls, no allocation once prepared.
    // Processes n samples in place; silence until init.
    void process(float* buf, int n);
    // Two channels: a into l, b into r, each as its own process would. Twins
    // (same rate, factor, filters, setting, target and glide phase, as after
    // a copy) share the work that depends only on the setting: b takes each
    // of a's glide steps without compiling it.
    static void processPair(Amp& a, Amp& b, float* l, float* r, int n);

private:
    // process, with the twin whose glide steps this one follows (or null).
    void run(float* buf, int n, const Amp* leader);
    // The steps of one host sample. input: the circuit-input volts of x, after
    // the glide step that falls on this sample (taken over from the twin
    // leader when it has just made the same one; null: none). pushInput and
    // phaseInput: the interpolator's history and its phase q. pushOutput: one
    // circuit output into the decimator, the host sample into out at the
    // phase that completes it. emit: out into dst, or silence and a recovery
    // when the simulation ran away.
    double input(float x, const Amp* leader);
    void pushInput(double u);
    double phaseInput(int q) const;
    void pushOutput(double y, int q, double& out);
    void emit(float& dst, double out);
    static bool twins(const Amp& a, const Amp& b);
    void glideStep();
    // The chain after one oversampled circuit step with outputs o: peaks,
    // power amplifier; returns the power-amp output, V.
    double afterCircuit(const double* o);
    double powerAmp(double x);
    void recover();
};

}  // namespace q3
