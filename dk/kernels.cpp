#include "dk/kernels.h"

#include <cstring>

#include "dk/isa.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace dk {

namespace {

// Every kernel sums row r in the same order: two partial sums, column j
// feeding partial j % 2 up to the last even column count, combined as
// (p0 + p1), plus the last column when the count is odd. (Two partials let
// each pass hold more rows in registers, so that a column's broadcast serves
// four loads of the matrix; eight independent sums a pass still cover the
// multiply-add's latency.) The portable kernel rounds each product before it
// adds it; the AVX2 and AVX-512 kernels add it with one rounding (fused
// multiply-add), so those two agree bit for bit with each other and with a
// row-by-row sum in that order, and differ from the portable kernel by
// rounding. One order for every width keeps a render the same on both wide
// paths.
//
// The dot product sums in eight partials, element j into partial j % 8,
// combined as ((s0 + s4) + (s2 + s6)) + ((s1 + s5) + (s3 + s7)): one AVX-512
// register, or two AVX2 registers, of partials, the last elements loaded
// under a mask (a masked-off lane adds an exact zero).

#if defined(__x86_64__)
// SSE2, which every x86-64 processor has: two partial sums of eight rows in
// eight registers (written out, as the compiler's own vectorisation of the
// loop form spilled them).
void applyPortable(const double* m, int ld, int cols, const double* in, double* out) {
    constexpr int R = kPanelRows / 2;  // registers per partial sum
    const int n2 = cols & ~1;
    const std::size_t s = std::size_t(ld);
    for (int r0 = 0; r0 < ld; r0 += 2 * R) {
        __m128d p0[R], p1[R], t[R];
        for (int k = 0; k < R; ++k) p0[k] = p1[k] = t[k] = _mm_setzero_pd();
        const double* c = m + r0;
        int j = 0;
        for (; j < n2; j += 2, c += 2 * s) {
            const __m128d x0 = _mm_set1_pd(in[j]);
            for (int k = 0; k < R; ++k) p0[k] = _mm_add_pd(p0[k], _mm_mul_pd(_mm_loadu_pd(c + 2 * k), x0));
            const __m128d x1 = _mm_set1_pd(in[j + 1]);
            for (int k = 0; k < R; ++k) p1[k] = _mm_add_pd(p1[k], _mm_mul_pd(_mm_loadu_pd(c + s + 2 * k), x1));
        }
        if (j < cols) {
            const __m128d x = _mm_set1_pd(in[j]);
            for (int k = 0; k < R; ++k) t[k] = _mm_mul_pd(_mm_loadu_pd(c + 2 * k), x);
        }
        for (int k = 0; k < R; ++k) _mm_storeu_pd(out + r0 + 2 * k, _mm_add_pd(_mm_add_pd(p0[k], p1[k]), t[k]));
    }
}
#else
void applyPortable(const double* m, int ld, int cols, const double* in, double* out) {
    const int n2 = cols & ~1;
    const std::size_t s = std::size_t(ld);
    for (int r = 0; r < ld; ++r) {
        double p0 = 0.0, p1 = 0.0, t = 0.0;
        int j = 0;
        for (; j < n2; j += 2) {
            p0 += m[std::size_t(j) * s + std::size_t(r)] * in[j];
            p1 += m[std::size_t(j + 1) * s + std::size_t(r)] * in[j + 1];
        }
        if (j < cols) t = m[std::size_t(j) * s + std::size_t(r)] * in[j];
        out[r] = (p0 + p1) + t;
    }
}
#endif

void axpyPortable(const double* col, int ld, double a, double* out) {
    for (int r = 0; r < ld; ++r) out[r] += col[r] * a;
}

double dotPortable(const double* a, const double* b, int n) {
    double p[8] = {};
    for (int j = 0; j < n; ++j) p[j % 8] += a[j] * b[j];
    return ((p[0] + p[4]) + (p[2] + p[6])) + ((p[1] + p[5]) + (p[3] + p[7]));
}

#if defined(__x86_64__)

// 4 R rows from m: R registers per partial sum.
template <int R>
__attribute__((target("avx2,fma"), always_inline)) inline void applyAvx2Pass(const double* m, std::size_t s, int cols,
                                                                           const double* in, double* out) {
    const int n2 = cols & ~1;
    __m256d p0[R], p1[R], t[R];
    for (int k = 0; k < R; ++k) p0[k] = p1[k] = t[k] = _mm256_setzero_pd();
    const double* c = m;
    int j = 0;
    for (; j < n2; j += 2, c += 2 * s) {
        const __m256d x0 = _mm256_broadcast_sd(in + j);
        for (int k = 0; k < R; ++k) p0[k] = _mm256_fmadd_pd(_mm256_loadu_pd(c + 4 * k), x0, p0[k]);
        const __m256d x1 = _mm256_broadcast_sd(in + j + 1);
        for (int k = 0; k < R; ++k) p1[k] = _mm256_fmadd_pd(_mm256_loadu_pd(c + s + 4 * k), x1, p1[k]);
    }
    if (j < cols) {
        const __m256d x = _mm256_broadcast_sd(in + j);
        for (int k = 0; k < R; ++k) t[k] = _mm256_mul_pd(_mm256_loadu_pd(c + 4 * k), x);
    }
    for (int k = 0; k < R; ++k) _mm256_storeu_pd(out + 4 * k, _mm256_add_pd(_mm256_add_pd(p0[k], p1[k]), t[k]));
}

// Sixteen rows a pass, then eight.
__attribute__((target("avx2,fma"))) void applyAvx2(const double* m, int ld, int cols, const double* in,
                                               double* out) {
    const std::size_t s = std::size_t(ld);
    int r0 = 0;
    for (; r0 + 16 <= ld; r0 += 16) applyAvx2Pass<4>(m + r0, s, cols, in, out + r0);
    if (r0 < ld) applyAvx2Pass<2>(m + r0, s, cols, in, out + r0);
}

__attribute__((target("avx2,fma"))) void axpyAvx2(const double* col, int ld, double a, double* out) {
    const __m256d x = _mm256_set1_pd(a);
    for (int r = 0; r < ld; r += 4)
        _mm256_storeu_pd(out + r, _mm256_fmadd_pd(_mm256_loadu_pd(col + r), x, _mm256_loadu_pd(out + r)));
}

// The four partials (s0 + s4, s1 + s5, s2 + s6, s3 + s7) of a dot product to one sum.
__attribute__((target("avx2,fma"))) inline double combine4(__m256d q) {
    const __m128d lo = _mm256_castpd256_pd128(q), hi = _mm256_extractf128_pd(q, 1);
    const __m128d h = _mm_add_pd(lo, hi);  // (q0 + q2, q1 + q3)
    return _mm_cvtsd_f64(h) + _mm_cvtsd_f64(_mm_unpackhi_pd(h, h));
}

__attribute__((target("avx2,fma"))) double dotAvx2(const double* a, const double* b, int n) {
    __m256d p = _mm256_setzero_pd(), q = p;
    int j = 0;
    for (; j + 8 <= n; j += 8) {
        p = _mm256_fmadd_pd(_mm256_loadu_pd(a + j), _mm256_loadu_pd(b + j), p);
        q = _mm256_fmadd_pd(_mm256_loadu_pd(a + j + 4), _mm256_loadu_pd(b + j + 4), q);
    }
    if (j < n) {
        // Lane l of the two masks is on while j + l < n (l = 0..7).
        const __m256i lane = _mm256_set_epi64x(3, 2, 1, 0);
        const __m256i left = _mm256_set1_epi64x(n - j);
        const __m256i m0 = _mm256_cmpgt_epi64(left, lane);
        const __m256i m1 = _mm256_cmpgt_epi64(left, _mm256_add_epi64(lane, _mm256_set1_epi64x(4)));
        p = _mm256_fmadd_pd(_mm256_maskload_pd(a + j, m0), _mm256_maskload_pd(b + j, m0), p);
        q = _mm256_fmadd_pd(_mm256_maskload_pd(a + j + 4, m1), _mm256_maskload_pd(b + j + 4, m1), q);
    }
    return combine4(_mm256_add_pd(p, q));
}

__attribute__((target("avx512f,avx2,fma"))) double dotAvx512(const double* a, const double* b, int n) {
    __m512d p = _mm512_setzero_pd();
    int j = 0;
    for (; j + 8 <= n; j += 8) p = _mm512_fmadd_pd(_mm512_loadu_pd(a + j), _mm512_loadu_pd(b + j), p);
    if (j < n) {
        const __mmask8 m = __mmask8((1u << (n - j)) - 1u);
        p = _mm512_fmadd_pd(_mm512_maskz_loadu_pd(m, a + j), _mm512_maskz_loadu_pd(m, b + j), p);
    }
    // Lanes 4-7 onto 0-3 in registers (a store and scalar reloads would wait on the store):
    // (q0 + q4, q1 + q5, q2 + q6, q3 + q7), then combine4's ((s0 + s2) + (s1 + s3)). GCC 12 warns
    // that the extract's own unused operand is uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
    const __m256d lo = _mm512_castpd512_pd256(p), hi = _mm512_extractf64x4_pd(p, 1);
#pragma GCC diagnostic pop
    return combine4(_mm256_add_pd(lo, hi));
}

// 8 R rows from m: R registers per partial sum.
template <int R>
__attribute__((target("avx512f,avx2,fma"), always_inline)) inline void applyAvx512Pass(const double* m, std::size_t s,
                                                                                     int cols, const double* in,
                                                                                     double* out) {
    const int n2 = cols & ~1;
    __m512d p0[R], p1[R], t[R];
    for (int k = 0; k < R; ++k) p0[k] = p1[k] = t[k] = _mm512_setzero_pd();
    const double* c = m;
    int j = 0;
    for (; j < n2; j += 2, c += 2 * s) {
        const __m512d x0 = _mm512_set1_pd(in[j]);
        for (int k = 0; k < R; ++k) p0[k] = _mm512_fmadd_pd(_mm512_loadu_pd(c + 8 * k), x0, p0[k]);
        const __m512d x1 = _mm512_set1_pd(in[j + 1]);
        for (int k = 0; k < R; ++k) p1[k] = _mm512_fmadd_pd(_mm512_loadu_pd(c + s + 8 * k), x1, p1[k]);
    }
    if (j < cols) {
        const __m512d x = _mm512_set1_pd(in[j]);
        for (int k = 0; k < R; ++k) t[k] = _mm512_mul_pd(_mm512_loadu_pd(c + 8 * k), x);
    }
    for (int k = 0; k < R; ++k) _mm512_storeu_pd(out + 8 * k, _mm512_add_pd(_mm512_add_pd(p0[k], p1[k]), t[k]));
}

// Thirty-two rows a pass, then sixteen, then eight.
__attribute__((target("avx512f,avx2,fma"))) void applyAvx512(const double* m, int ld, int cols, const double* in,
                                                    double* out) {
    const std::size_t s = std::size_t(ld);
    int r0 = 0;
    for (; r0 + 32 <= ld; r0 += 32) applyAvx512Pass<4>(m + r0, s, cols, in, out + r0);
    for (; r0 + 16 <= ld; r0 += 16) applyAvx512Pass<2>(m + r0, s, cols, in, out + r0);
    if (r0 < ld) applyAvx512Pass<1>(m + r0, s, cols, in, out + r0);
}

__attribute__((target("avx512f,avx2,fma"))) void axpyAvx512(const double* col, int ld, double a, double* out) {
    const __m512d x = _mm512_set1_pd(a);
    for (int r = 0; r < ld; r += 8)
        _mm512_storeu_pd(out + r, _mm512_fmadd_pd(_mm512_loadu_pd(col + r), x, _mm512_loadu_pd(out + r)));
}

#endif

const PanelKernels kPortable{applyPortable, axpyPortable, dotPortable};
#if defined(__x86_64__)
const PanelKernels kAvx2{applyAvx2, axpyAvx2, dotAvx2};
const PanelKernels kAvx512{applyAvx512, axpyAvx512, dotAvx512};
#endif

struct Chosen {
    const PanelKernels* k;
    const char* name;
};

// The kernels of the path in use (dk/isa.h).
Chosen choose() {
#if defined(__x86_64__)
    if (isa() == Isa::Avx512) return {&kAvx512, "avx512"};
    if (isa() == Isa::Avx2) return {&kAvx2, "avx2"};
#endif
    return {&kPortable, "portable"};
}

const Chosen kChosen = choose();

}  // namespace

void panelApply(const double* m, int ld, int cols, const double* in, double* out) {
    kChosen.k->apply(m, ld, cols, in, out);
}

void panelAxpy(const double* col, int ld, double a, double* out) { kChosen.k->axpy(col, ld, a, out); }

double dot(const double* a, const double* b, int n) { return kChosen.k->dot(a, b, n); }

const char* panelKernel() { return kChosen.name; }

const PanelKernels* panelKernels(const char* name) {
    if (std::strcmp(name, "portable") == 0) return &kPortable;
#if defined(__x86_64__)
    if (std::strcmp(name, "avx2") == 0 && isaSupported(Isa::Avx2)) return &kAvx2;
    if (std::strcmp(name, "avx512") == 0 && isaSupported(Isa::Avx512)) return &kAvx512;
#endif
    return nullptr;
}

}  // namespace dk
