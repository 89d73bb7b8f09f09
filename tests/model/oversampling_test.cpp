// The interpolator and decimator around the oversampled circuit, measured as
// filters: pass band, cut-off, stop band, the images the interpolator leaves
// for the circuit and the aliases the decimator lets back into the host band.
#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/amp.h"
#include "tests/model/chain_fixture.h"

namespace {


// The anti-aliasing filter is a Blackman-windowed sinc of n = 32 os - 1 taps
// cut off at 0.458 of the host rate. A Blackman window gives a peak error of
// about -74 dB (2e-4) in both bands and a transition 5.5/(n - 1) cycles per
// oversampled sample wide, centred on the cut-off, where the gain is 1/2;
// 2.5e-4 (-72 dB) leaves room for the finite length.
constexpr double kCutoff = 0.458;  // of the host rate
constexpr double kRipple = 2.5e-4;

struct Config {
    const char* name;
    double rate;
    int os;
};
constexpr Config kConfigs[] = {
    {"44.1 kHz 2x", 44100.0, 2},
    {"48 kHz 2x", 48000.0, 2},
    {"44.1 kHz 4x", 44100.0, 4},
    {"48 kHz 4x", 48000.0, 4},
};

struct Band {
    double fc, passEdge, stopEdge;  // Hz
};

Band band(const Config& c) {
    const double half = 0.5 * 5.5 / (32 * c.os - 2) * c.rate * c.os;  // half the transition, Hz
    const double fc = kCutoff * c.rate;
    return {fc, fc - half, fc + half};
}

// Magnitude of the filter's response at f Hz, the taps running at fs.
double gainOf(const std::vector<double>& taps, double f, double fs) {
    std::complex<double> h = 0.0;
    for (std::size_t l = 0; l < taps.size(); ++l) h += taps[l] * std::polar(1.0, -2.0 * std::numbers::pi * f * double(l) / fs);
    return std::abs(h);
}

// Where a tone of f Hz lands after sampling at rate.
double folded(double f, double rate) {
    const double r = std::fmod(f, rate);
    return std::min(r, rate - r);
}

TEST(Oversampling, FilterMeetsItsWindowedSincDesign) {
    for (const Config& c : kConfigs) {
        SCOPED_TRACE(c.name);
        q3::Amp a;
        a.init(c.rate, c.os, q3::Parts(), q3::Setting());
        ASSERT_EQ(a.os, c.os);
        const double fs = c.rate * c.os;
        const Band b = band(c);
        for (int k = 0; k <= 200; ++k) {
            const double f = b.passEdge * k / 200.0;
            ASSERT_NEAR(gainOf(a.fir, f, fs), 1.0, kRipple) << f << " Hz";
        }
        EXPECT_NEAR(gainOf(a.fir, b.fc, fs), 0.5, kRipple);
        // Through the transition the response falls with odd symmetry about
        // the cut-off: g(fc - x) + g(fc + x) = 1. This also pins the gain at
        // 20 kHz, which lies in the transition at these host rates.
        for (int k = 1; k <= 20; ++k) {
            const double x = (b.stopEdge - b.fc) * k / 20.0;
            ASSERT_NEAR(gainOf(a.fir, b.fc - x, fs) + gainOf(a.fir, b.fc + x, fs), 1.0, kRipple) << x << " Hz off the cut-off";
        }
        const double x20 = b.fc - 20000.0;
        EXPECT_NEAR(gainOf(a.fir, 20000.0, fs), 1.0 - gainOf(a.fir, b.fc + x20, fs), kRipple);
        for (int k = 0; k <= 400; ++k) {
            const double f = b.stopEdge + (0.5 * fs - b.stopEdge) * k / 400.0;
            ASSERT_LE(gainOf(a.fir, f, fs), kRipple) << f << " Hz";
        }
    }
}

// A host-rate tone through a linear chain. The circuit stand-in passes the
// interpolator's output unchanged into the decimator's history, so both ends
// of the chain can be observed: the oversampled signal carries the tone
// and its images at k rate +- f, which the interpolator must hold in its stop
// band; the output carries the tone through both filters, delayed by exactly
// 31 host samples.
TEST(Oversampling, HostToneThroughTheChain) {
    const double tones[] = {100.0, 1000.0, 6000.0, 12000.0, 16000.0, 20000.0};
    constexpr double amp = 0.5;
    constexpr int settle = 64, len = 384;  // host samples
    for (const Config& c : kConfigs) {
        q3::Amp proto;
        proto.init(c.rate, c.os, q3::Parts(), q3::Setting());
        q3test::makeLinear(proto);
        const double fs = c.rate * c.os;
        const Band b = band(c);
        for (double f : tones) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(int(f)) + " Hz");
            q3::Amp a(proto);
            const std::vector<float> x = q3test::sine(settle + len, amp, f, c.rate);
            std::vector<double> over, out;
            for (int k = 0; k < settle + len; ++k) {
                float v = x[std::size_t(k)];
                a.process(&v, 1);
                if (k < settle) continue;
                out.push_back(v);
                for (double o : q3test::lastOversampled(a)) over.push_back(o);
            }
            ASSERT_EQ(a.holdoff, 0);

            // The interpolator: the tone at its own frequency, every image in
            // the stop band (for tones up to 20 kHz the first image, at
            // rate - f, lies at or beyond the stop-band edge).
            std::vector<double> freqs = {f / fs};
            for (int m = 1; m <= c.os / 2; ++m)
                for (double img : {m * c.rate - f, m * c.rate + f})
                    if (img < 0.5 * fs) freqs.push_back(img / fs);
            const auto fit = q3test::fitTones(over, freqs);
            const double g = gainOf(a.fir, f, fs);
            EXPECT_NEAR(std::abs(fit[0]) / amp, g, 1e-6);
            if (f <= b.passEdge) {
                EXPECT_NEAR(std::abs(fit[0]) / amp, 1.0, kRipple);
            }
            for (std::size_t m = 1; m < freqs.size(); ++m)
                EXPECT_LE(std::abs(fit[m]) / amp, kRipple) << "image at " << freqs[m] * fs << " Hz";

            // The whole chain: both filters and the 31-sample delay. The
            // sine's phasor is -j; samples start at `settle`.
            const double w = 2.0 * std::numbers::pi * f / c.rate;
            const auto y = q3test::fitTones(out, {f / c.rate});
            const std::complex<double> want =
                std::complex<double>(0.0, -amp) * g * g * std::polar(1.0, w * (settle - 31));
            EXPECT_NEAR(std::abs(y[0]) / std::abs(want), 1.0, 1e-5);
            EXPECT_NEAR(std::arg(y[0] / want), 0.0, 1e-5);
            if (f <= b.passEdge) {
                EXPECT_NEAR(std::abs(y[0]) / amp, 1.0, 2.0 * kRipple);
            }
        }
    }
}

// A tone made inside the oversampled domain (the power-amplifier filter turned
// into an undamped resonator, started with amplitude 50 V, i.e. 1.0 at the
// output scale) reaches the decimator alone. Above the host's Nyquist
// frequency whatever passes folds back into the host band: from the stop-band
// edge on (which at 44.1 kHz is where tones folding onto 20 kHz start) it must
// be held to the stop-band ripple; between the host's Nyquist frequency and
// the stop-band edge the filter is still in its transition, at most 1/2 at
// the cut-off and below g(rate/2) = 1 - g(0.416 rate) ~ 0.08 (-22 dB) from
// the host's Nyquist frequency on.
TEST(Oversampling, DecimatorRejectsWhatWouldAlias) {
    constexpr int settle = 48, len = 320;
    for (const Config& c : kConfigs) {
        q3::Amp proto;
        proto.init(c.rate, c.os, q3::Parts(), q3::Setting());
        q3test::makeLinear(proto);
        const double fs = c.rate * c.os;
        const Band b = band(c);
        std::vector<double> tones = {1000.0, 15000.0};
        const double step = (0.5 * fs - 0.5 * c.rate) / 48.0;
        // Off a whole grid so that no tone folds onto DC or the host's Nyquist frequency.
        for (int k = 0; k < 48; ++k) tones.push_back(0.5 * c.rate + (k + 0.37) * step);
        for (double f : tones) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(f) + " Hz");
            q3::Amp a(proto);
            const double w = 2.0 * std::numbers::pi * f / fs;
            for (double& v : a.paB) v = 0.0;
            a.paA[1] = -2.0 * std::cos(w);
            a.paA[2] = 1.0;
            a.paS[0] = 0.0;                                  // y[0] = 50 sin(0)
            a.paS[1] = q3::kOutputScale * std::sin(w);       // y[1] = 50 sin(w)
            std::vector<float> buf(std::size_t(settle + len), 0.0f);
            a.process(buf.data(), int(buf.size()));
            ASSERT_EQ(a.holdoff, 0);
            const std::vector<double> out(buf.begin() + settle, buf.end());
            const double alias = folded(f, c.rate);
            const double got = std::abs(q3test::fitTones(out, {alias / c.rate})[0]);
            if (f < 0.5 * c.rate) {
                EXPECT_NEAR(got, 1.0, kRipple);
            } else if (f >= b.stopEdge) {
                EXPECT_LE(got, kRipple) << "folds to " << alias << " Hz";
            } else {
                EXPECT_LE(got, 0.08) << "folds to " << alias << " Hz";
            }
        }
    }
}

}  // namespace
