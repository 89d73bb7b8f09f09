// links: dk
// The per-sample kernels: solveAny at the group sizes of the runner and the
// row operators of an amplifier-sized system, sparse and dense.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "dk/compiler.h"
#include "dk/dense.h"
#include "dk/system.h"
#include "tests/dk/synth.h"

namespace {

// A well-conditioned n x n system like a Newton matrix I - F J (diagonally
// dominant, dense), solved by `solve`. Each iteration restores a and b (the
// solve destroys them): the copy of n*n + n doubles is part of the figure, as
// in the runner.
template <bool (*solve)(int, double*, double*)>
void solveBench(benchmark::State& st) {
    const int n = int(st.range(0));
    std::vector<double> a0(static_cast<std::size_t>(n * n)), b0(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        b0[std::size_t(i)] = std::sin(1.0 + i);
        for (int j = 0; j < n; ++j) a0[std::size_t(i * n + j)] = (i == j ? 3.0 : 0.0) + 0.5 * std::cos(i * 7.0 + j);
    }
    std::vector<double> a(a0.size()), b(b0.size());
    for (auto _ : st) {
        std::memcpy(a.data(), a0.data(), a0.size() * sizeof(double));
        std::memcpy(b.data(), b0.data(), b0.size() * sizeof(double));
        benchmark::DoNotOptimize(solve(n, a.data(), b.data()));
        benchmark::ClobberMemory();
    }
}

void BM_SolveAny(benchmark::State& st) { solveBench<dk::solveAny>(st); }
BENCHMARK(BM_SolveAny)->Arg(1)->Arg(3)->Arg(7)->Arg(16)->Arg(24);

// [A | B | C] of the synthetic amplifier (42 states, 1 input, 18 ports).
void BM_CsrApply(benchmark::State& st) {
    const auto c = dk::synth::build();
    dk::Compiler comp;
    dk::Sys s = comp.compile(c.net, 96000);
    dk::Sys::Csr op = s.abc;
    op.fin(op.ncol, st.range(0) != 0);
    std::vector<double> in(static_cast<std::size_t>(op.ncol)), out(std::size_t(op.rowCount()));
    for (std::size_t k = 0; k < in.size(); ++k) in[k] = std::sin(0.3 * double(k));
    for (auto _ : st) {
        op.apply(in.data(), out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    st.counters["rows"] = op.rowCount();
    st.counters["cols"] = op.ncol;
    st.counters["fill"] = double(op.rp.back()) / (op.rowCount() * op.ncol);
    st.SetLabel(op.dense ? "dense" : "sparse");
}
BENCHMARK(BM_CsrApply)->Arg(0)->Arg(1);

}  // namespace

namespace {

// The loop form at the same sizes, for comparison with the fixed-size variants.
void BM_SolveGeneral(benchmark::State& st) { solveBench<dk::solveGeneral>(st); }
BENCHMARK(BM_SolveGeneral)->Arg(1)->Arg(3)->Arg(7)->Arg(16)->Arg(24);

}  // namespace
