#include "dk/system.h"

#include <cstddef>

namespace dk {

namespace {

// Appends the entries of row r of m that are not exactly zero (-0.0 compares
// equal to zero and is dropped, NaN is kept), at columns offset + j.
void pushRow(Sys::Csr& o, const Mat& m, int r, int offset) {
    if (r >= m.rows) return;
    const double* row = m.data.data() + std::size_t(r) * std::size_t(m.cols);
    for (int j = 0; j < m.cols; ++j) {
        if (row[j] != 0.0) {
            o.ci.push_back(offset + j);
            o.cv.push_back(row[j]);
        }
    }
}

void endRow(Sys::Csr& o) { o.rp.push_back(int(o.ci.size())); }

void startOp(Sys::Csr& o) {
    o.rp.assign(1, 0);
    o.ci.clear();
    o.cv.clear();
}

}  // namespace

void Sys::Csr::fin(int ncols, bool allowDense) {
    ncol = ncols;
    const int rows = rowCount();
    const long long entries = rp.empty() ? 0 : rp.back();
    if (allowDense && ncols > 7 && rows > 0 && 10 * entries >= 6LL * rows * ncols) {
        dense = true;
        dv.assign(std::size_t(rows) * std::size_t(ncols), 0.0);
        for (int r = 0; r < rows; ++r)
            for (int k = rp[r]; k < rp[r + 1]; ++k) dv[std::size_t(r) * std::size_t(ncols) + std::size_t(ci[k])] = cv[k];
    } else {
        dense = false;
        dv.clear();
        dv.shrink_to_fit();
    }
}

void Sys::Csr::apply(const double* in, double* out) const {
    const int rows = rowCount();
    if (dense) {
        const std::size_t n = std::size_t(ncol);
        const double* m = dv.data();
        for (int r = 0; r < rows; ++r, m += n) {
            double s0 = 0.0, s1 = 0.0;
            std::size_t j = 0;
            for (; j + 1 < n; j += 2) {
                s0 += m[j] * in[j];
                s1 += m[j + 1] * in[j + 1];
            }
            if (j < n) s0 += m[j] * in[j];
            out[r] = s0 + s1;
        }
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

void Sys::finish() {
    Ft = Mat(F.cols, F.rows);
    for (int i = 0; i < F.rows; ++i)
        for (int j = 0; j < F.cols; ++j) Ft(j, i) = F(i, j);

    startOp(de);
    for (int r = 0; r < ni; ++r) {
        pushRow(de, D, r, 0);
        pushRow(de, E, r, nx);
        endRow(de);
    }
    startOp(ff);
    for (int r = 0; r < ni; ++r) {
        pushRow(ff, F, r, 0);
        endRow(ff);
    }
    startOp(abc);
    for (int r = 0; r < nx; ++r) {
        pushRow(abc, A, r, 0);
        pushRow(abc, B, r, nx);
        pushRow(abc, C, r, nx + nu);
        endRow(abc);
    }
    startOp(ghk);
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
