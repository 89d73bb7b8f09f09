#include "dk/dense.h"

#include <cmath>
#include <type_traits>
#include <utility>

namespace dk {

namespace {

// A pivot is usable when its magnitude is at least kPivotMin. Written as a
// negated comparison so that a NaN pivot counts as singular too: a NaN can
// only turn the whole solution into NaN.
inline bool tooSmall(double mag) { return !(mag >= kPivotMin); }

// Calls f(integral_constant<int, I>) for I = B .. E-1, with I a compile-time constant.
template <int B, class F, int... I>
inline void unrollSeq(F& f, std::integer_sequence<int, I...>) {
    (f(std::integral_constant<int, B + I>{}), ...);
}
template <int B, int E, class F>
inline void unroll(F&& f) {
    if constexpr (E > B) unrollSeq<B>(f, std::make_integer_sequence<int, E - B>{});
}

// Elimination of column K of the N x N system, then the columns after it.
// The operations and their order are exactly those of solveGeneral.
template <int N, int K>
inline bool eliminate(double* a, double* b) {
    int p = K;
    double best = std::fabs(a[K * N + K]);
    unroll<K + 1, N>([&](auto i) {
        const double m = std::fabs(a[i * N + K]);
        if (m > best) {
            best = m;
            p = i;
        }
    });
    if (tooSmall(best)) return false;
    if (p != K) {
        double* rk = a + K * N;
        double* rp = a + p * N;
        unroll<K, N>([&](auto j) { std::swap(rk[j], rp[j]); });
        std::swap(b[K], b[p]);
    }
    const double inv = 1.0 / a[K * N + K];
    unroll<K + 1, N>([&](auto i) {
        const double l = a[i * N + K] * inv;
        if (l != 0.0) {
            unroll<K + 1, N>([&](auto j) { a[i * N + j] -= l * a[K * N + j]; });
            b[i] -= l * b[K];
        }
    });
    if constexpr (K + 1 < N)
        return eliminate<N, K + 1>(a, b);
    else
        return true;
}

template <int N, int I>
inline void backRow(const double* a, double* b) {
    double s = 0.0;
    unroll<I + 1, N>([&](auto j) { s += a[I * N + j] * b[j]; });
    b[I] = (b[I] - s) / a[I * N + I];
}

template <int N>
bool solveFixed(double* a, double* b) {
    if (!eliminate<N, 0>(a, b)) return false;
    unroll<0, N>([&](auto k) { backRow<N, N - 1 - k>(a, b); });
    return true;
}

}  // namespace

bool solveGeneral(int n, double* a, double* b) {
    for (int k = 0; k < n; ++k) {
        int p = k;
        double best = std::fabs(a[k * n + k]);
        for (int i = k + 1; i < n; ++i) {
            const double m = std::fabs(a[i * n + k]);
            if (m > best) {
                best = m;
                p = i;
            }
        }
        if (tooSmall(best)) return false;
        if (p != k) {
            for (int j = k; j < n; ++j) std::swap(a[k * n + j], a[p * n + j]);
            std::swap(b[k], b[p]);
        }
        const double inv = 1.0 / a[k * n + k];
        for (int i = k + 1; i < n; ++i) {
            const double l = a[i * n + k] * inv;
            if (l != 0.0) {
                for (int j = k + 1; j < n; ++j) a[i * n + j] -= l * a[k * n + j];
                b[i] -= l * b[k];
            }
        }
    }
    for (int i = n - 1; i >= 0; --i) {
        double s = 0.0;
        for (int j = i + 1; j < n; ++j) s += a[i * n + j] * b[j];
        b[i] = (b[i] - s) / a[i * n + i];
    }
    return true;
}

bool invert(Mat& m) {
    Mat work;
    return invert(m, work);
}

// Gauss-Jordan elimination on [m | I]. The right half is kept with its
// columns in the order they fill: column k of I joins the computation only
// when the row holding its 1 becomes the pivot row (step k), and until then
// every other row holds an exact zero there. Stored in that order, the part
// still zero is never touched (half the work of carrying all of I), every
// entry that is computed goes through the same operations as with the whole
// identity, and the columns are put back in place at the end.
bool invert(Mat& m, Mat& x) {
    const int n = m.rows;
    if (n < 1) {
        m.zero(n < 0 ? 0 : n, n < 0 ? 0 : n);
        return true;
    }
    // The input stride must hold a full row; anything else is not a square matrix.
    if (m.cols < n || m.data.size() < std::size_t(n) * std::size_t(m.cols)) return false;
    const std::size_t s = std::size_t(m.cols);
    const std::size_t un = std::size_t(n);
    // n x n for the right half, then one row: the column of I each row's 1
    // belongs to (exact integers).
    x.zero(n + 1, n);
    double* a = m.data.data();
    double* xd = x.data.data();
    double* own = xd + un * un;
    for (std::size_t i = 0; i < un; ++i) own[i] = double(i);
    for (std::size_t k = 0; k < un; ++k) {
        std::size_t p = k;
        double best = std::fabs(a[k * s + k]);
        for (std::size_t i = k + 1; i < un; ++i) {
            const double v = std::fabs(a[i * s + k]);
            if (v > best) {
                best = v;
                p = i;
            }
        }
        if (tooSmall(best)) return false;
        // Columns left of k are never read again (pivots and multipliers come
        // from columns k and beyond), so only columns k.. of m are carried.
        if (p != k) {
            for (std::size_t j = k; j < un; ++j) std::swap(a[k * s + j], a[p * s + j]);
            for (std::size_t j = 0; j < k; ++j) std::swap(xd[k * un + j], xd[p * un + j]);
            std::swap(own[k], own[p]);
        }
        // The pivot row's 1 joins as stored column k.
        xd[k * un + k] = 1.0;
        const std::size_t cols = k + 1;
        const double inv = 1.0 / a[k * s + k];
        for (std::size_t j = k; j < un; ++j) a[k * s + j] *= inv;
        for (std::size_t j = 0; j < cols; ++j) xd[k * un + j] *= inv;
        const double* ak = a + k * s;
        const double* xk = xd + k * un;
        for (std::size_t l = 0; l < un; ++l) {
            if (l == k) continue;
            const double f = a[l * s + k];
            if (f == 0.0) continue;
            double* al = a + l * s;
            for (std::size_t j = k; j < un; ++j) al[j] -= f * ak[j];
            double* xl = xd + l * un;
            for (std::size_t j = 0; j < cols; ++j) xl[j] -= f * xk[j];
        }
    }
    // Stored column k is column own[k] of the inverse.
    m.zero(n, n);
    double* md = m.data.data();
    for (std::size_t i = 0; i < un; ++i)
        for (std::size_t k = 0; k < un; ++k) md[i * un + std::size_t(own[k])] = xd[i * un + k];
    return true;
}

bool solveAny(int n, double* a, double* b) {
    switch (n) {
        case 1:
            if (tooSmall(std::fabs(a[0]))) return false;
            b[0] = b[0] / a[0];
            return true;
        case 2: return solveFixed<2>(a, b);
        case 3: return solveFixed<3>(a, b);
        case 4: return solveFixed<4>(a, b);
        case 5: return solveFixed<5>(a, b);
        case 6: return solveFixed<6>(a, b);
        case 7: return solveFixed<7>(a, b);
        case 8: return solveFixed<8>(a, b);
        case 9: return solveFixed<9>(a, b);
        case 10: return solveFixed<10>(a, b);
        case 11: return solveFixed<11>(a, b);
        case 12: return solveFixed<12>(a, b);
        case 13: return solveFixed<13>(a, b);
        case 14: return solveFixed<14>(a, b);
        case 15: return solveFixed<15>(a, b);
        case 16: return solveFixed<16>(a, b);
        default: return n < 1 ? true : solveGeneral(n, a, b);
    }
}

}  // namespace dk
