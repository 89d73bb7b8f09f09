// The instruction set the per-sample code runs with.
//
// The runner's step and the panel kernels are compiled once per instruction
// set: the x86-64 baseline, AVX2 with FMA (x86-64-v3), and AVX-512
// (x86-64-v4). One of them is chosen when the library loads, the widest the
// processor and the operating system support, and every sample of the
// process then runs on it: a render is the same bits run after run and
// through every host on one machine. The paths with FMA round a multiply and
// an add once, so their results differ from the baseline's by rounding;
// AVX2 and AVX-512 sum in the same order and agree bit for bit.
//
// The environment variable Q3_ISA ("baseline", "avx2" or "avx512") selects a
// narrower path than the widest, so that the tests can hold every path the
// processor can take to the same tolerances; a path the processor lacks, or
// any other value, is ignored.
#pragma once

namespace dk {

enum class Isa : unsigned char { Baseline, Avx2, Avx512 };

// The path in use (set-up or per-sample: a load-time constant).
Isa isa();
const char* isaName(Isa);
// Whether this processor and operating system can run the path.
bool isaSupported(Isa);

// Tags that name a path at compile time, for the code compiled once per path.
struct IsaBaseline {
    static constexpr Isa id = Isa::Baseline;
};
struct IsaAvx2 {
    static constexpr Isa id = Isa::Avx2;
};
struct IsaAvx512 {
    static constexpr Isa id = Isa::Avx512;
};

}  // namespace dk
