// Column-major matrix-vector kernels for the runner's per-sample operators.
//
// A panel is a rows x cols matrix stored column by column with the column
// stride `ld` (rows rounded up to kPanelRows, the padding zero), so that one
// pass over the columns updates every row with wide registers and reads the
// matrix exactly once.
//
// The kernels are those of the instruction-set path chosen when the library
// loads (dk/isa.h): AVX-512, AVX2 or portable code. All of them sum in one
// fixed order (see kernels.cpp); the two wide ones with fused multiply-adds,
// so that they agree bit for bit and differ from the portable one by rounding.
//
// Per-sample: every function here (no allocation, no locks, no exceptions).
#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace dk {

// Row count granularity of a panel: a whole number of the widest registers.
inline constexpr int kPanelRows = 8;

// Storage of panels on cache-line boundaries: with the column stride a whole
// number of registers, every register load of a column then lies within one
// cache line (a panel pass on storage merely 16-byte aligned measured 1.7
// times slower, half its loads split across two lines).
template <class T>
struct LineAligned {
    using value_type = T;
    static constexpr std::align_val_t kLine{64};
    LineAligned() = default;
    template <class U>
    LineAligned(const LineAligned<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kLine)); }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, kLine); }
    template <class U>
    bool operator==(const LineAligned<U>&) const noexcept {
        return true;
    }
};
using PanelStore = std::vector<double, LineAligned<double>>;

inline constexpr int panelStride(int rows) { return (rows + kPanelRows - 1) / kPanelRows * kPanelRows; }

// out[r] = sum over j < cols of m[j*ld + r] * in[j], for r < ld.
void panelApply(const double* m, int ld, int cols, const double* in, double* out);
// out[r] += a * col[r] for r < ld.
void panelAxpy(const double* col, int ld, double a, double* out);

// sum over j < n of a[j] * b[j], in the kernels' fixed order.
double dot(const double* a, const double* b, int n);

// The name of the kernel in use: "avx512", "avx2" or "portable".
const char* panelKernel();

// The three kernels by name, for tests that compare them; null where the
// processor lacks the instructions.
struct PanelKernels {
    void (*apply)(const double*, int, int, const double*, double*);
    void (*axpy)(const double*, int, double, double*);
    double (*dot)(const double*, const double*, int);
};
const PanelKernels* panelKernels(const char* name);

}  // namespace dk
