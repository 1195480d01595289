// The short mode of the benchmarks: `make test` runs every benchmark program
// once with TARQ_BENCH_SHORT=1 (bench/run_short.sh) to prove that it still
// builds, runs and passes its own check of its work; no figure is kept.
//
// The runner itself limits each benchmark family to its first (smallest)
// instance, one repetition and the least time. A count fixed in the code
// (Iterations, Repetitions) wins over those flags, so registrations pass
// theirs through these helpers:
//
//   BENCHMARK(BM_X)->Iterations(tarq::bench::Iters(10))->Repetitions(tarq::bench::Reps(3));
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace tarq::bench {

// True in the short mode (registrations run before main, so it is read from
// the environment, not from the command line).
inline bool Short()
{
    const char *v = std::getenv("TARQ_BENCH_SHORT");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

// `n` iterations, or 1 in the short mode.
inline benchmark::IterationCount Iters(benchmark::IterationCount n) { return Short() ? 1 : n; }

// `n` repetitions, or 1 in the short mode.
inline int Reps(int n) { return Short() ? 1 : n; }

} // namespace tarq::bench
