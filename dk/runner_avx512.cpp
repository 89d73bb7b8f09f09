// The runner's per-sample code for the avx512 path (dk/isa.h).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "dk/dense.h"
#include "dk/isa.h"
#include "dk/kernels.h"
#include "dk/runner.h"

#if defined(__x86_64__)
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512vl,avx512dq,avx512bw,avx2,fma,bmi,bmi2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512vl,avx512dq,avx512bw,avx2,fma,bmi,bmi2")
#endif

#include "dk/runner_step.h"

namespace dk {
// Builds the shared per-sample templates with AVX-512 enabled by instantiating both entry points
// inside the target region; on anything but x86-64 the file compiles to nothing.
template void Runner::stepWith<IsaAvx512>(const double*, double*);
// Unlike stepWith, this entry advances epoch before solving, so no residual remembered from an
// earlier call is reused.
template double Runner::solveGroupWith<IsaAvx512>(int);
}  // namespace dk

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif
