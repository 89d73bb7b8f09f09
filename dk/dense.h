// Dense matrices and the two elimination kernels of the engine.
//
// Set-up: Mat, invert (compile time, may allocate).
// Per-sample: solveAny (no allocation, sizes 1..16 fully unrolled).
#pragma once

#include <cstddef>
#include <vector>

namespace dk {

// Dense row-major matrix of doubles: entry (i, j) is data[i*cols + j].
struct Mat {
    int rows = 0;
    int cols = 0;  // also the row stride
    std::vector<double> data;

    Mat() = default;
    Mat(int r, int c) : rows(r), cols(c), data(std::size_t(r) * std::size_t(c), 0.0) {}

    // Makes this an r x c matrix of zeros; allocates only when the storage
    // has never held r * c entries.
    void zero(int r, int c) {
        rows = r;
        cols = c;
        data.assign(std::size_t(r) * std::size_t(c), 0.0);
    }

    double& operator()(int i, int j) { return data[std::size_t(i) * std::size_t(cols) + std::size_t(j)]; }
    double operator()(int i, int j) const { return data[std::size_t(i) * std::size_t(cols) + std::size_t(j)]; }
};

// A column whose largest candidate magnitude is below this is singular;
// a pivot of exactly this magnitude is accepted.
inline constexpr double kPivotMin = 1e-300;

// In-place Gauss-Jordan inverse with partial pivoting of the rows x rows
// matrix m, read with row stride cols; on success m becomes rows x rows.
// False when a pivot is below kPivotMin or NaN, or when cols < rows (not a
// square matrix); m is then partly reduced and must not be used.
// A 0 x 0 matrix inverts to itself.
bool invert(Mat& m);
// The same, with work storage: no allocation once work has held an
// (n + 1) x n matrix.
bool invert(Mat& m, Mat& work);

// Per-sample: no allocation, no locks, no exceptions, no virtual calls.
// Solves a*x = b in place for the n x n row-major matrix a (stride n) by
// Gaussian elimination with partial pivoting (largest magnitude, lowest row on
// a tie; rows whose multiplier is exactly zero are skipped), then back
// substitution. On success b holds x; a is destroyed. False on a pivot below
// kPivotMin or a NaN pivot; b is then partly transformed. n < 1 does nothing
// and returns true. n <= 16 runs a fully unrolled variant with n fixed.
bool solveAny(int n, double* a, double* b);

// Per-sample: no allocation, no locks, no exceptions, no virtual calls.
// The loop form of solveAny for any n >= 1, used by it for n > 16. Every
// fixed-size variant performs exactly the same operations in the same order,
// so the results are bit-identical.
bool solveGeneral(int n, double* a, double* b);

}  // namespace dk
