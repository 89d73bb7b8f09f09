#include "dk/dense.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

using dk::Mat;

Mat fromRows(int n, std::initializer_list<double> v) {
    Mat m(n, n);
    m.data.assign(v.begin(), v.end());
    return m;
}

TEST(Invert, Cases) {
    struct Case {
        const char* name;
        Mat m;
        bool ok;
        std::vector<double> inverse;  // expected entries when ok
    };
    const Case cases[] = {
        {"0x0 stays 0x0", Mat(), true, {}},
        {"row swap on the first column", fromRows(2, {0, 1, 1, 0}), true, {0, 1, 1, 0}},
        {"diagonal", fromRows(2, {2, 0, 0, 4}), true, {0.5, 0, 0, 0.25}},
        {"zero column", fromRows(3, {1, 0, 2, 3, 0, 4, 5, 0, 6}), false, {}},
        {"pivot below threshold", fromRows(2, {1e-301, 0, 0, 1}), false, {}},
        {"pivot exactly at threshold", fromRows(1, {1e-300}), true, {1e300}},
        {"NaN entry", fromRows(2, {1, std::nan(""), 2, 3}), false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Mat m = c.m;
        ASSERT_EQ(dk::invert(m), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(m.rows, c.m.rows);
        EXPECT_EQ(m.cols, c.m.rows);
        ASSERT_EQ(m.data.size(), c.inverse.size());
        for (std::size_t k = 0; k < c.inverse.size(); ++k) EXPECT_DOUBLE_EQ(m.data[k], c.inverse[k]) << k;
    }
}

TEST(Invert, StrideWiderThanRowsAndProductIsIdentity) {
    // A 3x3 matrix stored with stride 4 (the fourth column is ignored).
    Mat m(3, 4);
    const double a[3][3] = {{4, -2, 1}, {-2, 4, -2}, {1, -2, 4}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) m(i, j) = a[i][j];
    m(0, 3) = 99;
    ASSERT_TRUE(dk::invert(m));
    ASSERT_EQ(m.cols, 3);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double s = 0;
            for (int k = 0; k < 3; ++k) s += a[i][k] * m(k, j);
            // Well conditioned (cond ~ 6): a few ulps.
            EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-14);
        }
    Mat narrow(3, 2);
    EXPECT_FALSE(dk::invert(narrow));
}

struct SolveCase {
    const char* name;
    int n;
    std::vector<double> a;
    std::vector<double> b;
    bool ok;
    std::vector<double> x;
};

TEST(SolveAny, PivotRules) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const SolveCase cases[] = {
        {"n=1", 1, {4}, {2}, true, {0.5}},
        {"n=1 below threshold", 1, {1e-301}, {1}, false, {}},
        {"n=1 at threshold", 1, {-1e-300}, {1}, true, {-1e300}},
        {"column of 1e-301 fails at k=0", 3, {1e-301, 1, 0, 1e-301, 0, 1, 1e-301, 1, 1}, {1, 1, 1}, false, {}},
        // 1e-300 is accepted as a pivot; the rest of the system is diagonal.
        {"1e-300 then zeros proceeds", 3, {1e-300, 0, 0, 0, 1, 0, 0, 0, 2}, {1e-300, 3, 4}, true, {1, 3, 2}},
        {"last column tested", 2, {1, 1, 1, 1}, {1, 2}, false, {}},
        {"NaN pivot refused", 2, {nan, 1, 1, 1}, {1, 2}, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> a = c.a, b = c.b;
        ASSERT_EQ(dk::solveAny(c.n, a.data(), b.data()), c.ok);
        if (!c.ok) continue;
        for (int k = 0; k < c.n; ++k) EXPECT_DOUBLE_EQ(b[std::size_t(k)], c.x[std::size_t(k)]) << k;
    }
}

// Equal magnitudes 2 and -2 at rows 1 and 3 of column 0: the lower row wins.
// With row 1 as pivot the eliminated matrix keeps row 1's entries in row 0;
// with row 3 it would hold row 3's.
TEST(SolveAny, TieTakesLowestRow) {
    for (int n : {4, 20}) {
        SCOPED_TRACE(n);
        std::vector<double> a(std::size_t(n * n), 0.0), b(std::size_t(n), 1.0);
        for (int i = 0; i < n; ++i) a[std::size_t(i * n + i)] = 10.0;
        a[0] = 1.0;
        a[std::size_t(1 * n)] = 2.0;
        a[std::size_t(3 * n)] = -2.0;
        a[std::size_t(1 * n + 2)] = 7.0;  // marks row 1
        a[std::size_t(3 * n + 2)] = 5.0;  // marks row 3
        std::vector<double> ref = a, rb = b;
        ASSERT_TRUE(dk::solveAny(n, a.data(), b.data()));
        EXPECT_EQ(a[2], 7.0);
        EXPECT_EQ(a[std::size_t(1)], 10.0);
        // And the solution is right.
        for (int i = 0; i < n; ++i) {
            double s = 0;
            for (int j = 0; j < n; ++j) s += ref[std::size_t(i * n + j)] * b[std::size_t(j)];
            EXPECT_NEAR(s, rb[std::size_t(i)], 1e-14);
        }
    }
}

// Random systems of every size through the specialised (n <= 16) and loop
// (n > 16) paths: bit-identical to the loop form and accurate to rounding.
// Matrices mix zeros (multipliers exactly zero are skipped), sign changes and
// pivoting (small diagonal); the solution is known.
TEST(SolveAny, EverySizeMatchesLoopFormAndSolution) {
    std::mt19937_64 rng(12345);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int n = 1; n <= 24; ++n) {
        for (int rep = 0; rep < 20; ++rep) {
            SCOPED_TRACE(testing::Message() << "n=" << n << " rep=" << rep);
            std::vector<double> a(std::size_t(n * n), 0.0), x(std::size_t(n), 0.0), b(std::size_t(n), 0.0);
            for (auto& e : a) e = (u(rng) < -0.5) ? 0.0 : u(rng);
            // Diagonally weighted so the system is well conditioned, but with
            // small diagonals in some rows so rows get swapped.
            for (int i = 0; i < n; ++i)
                a[std::size_t(i * n + ((i + rep) % n))] += (rep % 2 ? 4.0 : -4.0) * (1 + i % 3);
            for (auto& e : x) e = u(rng);
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j) b[std::size_t(i)] += a[std::size_t(i * n + j)] * x[std::size_t(j)];
            std::vector<double> a1 = a, b1 = b, a2 = a, b2 = b;
            ASSERT_TRUE(dk::solveAny(n, a1.data(), b1.data()));
            ASSERT_TRUE(dk::solveGeneral(n, a2.data(), b2.data()));
            EXPECT_EQ(0, std::memcmp(b1.data(), b2.data(), b1.size() * sizeof(double)));
            EXPECT_EQ(0, std::memcmp(a1.data(), a2.data(), a1.size() * sizeof(double)));
            // Condition numbers stay below ~100 here: 1e-12 leaves a wide margin over rounding.
            for (int k = 0; k < n; ++k) EXPECT_NEAR(b1[std::size_t(k)], x[std::size_t(k)], 1e-12);
        }
    }
}

// Singular systems fail at the same place through both forms.
TEST(SolveAny, SingularEverySize) {
    for (int n = 2; n <= 24; ++n) {
        SCOPED_TRACE(n);
        std::vector<double> a(std::size_t(n * n), 0.0), b(std::size_t(n), 1.0);
        for (int i = 0; i < n; ++i) a[std::size_t(i * n + i)] = 1.0;
        a[std::size_t((n - 1) * n + (n - 1))] = 0.0;  // last pivot zero
        std::vector<double> a2 = a, b2 = b;
        EXPECT_FALSE(dk::solveAny(n, a.data(), b.data()));
        EXPECT_FALSE(dk::solveGeneral(n, a2.data(), b2.data()));
    }
}

}  // namespace
