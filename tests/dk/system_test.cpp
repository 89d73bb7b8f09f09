#include "dk/system.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using Csr = dk::Sys::Csr;

// An operator of `rows` rows and `ncols` columns holding `entries` stored
// values (row-major order of the first entries), values 1, 2, 3, ...
Csr filled(int rows, int ncols, int entries) {
    Csr o;
    o.rp.push_back(0);
    int k = 0;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < ncols; ++c)
            if (k < entries) {
                o.ci.push_back(c);
                o.cv.push_back(++k);
            }
        o.rp.push_back(k);
    }
    return o;
}

TEST(Csr, DenseSwitchBounds) {
    struct Case {
        const char* name;
        int rows, ncols, entries;
        bool allow;
        bool dense;
    };
    const Case cases[] = {
        {"full 3x7 stays sparse (fewer than 8 columns)", 3, 7, 21, true, false},
        {"3x8 with 15 entries is dense (150 >= 144)", 3, 8, 15, true, true},
        {"3x8 with 14 entries is sparse (140 < 144)", 3, 8, 14, true, false},
        {"full 3x8 without permission is sparse", 3, 8, 24, false, false},
        {"no rows is sparse", 0, 8, 0, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Csr o = filled(c.rows, c.ncols, c.entries);
        o.fin(c.ncols, c.allow);
        EXPECT_EQ(o.ncol, c.ncols);
        EXPECT_EQ(o.dense, c.dense);
        EXPECT_EQ(o.dv.size(), c.dense ? std::size_t(c.rows * c.ncols) : 0u);
        // Both representations give the same products.
        std::vector<double> in(static_cast<std::size_t>(c.ncols));
        for (int j = 0; j < c.ncols; ++j) in[std::size_t(j)] = 0.5 + j;
        std::vector<double> out(std::size_t(c.rows) + 1, -7.0);
        o.apply(in.data(), out.data());
        for (int r = 0; r < c.rows; ++r) {
            double s = 0;
            for (int k = o.rp[std::size_t(r)]; k < o.rp[std::size_t(r) + 1]; ++k) s += o.cv[std::size_t(k)] * in[std::size_t(o.ci[std::size_t(k)])];
            // Small integers and halves: every partial sum is exact.
            EXPECT_EQ(out[std::size_t(r)], s);
        }
        EXPECT_EQ(out[std::size_t(c.rows)], -7.0);  // nothing written beyond the rows
    }
}

TEST(Csr, DenseApplyMatchesSparseOnOddWidths) {
    // Widths around the dense kernel's blocking; values make rounding visible
    // only as last-bit differences.
    for (int ncols = 8; ncols <= 70; ncols += 7) {
        for (int rows : {1, 3, 5, 42}) {
            SCOPED_TRACE(testing::Message() << rows << "x" << ncols);
            Csr s = filled(rows, ncols, rows * ncols);
            for (std::size_t k = 0; k < s.cv.size(); ++k) s.cv[k] = std::sin(double(k)) * 3.0;
            Csr d = s;
            s.fin(ncols, false);
            d.fin(ncols, true);
            ASSERT_TRUE(d.dense);
            std::vector<double> in(static_cast<std::size_t>(ncols));
            for (int j = 0; j < ncols; ++j) in[std::size_t(j)] = std::cos(3.0 * j);
            std::vector<double> o1(static_cast<std::size_t>(rows)), o2(static_cast<std::size_t>(rows));
            s.apply(in.data(), o1.data());
            d.apply(in.data(), o2.data());
            // Only the summation order differs: |error| <= ncols * eps * sum |terms| <= 70 * 2.2e-16 * 210.
            for (int r = 0; r < rows; ++r) EXPECT_NEAR(o1[std::size_t(r)], o2[std::size_t(r)], 1e-11);
        }
    }
}

// The dense rows are summed in one fixed order on every processor (the
// vector width in use must not change a result): four partial sums, column j
// feeding partial j % 4 over the whole multiples of four, combined as
// (p0 + p2) + (p1 + p3), then the remaining columns' sum added. The result
// must equal that order bit for bit.
TEST(Csr, DenseSumOrderIsFixed) {
    for (int ncols : {8, 9, 10, 11, 43, 61}) {
        const int rows = 7;
        SCOPED_TRACE(ncols);
        Csr o = filled(rows, ncols, rows * ncols);
        for (std::size_t k = 0; k < o.cv.size(); ++k) o.cv[k] = std::sin(1.0 + double(k)) * 1e3;
        o.fin(ncols, true);
        ASSERT_TRUE(o.dense);
        std::vector<double> in(static_cast<std::size_t>(ncols));
        for (int j = 0; j < ncols; ++j) in[std::size_t(j)] = std::cos(0.7 * j) / 3.0;
        std::vector<double> out(static_cast<std::size_t>(rows));
        o.apply(in.data(), out.data());
        const int n4 = ncols / 4 * 4;
        for (int r = 0; r < rows; ++r) {
            const double* m = o.dv.data() + std::size_t(r) * std::size_t(ncols);
            double p[4] = {0, 0, 0, 0}, t = 0;
            for (int j = 0; j < n4; ++j) p[j % 4] += m[j] * in[std::size_t(j)];
            for (int j = n4; j < ncols; ++j) t += m[j] * in[std::size_t(j)];
            const double want = ((p[0] + p[2]) + (p[1] + p[3])) + t;
            EXPECT_EQ(out[std::size_t(r)], want) << "row " << r;
        }
    }
}

TEST(Sys, FinishDropsZerosKeepsNaN) {
    dk::Sys s;
    s.nx = 2;
    s.nu = 1;
    s.ni = 1;
    s.no = 1;
    s.A = dk::Mat(2, 2);
    s.A(0, 0) = -0.0;
    s.A(0, 1) = 3.0;
    s.A(1, 0) = std::nan("");
    s.B = dk::Mat(2, 1);
    s.B(1, 0) = 5.0;
    s.C = dk::Mat(2, 1);
    s.C(0, 0) = 7.0;
    s.D = dk::Mat(1, 2);
    s.D(0, 1) = 2.0;
    s.E = dk::Mat(1, 1);
    s.E(0, 0) = 4.0;
    s.F = dk::Mat(1, 1);
    s.F(0, 0) = -1.0;
    s.G = dk::Mat(1, 2);
    s.H = dk::Mat(1, 1);
    s.K = dk::Mat(1, 1);
    s.K(0, 0) = 9.0;
    s.finish();
    // abc row 0: A(0,1) at 1, C(0,0) at nx + nu = 3; the -0.0 is dropped.
    EXPECT_EQ(s.abc.rp, (std::vector<int>{0, 2, 4}));
    EXPECT_EQ(s.abc.ci, (std::vector<int>{1, 3, 0, 2}));
    EXPECT_EQ(s.abc.cv[0], 3.0);
    EXPECT_TRUE(std::isnan(s.abc.cv[2]));
    EXPECT_EQ(s.de.ci, (std::vector<int>{1, 2}));
    EXPECT_EQ(s.ghk.ci, (std::vector<int>{3}));
    EXPECT_EQ(s.ff.cv, (std::vector<double>{-1.0}));
    for (const Csr* o : {&s.de, &s.ff, &s.abc, &s.ghk}) EXPECT_FALSE(o->dense);
    EXPECT_EQ(s.abc.ncol, 4);
    EXPECT_EQ(s.de.ncol, 3);
    EXPECT_EQ(s.Ft.rows, 1);
}

TEST(Sys, OperatorWithoutRowsWritesNothing) {
    dk::Sys s;
    s.nx = 1;
    s.nu = 1;
    s.A = dk::Mat(1, 1);
    s.B = dk::Mat(1, 1);
    s.C = dk::Mat(1, 0);
    s.D = dk::Mat(0, 1);
    s.E = dk::Mat(0, 1);
    s.F = dk::Mat(0, 0);
    s.G = dk::Mat(0, 1);
    s.H = dk::Mat(0, 1);
    s.K = dk::Mat(0, 0);
    s.finish();
    EXPECT_EQ(s.de.rowCount(), 0);
    double in[2] = {1, 2};
    double out = 42.0;
    s.de.apply(in, &out);
    s.ff.apply(in, &out);
    EXPECT_EQ(out, 42.0);
}

}  // namespace
