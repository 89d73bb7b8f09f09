#include "dk/kernels.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace dk {

namespace {

// Every kernel sums row r in the same order: four partial sums, column j
// feeding partial j % 4 up to the last multiple of four, combined as
// (p0 + p2) + (p1 + p3), plus the sum of the remaining columns; each product
// is rounded before it is added (no fused multiply-add). The results are
// therefore bit-identical on every processor and to a row-by-row dense sum
// in that order. In hard clipping the Newton solve stops anywhere within its
// tolerance, so a last-bit change of one operator can move a sample by
// parts per million; identical sums keep renders reproducible.

constexpr int kChunk = 16;  // rows per pass of the portable kernel

void applyPortable(const double* m, int ld, int cols, const double* in, double* out) {
    const int n4 = cols & ~3;
    for (int r0 = 0; r0 < ld; r0 += kChunk) {
        const int nr = ld - r0 < kChunk ? ld - r0 : kChunk;
        double p0[kChunk] = {}, p1[kChunk] = {}, p2[kChunk] = {}, p3[kChunk] = {}, t[kChunk] = {};
        const double* c = m + r0;
        const std::size_t s = std::size_t(ld);
        int j = 0;
        for (; j < n4; j += 4, c += 4 * s) {
            const double x0 = in[j], x1 = in[j + 1], x2 = in[j + 2], x3 = in[j + 3];
            for (int r = 0; r < nr; ++r) {
                p0[r] += c[r] * x0;
                p1[r] += c[s + r] * x1;
                p2[r] += c[2 * s + r] * x2;
                p3[r] += c[3 * s + r] * x3;
            }
        }
        for (; j < cols; ++j, c += s)
            for (int r = 0; r < nr; ++r) t[r] += c[r] * in[j];
        for (int r = 0; r < nr; ++r) out[r0 + r] = ((p0[r] + p2[r]) + (p1[r] + p3[r])) + t[r];
    }
}

void axpyPortable(const double* col, int ld, double a, double* out) {
    for (int r = 0; r < ld; ++r) out[r] += col[r] * a;
}

#if defined(__x86_64__)

// Rows [from, ld), eight a pass (two registers per partial sum).
__attribute__((target("avx2"))) void applyAvx2From(int from, const double* m, int ld, int cols, const double* in,
                                                   double* out) {
    const int n4 = cols & ~3;
    const std::size_t s = std::size_t(ld);
    for (int r0 = from; r0 < ld; r0 += 8) {
        __m256d a0 = _mm256_setzero_pd(), b0 = a0, a1 = a0, b1 = a0, a2 = a0, b2 = a0, a3 = a0, b3 = a0;
        const double* c = m + r0;
        int j = 0;
        for (; j < n4; j += 4, c += 4 * s) {
            __m256d x = _mm256_broadcast_sd(in + j);
            a0 = _mm256_add_pd(a0, _mm256_mul_pd(_mm256_loadu_pd(c), x));
            b0 = _mm256_add_pd(b0, _mm256_mul_pd(_mm256_loadu_pd(c + 4), x));
            x = _mm256_broadcast_sd(in + j + 1);
            a1 = _mm256_add_pd(a1, _mm256_mul_pd(_mm256_loadu_pd(c + s), x));
            b1 = _mm256_add_pd(b1, _mm256_mul_pd(_mm256_loadu_pd(c + s + 4), x));
            x = _mm256_broadcast_sd(in + j + 2);
            a2 = _mm256_add_pd(a2, _mm256_mul_pd(_mm256_loadu_pd(c + 2 * s), x));
            b2 = _mm256_add_pd(b2, _mm256_mul_pd(_mm256_loadu_pd(c + 2 * s + 4), x));
            x = _mm256_broadcast_sd(in + j + 3);
            a3 = _mm256_add_pd(a3, _mm256_mul_pd(_mm256_loadu_pd(c + 3 * s), x));
            b3 = _mm256_add_pd(b3, _mm256_mul_pd(_mm256_loadu_pd(c + 3 * s + 4), x));
        }
        __m256d ta = _mm256_setzero_pd(), tb = ta;
        for (; j < cols; ++j, c += s) {
            const __m256d x = _mm256_broadcast_sd(in + j);
            ta = _mm256_add_pd(ta, _mm256_mul_pd(_mm256_loadu_pd(c), x));
            tb = _mm256_add_pd(tb, _mm256_mul_pd(_mm256_loadu_pd(c + 4), x));
        }
        _mm256_storeu_pd(out + r0, _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(a0, a2), _mm256_add_pd(a1, a3)), ta));
        _mm256_storeu_pd(out + r0 + 4,
                         _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(b0, b2), _mm256_add_pd(b1, b3)), tb));
    }
}

__attribute__((target("avx2"))) void applyAvx2(const double* m, int ld, int cols, const double* in,
                                               double* out) {
    applyAvx2From(0, m, ld, cols, in, out);
}

__attribute__((target("avx2"))) void axpyAvx2(const double* col, int ld, double a, double* out) {
    const __m256d x = _mm256_set1_pd(a);
    for (int r = 0; r < ld; r += 4)
        _mm256_storeu_pd(out + r, _mm256_add_pd(_mm256_loadu_pd(out + r), _mm256_mul_pd(_mm256_loadu_pd(col + r), x)));
}

// Sixteen rows a pass (two registers per partial sum).
__attribute__((target("avx512f"))) void applyAvx512(const double* m, int ld, int cols, const double* in,
                                                    double* out) {
    const int n4 = cols & ~3;
    const std::size_t s = std::size_t(ld);
    int r0 = 0;
    for (; r0 + 16 <= ld; r0 += 16) {
        __m512d a0 = _mm512_setzero_pd(), b0 = a0, a1 = a0, b1 = a0, a2 = a0, b2 = a0, a3 = a0, b3 = a0;
        const double* c = m + r0;
        int j = 0;
        for (; j < n4; j += 4, c += 4 * s) {
            __m512d x = _mm512_set1_pd(in[j]);
            a0 = _mm512_add_pd(a0, _mm512_mul_pd(_mm512_loadu_pd(c), x));
            b0 = _mm512_add_pd(b0, _mm512_mul_pd(_mm512_loadu_pd(c + 8), x));
            x = _mm512_set1_pd(in[j + 1]);
            a1 = _mm512_add_pd(a1, _mm512_mul_pd(_mm512_loadu_pd(c + s), x));
            b1 = _mm512_add_pd(b1, _mm512_mul_pd(_mm512_loadu_pd(c + s + 8), x));
            x = _mm512_set1_pd(in[j + 2]);
            a2 = _mm512_add_pd(a2, _mm512_mul_pd(_mm512_loadu_pd(c + 2 * s), x));
            b2 = _mm512_add_pd(b2, _mm512_mul_pd(_mm512_loadu_pd(c + 2 * s + 8), x));
            x = _mm512_set1_pd(in[j + 3]);
            a3 = _mm512_add_pd(a3, _mm512_mul_pd(_mm512_loadu_pd(c + 3 * s), x));
            b3 = _mm512_add_pd(b3, _mm512_mul_pd(_mm512_loadu_pd(c + 3 * s + 8), x));
        }
        __m512d ta = _mm512_setzero_pd(), tb = ta;
        for (; j < cols; ++j, c += s) {
            const __m512d x = _mm512_set1_pd(in[j]);
            ta = _mm512_add_pd(ta, _mm512_mul_pd(_mm512_loadu_pd(c), x));
            tb = _mm512_add_pd(tb, _mm512_mul_pd(_mm512_loadu_pd(c + 8), x));
        }
        _mm512_storeu_pd(out + r0, _mm512_add_pd(_mm512_add_pd(_mm512_add_pd(a0, a2), _mm512_add_pd(a1, a3)), ta));
        _mm512_storeu_pd(out + r0 + 8, _mm512_add_pd(_mm512_add_pd(_mm512_add_pd(b0, b2), _mm512_add_pd(b1, b3)), tb));
    }
    if (r0 < ld) applyAvx2From(r0, m, ld, cols, in, out);  // the last eight rows
}

__attribute__((target("avx512f"))) void axpyAvx512(const double* col, int ld, double a, double* out) {
    const __m512d x = _mm512_set1_pd(a);
    for (int r = 0; r < ld; r += 8)
        _mm512_storeu_pd(out + r, _mm512_add_pd(_mm512_loadu_pd(out + r), _mm512_mul_pd(_mm512_loadu_pd(col + r), x)));
}

#endif

const PanelKernels kPortable{applyPortable, axpyPortable};
#if defined(__x86_64__)
const PanelKernels kAvx2{applyAvx2, axpyAvx2};
const PanelKernels kAvx512{applyAvx512, axpyAvx512};
#endif

struct Chosen {
    const PanelKernels* k;
    const char* name;
};

// Decided once when the library loads, by a plain function (not an ifunc,
// which runs before a sanitizer's runtime is ready).
Chosen choose() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return {&kAvx512, "avx512"};
    if (__builtin_cpu_supports("avx2")) return {&kAvx2, "avx2"};
#endif
    return {&kPortable, "portable"};
}

const Chosen kChosen = choose();

}  // namespace

void panelApply(const double* m, int ld, int cols, const double* in, double* out) {
    kChosen.k->apply(m, ld, cols, in, out);
}

void panelAxpy(const double* col, int ld, double a, double* out) { kChosen.k->axpy(col, ld, a, out); }

const char* panelKernel() { return kChosen.name; }

const PanelKernels* panelKernels(const char* name) {
    if (std::strcmp(name, "portable") == 0) return &kPortable;
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (std::strcmp(name, "avx2") == 0 && __builtin_cpu_supports("avx2")) return &kAvx2;
    if (std::strcmp(name, "avx512") == 0 && __builtin_cpu_supports("avx512f")) return &kAvx512;
#endif
    return nullptr;
}

}  // namespace dk
