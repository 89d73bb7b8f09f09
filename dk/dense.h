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

    double& operator()(int i, int j) { return data[std::size_t(i) * std::size_t(cols) + std::size_t(j)]; }
    double operator()(int i, int j) const { return data[std::size_t(i) * std::size_t(cols) + std::size_t(j)]; }
};

// A column whose largest candidate magnitude is below this is singular;
// a pivot of exactly this magnitude is accepted.
inline constexpr double kPivotMin = 1e-300;

// In-place Gauss-Jordan inverse with partial pivoting. False when a pivot is
// below kPivotMin; m is then partly reduced and must not be used.
bool invert(Mat& m);

// Solves a*x = b in place for the n x n row-major matrix a (stride n).
// On success b holds x; a is destroyed. False on a pivot below kPivotMin.
// Per-sample: no allocation; n <= 16 runs a variant with n fixed.
bool solveAny(int n, double* a, double* b);

}  // namespace dk
