// Runner::step must not allocate. The global allocation functions of this
// test executable are replaced by counting ones; the count is compared
// around a few thousand steps of the amplifier-sized circuit, driven from
// silence into hard clipping so that every solver stage runs.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "dk/compiler.h"
#include "dk/runner.h"
#include "tests/dk/synth.h"

namespace {
std::atomic<long> g_allocs{0};

void* countedAlloc(std::size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return countedAlloc(n); }
void* operator new[](std::size_t n) { return countedAlloc(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(RunnerAlloc, StepAllocatesNothing) {
    auto c = dk::synth::build(2.0);
    dk::Runner r;
    r.devs = c.devs;
    r.fn = dk::synth::devFn;
    r.devGroup = c.group;
    dk::Compiler comp;
    r.set(comp.compile(c.net, 96000));
    r.stepLim = 8.0;
    std::vector<double> out(std::size_t(r.sys.no));
    const long before = g_allocs.load();
    // The counter itself works.
    delete new int(3);
    ASSERT_EQ(g_allocs.load(), before + 1);
    const long start = g_allocs.load();
    double peak = 0;
    for (int t = 0; t < 4000; ++t) {
        // Rising amplitude: linear region, then every stage at its rail; the
        // last quarter with one Newton iteration and no joint stage, so that
        // the rescue stage runs on every sample.
        if (t == 3000) {
            r.maxIter = 1;
            r.sweeps = 1;
            r.globalTries = 0;
        }
        const double u = 1e-3 * t * std::sin(0.05 * t);
        r.step(&u, out.data());
        peak = std::fmax(peak, std::fabs(out[5]));
    }
    EXPECT_EQ(g_allocs.load(), start);
    EXPECT_GT(peak, 13.0);  // the clamps were reached
}

}  // namespace
