// The runner's per-sample code for the baseline path (dk/isa.h).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "dk/dense.h"
#include "dk/isa.h"
#include "dk/kernels.h"
#include "dk/runner.h"

#include "dk/runner_step.h"

namespace dk {
template void Runner::stepWith<IsaBaseline>(const double*, double*);
template double Runner::solveGroupWith<IsaBaseline>(int);
}  // namespace dk
