// Shared pieces of the benchmark executable: the cycle calibration, the
// input series and the per-period counters.
#ifndef ZANTREL_BENCH_H
#define ZANTREL_BENCH_H

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "filter.h"

namespace bench {

// Cycles per nanosecond, from a chain of dependent integer adds (one cycle
// each) timed at start-up; set before any benchmark runs.
extern double g_cycles_per_ns;

// Times n dependent integer adds; returns nanoseconds. The chain behind the
// calibration and the calibration benchmarks.
double time_int_add_chain(std::int64_t n);

// Deterministic inputs of at least T periods: observations around a slowly
// moving level and multipliers between 0.25 and 3.
const std::vector<double> &observations(std::int32_t T);
const std::vector<double> &multipliers(std::int32_t T);

// The parameters of every timed pass: a GARCH case with beta + alpha < 1.
FilterParams garch_params();

// Wall-clock stopwatch around a benchmark's timing loop.
class Stopwatch {
public:
    Stopwatch() : t0_(std::chrono::steady_clock::now()) {}
    double ns() const
    {
        return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0_)
            .count();
    }

private:
    std::chrono::steady_clock::time_point t0_;
};

// Adds ns_per_<unit> and cycles_per_<unit> counters for `units` per
// iteration, from the loop's wall-clock time.
void per_unit_counters(benchmark::State &state, double units, const char *unit, double loop_ns);

// Registered in run order by main: the operation latency chains
// (chains.cpp) and, in builds with the deliverable, the whole call
// through the lean host (lean_host.cpp).
void register_chains();
void register_whole_call();

} // namespace bench

#endif
