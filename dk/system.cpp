#include "dk/system.h"

#include <cstddef>

#include "dk/isa.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace dk {

namespace {

// Appends the entries of row r of m that are not exactly zero (-0.0 compares
// equal to zero and is dropped, NaN is kept), at columns offset + j.
void pushRow(Sys::Csr& o, const Mat& m, int r, int offset) {
    // A block with fewer rows than the operator, such as an empty 0 x 0 one, just adds nothing
    // here.
    if (r >= m.rows) return;
    const double* row = m.data.data() + std::size_t(r) * std::size_t(m.cols);
    for (int j = 0; j < m.cols; ++j) {
        if (row[j] != 0.0) {
            o.ci.push_back(offset + j);
            o.cv.push_back(row[j]);
        }
    }
}

// Needed for empty rows as well: rows with 2, 0 and 1 entries give rp = 0, 2, 2, 3, and row r owns
// the entries from rp[r] up to rp[r + 1].
void endRow(Sys::Csr& o) { o.rp.push_back(int(o.ci.size())); }

// Reserves room for a completely filled operator, so the pushes that follow do not reallocate. The
// leading 0 in rp is the start of row 0.
void startOp(Sys::Csr& o, int rows, int cols) {
    o.rp.reserve(std::size_t(rows) + 1);
    o.ci.reserve(std::size_t(rows) * std::size_t(cols));
    o.cv.reserve(std::size_t(rows) * std::size_t(cols));
    o.rp.assign(1, 0);
    o.ci.clear();
    o.cv.clear();
}

void clearOp(Sys::Csr& o) {
    o.rp.clear();
    o.ci.clear();
    o.cv.clear();
    o.dv.clear();
    o.ncol = 0;
    o.dense = false;
}

}  // namespace

// Call it once all rows are closed, since the entry count is read from the end of rp. The dense
// copy is row-major: with 3 columns, an entry in row 1, column 2 lands in dv[5]. The sparse arrays
// are kept either way.
void Sys::Csr::fin(int ncols, bool allowDense) {
    ncol = ncols;
    const int rows = rowCount();
    const long long entries = rp.empty() ? 0 : rp.back();
    if (denseFor(rows, ncols, entries, allowDense)) {
        dense = true;
        dv.assign(std::size_t(rows) * std::size_t(ncols), 0.0);
        for (int r = 0; r < rows; ++r)
            for (int k = rp[r]; k < rp[r + 1]; ++k) dv[std::size_t(r) * std::size_t(ncols) + std::size_t(ci[k])] = cv[k];
    } else {
        dense = false;
        dv.clear();
    }
}

namespace {

// Two lanes of doubles: one SSE2 register on any x86-64.
typedef double V2 __attribute__((vector_size(16)));

// Copying through memcpy lets p have any alignment; reading through a V2 pointer would demand 16
// bytes.
inline V2 load2(const double* p) {
    V2 v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

// Dense rows times in. Each row keeps four partial sums (column j feeds
// partial j % 4, held as two two-lane registers) plus one for the columns
// past the last multiple of four; rows are taken four at a time so that each
// load of `in` serves four rows.
void denseApply(const double* m, int rows, int ncol, const double* in, double* out) {
    const std::size_t n = std::size_t(ncol);
    // Rounds down to a multiple of four: with 10 columns n4 is 8, and columns 8 and 9 go to the
    // separate tail sums.
    const std::size_t n4 = n & ~std::size_t(3);
    int r = 0;
    for (; r + 4 <= rows; r += 4, m += 4 * n) {
        const double* m0 = m;
        const double* m1 = m + n;
        const double* m2 = m + 2 * n;
        const double* m3 = m + 3 * n;
        V2 a0 = {0, 0}, b0 = a0, a1 = a0, b1 = a0, a2 = a0, b2 = a0, a3 = a0, b3 = a0;
        for (std::size_t j = 0; j < n4; j += 4) {
            const V2 x = load2(in + j), y = load2(in + j + 2);
            a0 += load2(m0 + j) * x;
            b0 += load2(m0 + j + 2) * y;
            a1 += load2(m1 + j) * x;
            b1 += load2(m1 + j + 2) * y;
            a2 += load2(m2 + j) * x;
            b2 += load2(m2 + j + 2) * y;
            a3 += load2(m3 + j) * x;
            b3 += load2(m3 + j + 2) * y;
        }
        double t0 = 0, t1 = 0, t2 = 0, t3 = 0;
        for (std::size_t j = n4; j < n; ++j) {
            t0 += m0[j] * in[j];
            t1 += m1[j] * in[j];
            t2 += m2[j] * in[j];
            t3 += m3[j] * in[j];
        }
        // The order of additions is (p0 + p2) + (p1 + p3) + tail, where pk is partial k. finish()
        // repeats it exactly; regrouping either one would change the last bits between processors.
        const V2 s0 = a0 + b0, s1 = a1 + b1, s2 = a2 + b2, s3 = a3 + b3;
        out[r] = (s0[0] + s0[1]) + t0;
        out[r + 1] = (s1[0] + s1[1]) + t1;
        out[r + 2] = (s2[0] + s2[1]) + t2;
        out[r + 3] = (s3[0] + s3[1]) + t3;
    }
    // The last one to three rows use the same partial sums as the blocks of four, so a row's
    // result does not depend on its position.
    for (; r < rows; ++r, m += n) {
        V2 a = {0, 0}, b = a;
        for (std::size_t j = 0; j < n4; j += 4) {
            a += load2(m + j) * load2(in + j);
            b += load2(m + j + 2) * load2(in + j + 2);
        }
        double t = 0;
        for (std::size_t j = n4; j < n; ++j) t += m[j] * in[j];
        const V2 s = a + b;
        out[r] = (s[0] + s[1]) + t;
    }
}

#if defined(__x86_64__)
// The same sums with one four-lane register per row (lane k holds partial k),
// for processors with AVX2: every addition and multiplication is the same as
// in denseApply, in the same order, so the results are bit-identical.
__attribute__((target("avx2"), always_inline)) inline double finish(__m256d a, double t) {
    // Adding the low and high halves gives the lanes p0 + p2 and p1 + p3, the same pairs as a + b
    // in denseApply().
    const __m128d s = _mm_add_pd(_mm256_castpd256_pd128(a), _mm256_extractf128_pd(a, 1));
    return (_mm_cvtsd_f64(s) + _mm_cvtsd_f64(_mm_unpackhi_pd(s, s))) + t;
}

// The target attribute allows AVX2 instructions in this function alone, so it may be called only
// after the processor check.
__attribute__((target("avx2"))) void denseApplyAvx2(const double* m, int rows, int ncol, const double* in,
                                                     double* out) {
    const std::size_t n = std::size_t(ncol);
    const std::size_t n4 = n & ~std::size_t(3);
    int r = 0;
    for (; r + 4 <= rows; r += 4, m += 4 * n) {
        const double* m0 = m;
        const double* m1 = m + n;
        const double* m2 = m + 2 * n;
        const double* m3 = m + 3 * n;
        __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
        for (std::size_t j = 0; j < n4; j += 4) {
            const __m256d x = _mm256_loadu_pd(in + j);
            // Multiply and add stay separate: a fused operation rounds once instead of twice and
            // would break the match with denseApply().
            a0 = _mm256_add_pd(a0, _mm256_mul_pd(_mm256_loadu_pd(m0 + j), x));
            a1 = _mm256_add_pd(a1, _mm256_mul_pd(_mm256_loadu_pd(m1 + j), x));
            a2 = _mm256_add_pd(a2, _mm256_mul_pd(_mm256_loadu_pd(m2 + j), x));
            a3 = _mm256_add_pd(a3, _mm256_mul_pd(_mm256_loadu_pd(m3 + j), x));
        }
        double t0 = 0, t1 = 0, t2 = 0, t3 = 0;
        for (std::size_t j = n4; j < n; ++j) {
            t0 += m0[j] * in[j];
            t1 += m1[j] * in[j];
            t2 += m2[j] * in[j];
            t3 += m3[j] * in[j];
        }
        out[r] = finish(a0, t0);
        out[r + 1] = finish(a1, t1);
        out[r + 2] = finish(a2, t2);
        out[r + 3] = finish(a3, t3);
    }
    for (; r < rows; ++r, m += n) {
        __m256d a = _mm256_setzero_pd();
        for (std::size_t j = 0; j < n4; j += 4)
            a = _mm256_add_pd(a, _mm256_mul_pd(_mm256_loadu_pd(m + j), _mm256_loadu_pd(in + j)));
        double t = 0;
        for (std::size_t j = n4; j < n; ++j) t += m[j] * in[j];
        out[r] = finish(a, t);
    }
}

bool detectAvx2() {
    // This runs during static initialization, possibly before the runtime has filled in its
    // processor data, so the explicit init has to come first.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

// Decided once when the library loads.
const bool kAvx2 = detectAvx2();
#endif

}  // namespace

void denseRows(const double* m, int rows, int ncol, const double* in, double* out) {
#if defined(__x86_64__)
    // If another static initializer calls in before kAvx2 is set, it still reads as false and the
    // SSE2 kernel gives the same result.
    if (kAvx2) {
        denseApplyAvx2(m, rows, ncol, in, out);
        return;
    }
#endif
    denseApply(m, rows, ncol, in, out);
}

// in and out must not overlap, because results are stored while later rows still read in. in needs
// ncol values and out one per row.
void Sys::Csr::apply(const double* in, double* out) const {
    const int rows = rowCount();
    if (dense) {
        denseRows(dv.data(), rows, ncol, in, out);
        return;
    }
    const int* p = rp.data();
    const int* c = ci.data();
    const double* v = cv.data();
    for (int r = 0; r < rows; ++r) {
        double s = 0.0;
        for (int k = p[r]; k < p[r + 1]; ++k) s += v[k] * in[c[k]];
        out[r] = s;
    }
}

// Empties the matrices and operators but leaves the dimensions and entry counts as they are.
void Sys::clearBody() {
    portsOnly = false;
    for (Mat* m : {&A, &B, &C, &D, &E, &F, &G, &H, &K, &Ft}) m->zero(0, 0);
    outPort.clear();
    for (Csr* o : {&de, &ff, &abc, &ghk}) clearOp(*o);
}

namespace {

// Entries of rows 0 .. rows-1 of m that pushRow would store.
// Two lanes at a time: a lane's comparison is all ones (-1) where pushRow would keep the entry.
inline __attribute__((always_inline)) long long entriesOfBody(const Mat& m, int rows) {
    typedef double D2 __attribute__((vector_size(16)));
    typedef long long L2 __attribute__((vector_size(16)));
    const int r = rows < m.rows ? rows : m.rows;
    const double* d = m.data.data();
    const std::size_t all = std::size_t(r) * std::size_t(m.cols);
    L2 a0 = {0, 0}, a1 = a0, a2 = a0, a3 = a0;
    const D2 zero = {0.0, 0.0};
    std::size_t k = 0;
    for (; k + 8 <= all; k += 8) {
        D2 v0, v1, v2, v3;
        __builtin_memcpy(&v0, d + k, sizeof v0);
        __builtin_memcpy(&v1, d + k + 2, sizeof v1);
        __builtin_memcpy(&v2, d + k + 4, sizeof v2);
        __builtin_memcpy(&v3, d + k + 6, sizeof v3);
        a0 -= (v0 != zero);
        a1 -= (v1 != zero);
        a2 -= (v2 != zero);
        a3 -= (v3 != zero);
    }
    const L2 acc = (a0 + a1) + (a2 + a3);
    long long n = acc[0] + acc[1];
    for (; k < all; ++k) n += d[k] != 0.0;
    return n;
}

// The same for the path in use (dk/isa.h): the body compiled for AVX2 and for the baseline, chosen
// by a plain test rather than an ifunc, which runs before a sanitizer's runtime is ready.
__attribute__((target("avx2"))) long long entriesOfAvx2(const Mat& m, int rows) { return entriesOfBody(m, rows); }
long long entriesOfBaseline(const Mat& m, int rows) { return entriesOfBody(m, rows); }
long long entriesOf(const Mat& m, int rows) {
    return isa() == Isa::Baseline ? entriesOfBaseline(m, rows) : entriesOfAvx2(m, rows);
}

void transpose(const Mat& F, Mat& Ft) {
    Ft.zero(F.cols, F.rows);
    for (int i = 0; i < F.rows; ++i)
        for (int j = 0; j < F.cols; ++j) Ft(j, i) = F(i, j);
}

}  // namespace

// Builds only Ft and the ff operator. For the other three it empties the storage and records how
// many entries finish() would have put in them, so their size is known without building them.
void Sys::finishPortsOnly() {
    transpose(F, Ft);
    startOp(ff, ni, ni);
    for (int r = 0; r < ni; ++r) {
        pushRow(ff, F, r, 0);
        endRow(ff);
    }
    ff.fin(ni, false);
    for (Csr* o : {&de, &abc, &ghk}) clearOp(*o);
    deEntries = entriesOf(D, ni) + entriesOf(E, ni);
    abcEntries = entriesOf(A, nx) + entriesOf(B, nx) + entriesOf(C, nx);
    ghkEntries = entriesOf(G, no) + entriesOf(H, no) + entriesOf(K, no);
    portsOnly = true;
}

// The column offsets fix the layout of the input vector: nx values first, then nu, then ni. With
// nx = 3 and nu = 2, column 1 of E becomes column 4 and column 0 of C becomes column 5. Callers of
// apply() must join their vectors in this order.
void Sys::finish() {
    portsOnly = false;
    transpose(F, Ft);

    startOp(de, ni, nx + nu);
    for (int r = 0; r < ni; ++r) {
        pushRow(de, D, r, 0);
        pushRow(de, E, r, nx);
        endRow(de);
    }
    startOp(ff, ni, ni);
    for (int r = 0; r < ni; ++r) {
        pushRow(ff, F, r, 0);
        endRow(ff);
    }
    // Blocks are pushed from left to right, which keeps the column indices ascending within a row.
    startOp(abc, nx, nx + nu + ni);
    for (int r = 0; r < nx; ++r) {
        pushRow(abc, A, r, 0);
        pushRow(abc, B, r, nx);
        pushRow(abc, C, r, nx + nu);
        endRow(abc);
    }
    startOp(ghk, no, nx + nu + ni);
    for (int r = 0; r < no; ++r) {
        pushRow(ghk, G, r, 0);
        pushRow(ghk, H, r, nx);
        pushRow(ghk, K, r, nx + nu);
        endRow(ghk);
    }
    de.fin(nx + nu, false);
    ff.fin(ni, false);
    abc.fin(nx + nu + ni, false);
    ghk.fin(nx + nu + ni, false);
}

}  // namespace dk
