// links: q3model q3testsupport q3amp_lib
// The engine's speed figures in one run, printed as tables at the end: real-time factor of one
// channel at 48 kHz with 2x and 4x oversampling, a pair of different channels against one, a knob
// that glides against a steady one, and the same transient in ngspice (the exported deck) against
// the runner; the CPU share of one instance at 44.1, 48 and 96 kHz; the Newton iterations per
// circuit step of each device group; the allocations and frees made while the amplifiers process.
// Ratios come from one run, so the machine's speed cancels out of them.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <map>
#include <numbers>
#include <string>
#include <vector>

#include "cli/synth.h"
#include "dk/isa.h"
#include "model/amp.h"
#include "model/ftz.h"
#include "model/spice_export.h"
#include "tests/support/ngspice.h"

namespace {

// Every allocation and free the process makes, counted while a thread says it is processing
// audio (the benchmark's own bookkeeping around the timed calls is not).
thread_local bool tAudio = false;
std::atomic<long> gAudioAllocs{0}, gAudioFrees{0};

void* countedNew(std::size_t n) {
    if (tAudio) gAudioAllocs.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}

void countedFree(void* p) noexcept {
    if (tAudio && p) gAudioFrees.fetch_add(1, std::memory_order_relaxed);
    std::free(p);
}

void* countedAlignedNew(std::size_t n, std::align_val_t a) {
    if (tAudio) gAudioAllocs.fetch_add(1, std::memory_order_relaxed);
    const std::size_t al = std::size_t(a);
    if (void* p = std::aligned_alloc(al, (n + al - 1) / al * al)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return countedNew(n); }
void* operator new[](std::size_t n) { return countedNew(n); }
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
void operator delete(void* p, std::size_t) noexcept { countedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { countedFree(p); }
void* operator new(std::size_t n, std::align_val_t a) { return countedAlignedNew(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return countedAlignedNew(n, a); }
void operator delete(void* p, std::align_val_t) noexcept { countedFree(p); }
void operator delete[](void* p, std::align_val_t) noexcept { countedFree(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { countedFree(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { countedFree(p); }

namespace {

// Marks the calls between construction and destruction as the audio thread's.
struct AudioThread {
    AudioThread() { tAudio = true; }
    ~AudioThread() { tAudio = false; }
};

constexpr double kRate = 48000.0;
constexpr int kBlock = 256;

std::vector<float> bassLine(double level, double f) {
    std::vector<float> x(static_cast<std::size_t>(kRate));  // one second, looped
    for (std::size_t k = 0; k < x.size(); ++k)
        x[k] = float(level * (0.8 * std::sin(2 * std::numbers::pi * f * double(k) / kRate) +
                              0.2 * std::sin(2 * std::numbers::pi * 3 * f * double(k) / kRate)));
    return x;
}

// Prepared as the plug-in prepares its amplifiers, so that processing allocates nothing.
q3::Amp ready(int os) {
    q3::Amp a;
    a.init(kRate, os, q3::Parts(), q3::Setting());
    a.prepare();
    return a;
}

// Args: oversampling factor, channels (1 or 2, the second a different signal), glide (0 or 1).
void BM_Amp(benchmark::State& state) {
    DenormalsOff ftz;
    const int os = int(state.range(0));
    const bool pair = state.range(1) == 2;
    const bool glide = state.range(2) != 0;
    q3::Amp a = ready(os), b = a;
    b.prepare();
    const std::vector<float> left = bassLine(0.4, 82.41), right = bassLine(0.25, 110.0);
    std::vector<float> l(kBlock), r(kBlock);
    std::size_t pos = 0;
    long samples = 0;
    for (auto _ : state) {
        if (glide && a.core.setting.bass == a.target.bass) a.target.bass = b.target.bass = a.target.bass > 0.5 ? 0.1 : 0.9;
        if (pos + kBlock > left.size()) pos = 0;
        std::copy(left.begin() + long(pos), left.begin() + long(pos + kBlock), l.begin());
        std::copy(right.begin() + long(pos), right.begin() + long(pos + kBlock), r.begin());
        pos += kBlock;
        {
            AudioThread audio;
            if (pair) {
                q3::Amp::processPair(a, b, l.data(), r.data(), kBlock);
            } else {
                a.process(l.data(), kBlock);
            }
        }
        benchmark::DoNotOptimize(l.data());
        benchmark::DoNotOptimize(r.data());
        samples += kBlock;
    }
    state.counters["x_realtime"] = benchmark::Counter(double(samples) / kRate, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Amp)
    ->Args({2, 1, 0})
    ->Args({4, 1, 0})
    ->Args({2, 2, 0})
    ->Args({2, 1, 1})
    ->ArgNames({"os", "ch", "glide"})
    ->Unit(benchmark::kMicrosecond);

// The plug-in's share of one core per instance, at the host rates a DAW runs and both oversampling
// factors: one channel, and a stereo pair of different channels. Args: rate, factor, channels.
void BM_Share(benchmark::State& state) {
    DenormalsOff ftz;
    const double rate = double(state.range(0));
    const int os = int(state.range(1));
    const bool pair = state.range(2) == 2;
    q3::Amp a;
    a.init(rate, os, q3::Parts(), q3::Setting());
    a.prepare();
    q3::Amp b = a;
    b.prepare();
    std::vector<float> l(kBlock), r(kBlock);
    long samples = 0;
    for (auto _ : state) {
        for (int k = 0; k < kBlock; ++k) {
            const double t = double(samples + k) / rate;
            l[std::size_t(k)] = float(0.4 * std::sin(2 * std::numbers::pi * 82.41 * t));
            r[std::size_t(k)] = float(0.25 * std::sin(2 * std::numbers::pi * 110.0 * t));
        }
        {
            AudioThread audio;
            if (pair)
                q3::Amp::processPair(a, b, l.data(), r.data(), kBlock);
            else
                a.process(l.data(), kBlock);
        }
        benchmark::DoNotOptimize(l.data());
        samples += kBlock;
    }
    state.counters["x_realtime"] = benchmark::Counter(double(samples) / rate, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Share)
    ->ArgsProduct({{44100, 48000, 96000}, {2, 4}, {1, 2}})
    ->ArgNames({"rate", "os", "ch"})
    ->Unit(benchmark::kMicrosecond);

// The same transient both ways: 0.1 s of the bass line at the 2x circuit rate, from rest.
constexpr double kTranSeconds = 0.1;
constexpr double kCircuitRate = 2 * kRate;

void BM_TransientRunner(benchmark::State& state) {
    DenormalsOff ftz;
    q3::Core core;
    core.init(kCircuitRate, q3::Parts(), q3::Setting());
    const q3::Core start = core;
    const int n = int(kTranSeconds * kCircuitRate);
    std::vector<double> u(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) u[std::size_t(k)] = 0.1 * std::sin(2 * std::numbers::pi * 82.41 * k / kCircuitRate);
    double out[q3::kOutputs];
    for (auto _ : state) {
        state.PauseTiming();
        core = start;  // from rest, as ngspice starts
        state.ResumeTiming();
        for (int k = 0; k < n; ++k) core.runner.step(&u[std::size_t(k)], out);
        benchmark::DoNotOptimize(out[0]);
    }
}
BENCHMARK(BM_TransientRunner)->Unit(benchmark::kMillisecond);

void BM_TransientNgspice(benchmark::State& state) {
    if (!q3test::ngspiceAvailable()) {
        state.SkipWithError("ngspice is not installed");
        return;
    }
    q3::Built b;
    q3::buildInto(b, q3::Parts(), q3::Setting());
    dk::SpiceJob job;
    job.laws = q3::portLaws(b);
    dk::SpiceInput in;
    in.amp = 0.1;
    in.freq = 82.41;
    job.inputs = {in};
    job.tran.step = 1.0 / kCircuitRate;
    job.tran.stop = kTranSeconds;
    job.tran.maxStep = 1.0 / kCircuitRate;
    for (auto _ : state) {
        const q3test::SpiceResult r = q3test::runSpice(b.net, job, 600);
        if (!r.ok) {
            state.SkipWithError(r.error.c_str());
            return;
        }
        benchmark::DoNotOptimize(r.tran.scale.size());
    }
}
BENCHMARK(BM_TransientNgspice)->Unit(benchmark::kMillisecond)->Iterations(2);

// Keeps every run's figures for the table.
class Collector : public benchmark::ConsoleReporter {
public:
    std::map<std::string, Run> runs;
    void ReportRuns(const std::vector<Run>& report) override {
        for (const Run& r : report) runs[r.benchmark_name()] = r;
        ConsoleReporter::ReportRuns(report);
    }
};

double rtOf(const Collector& c, const char* name) {
    const auto it = c.runs.find(name);
    if (it == c.runs.end()) return NAN;
    const auto cit = it->second.counters.find("x_realtime");
    return cit == it->second.counters.end() ? NAN : double(cit->second);
}

// Wall-clock seconds per iteration of the first run whose name starts with prefix (ngspice runs
// in a child process, whose time the process's CPU clock does not see).
double secondsOf(const Collector& c, const std::string& prefix) {
    for (const auto& [name, run] : c.runs)
        if (name.rfind(prefix, 0) == 0 && !run.error_occurred)
            return run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
    return NAN;
}

// Newton iterations per circuit step, per group, for one second of a signal through a fresh 2x
// amplifier at a setting: where the solve spends its work.
struct IterCase {
    const char* name;
    std::vector<float> signal;
    q3::Setting setting;
};

void printIterations() {
    q3::Setting loud;
    loud.volume = 0.9;
    std::vector<float> demo = q3amp::bassLine(kRate);
    demo.resize(std::size_t(kRate));
    std::vector<float> hot = bassLine(1.0, 82.41);
    const IterCase cases[] = {
        {"the demo's bass line", demo, q3::Setting()},
        {"a steady sine pair (82 Hz + 3rd)", bassLine(0.4, 82.41), q3::Setting()},
        {"the same, hot and clipping (volume 9)", hot, loud},
    };
    std::printf("\n| signal, 2x, 1 s | steps | settled by the check, its iterations per step | iterations per step, by group (solves per step) | rescues |\n|---|---|---|---|---|\n");
    for (const IterCase& c : cases) {
        DenormalsOff ftz;
        q3::Amp a;
        a.init(kRate, 2, q3::Parts(), c.setting);
        a.core.runner.counts = {};
        std::vector<float> x = c.signal;
        a.process(x.data(), int(x.size()));
        const auto& n = a.core.runner.counts;
        std::string groups;
        for (int g = 0; g < dk::Runner::Counts::kBins; ++g) {
            if (!n.solves[g]) continue;
            char label[16], part[96];
            if (g == dk::Runner::Counts::kBins - 1)
                std::snprintf(label, sizeof label, "global");
            else
                std::snprintf(label, sizeof label, "g%d", g);
            std::snprintf(part, sizeof part, "%s%s %.3f (%.2f)", groups.empty() ? "" : ", ", label,
                          double(n.iterations[g]) / double(n.steps), double(n.solves[g]) / double(n.steps));
            groups += part;
        }
        long total = 0;
        for (long it : n.iterations) total += it;
        std::printf("| %s | %ld | %.1f %%, %.3f | %s%sall %.3f | %ld |\n", c.name, n.steps,
                    100.0 * double(n.settled) / double(n.steps), double(n.settleIterations) / double(n.steps),
                    groups.c_str(), groups.empty() ? "" : "; ", double(total) / double(n.steps), n.rescues);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Collector c;
    benchmark::RunSpecifiedBenchmarks(&c);
    benchmark::Shutdown();

    const double mono2 = rtOf(c, "BM_Amp/os:2/ch:1/glide:0");
    const double mono4 = rtOf(c, "BM_Amp/os:4/ch:1/glide:0");
    const double pair2 = rtOf(c, "BM_Amp/os:2/ch:2/glide:0");
    const double glide2 = rtOf(c, "BM_Amp/os:2/ch:1/glide:1");
    const double ours = secondsOf(c, "BM_TransientRunner");
    const double spice = secondsOf(c, "BM_TransientNgspice");
    std::printf("\n| case, 48 kHz, per host sample | this run | target |\n|---|---|---|\n");
    std::printf("| mono, 2x, steady | %.1fx real time | >= 30x |\n", mono2);
    std::printf("| mono, 4x, steady | %.1fx real time | >= 15x |\n", mono4);
    std::printf("| stereo, two different channels, 2x | %.2fx mono | <= 1.3x mono |\n", mono2 / pair2);
    std::printf("| a gliding knob, 2x | %.2fx steady | <= 1.3x steady |\n", mono2 / glide2);
    std::printf("| the same %.1f s transient in ngspice | %.0fx faster | >= 250x faster |\n", kTranSeconds, spice / ours);
    std::printf("| allocations and frees while processing (every case above) | %ld and %ld | 0 |\n",
                gAudioAllocs.load(), gAudioFrees.load());
    std::printf("\ncircuit code: the %s path (Q3_ISA forces a narrower one)\n", dk::isaName(dk::isa()));
    std::printf("\n| CPU share of one core per instance | 44.1 kHz | 48 kHz | 96 kHz |\n|---|---|---|---|\n");
    for (int os : {2, 4})
        for (int ch : {1, 2}) {
            std::printf("| %dx, %s |", os, ch == 1 ? "mono" : "stereo, two different channels");
            for (int rate : {44100, 48000, 96000}) {
                const std::string name = "BM_Share/rate:" + std::to_string(rate) + "/os:" + std::to_string(os) +
                                         "/ch:" + std::to_string(ch);
                std::printf(" %.1f %% |", 100.0 / rtOf(c, name.c_str()));
            }
            std::printf("\n");
        }
    printIterations();
    return 0;
}
