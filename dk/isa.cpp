#include "dk/isa.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace dk {

namespace {

// Decided by a plain function at first use (not an ifunc, which runs before
// a sanitizer's runtime is ready).
Isa choose() {
    Isa best = Isa::Baseline;
    if (isaSupported(Isa::Avx512))
        best = Isa::Avx512;
    else if (isaSupported(Isa::Avx2))
        best = Isa::Avx2;
    const char* want = std::getenv("Q3_ISA");
    if (want == nullptr) return best;
    for (Isa k : {Isa::Baseline, Isa::Avx2, Isa::Avx512})
        if (std::strcmp(want, isaName(k)) == 0 && k <= best) return k;
    return best;
}

}  // namespace

bool isaSupported(Isa k) {
    if (k == Isa::Baseline) return true;
#if defined(__x86_64__)
    __builtin_cpu_init();
    // The feature tests include the operating system's support of the wide
    // registers (XCR0), not the processor's alone.
    const bool v3 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                    __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
    if (k == Isa::Avx2) return v3;
    return v3 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
           __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw");
#else
    return false;
#endif
}

const char* isaName(Isa k) {
    switch (k) {
        case Isa::Avx2: return "avx2";
        case Isa::Avx512: return "avx512";
        default: return "baseline";
    }
}

Isa isa() {
    static const Isa chosen = choose();
    return chosen;
}

}  // namespace dk
