// Column-major matrix-vector kernels for the runner's per-sample operators.
//
// A panel is a rows x cols matrix stored column by column with the column
// stride `ld` (rows rounded up to kPanelRows, the padding zero), so that one
// pass over the columns updates every row with wide registers and reads the
// matrix exactly once.
//
// The kernel is chosen once when the library loads: AVX-512, AVX2 or
// portable code. All of them sum a row in one fixed order (see kernels.cpp),
// so their results are bit-identical.
//
// Per-sample: every function here (no allocation, no locks, no exceptions).
#pragma once

#include <cstddef>

namespace dk {

// Row count granularity of a panel: a whole number of the widest registers.
inline constexpr int kPanelRows = 8;

inline constexpr int panelStride(int rows) { return (rows + kPanelRows - 1) / kPanelRows * kPanelRows; }

// out[r] = sum over j < cols of m[j*ld + r] * in[j], for r < ld.
void panelApply(const double* m, int ld, int cols, const double* in, double* out);
// out[r] += a * col[r] for r < ld.
void panelAxpy(const double* col, int ld, double a, double* out);

// The name of the kernel in use: "avx512", "avx2" or "portable".
const char* panelKernel();

// The three kernels by name, for tests that compare them; null where the
// processor lacks the instructions.
struct PanelKernels {
    void (*apply)(const double*, int, int, const double*, double*);
    void (*axpy)(const double*, int, double, double*);
};
const PanelKernels* panelKernels(const char* name);

}  // namespace dk
