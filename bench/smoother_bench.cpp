// The smoother against one filter pass, side by side in one run, and the
// forward simulation of the innovations form for forecast intervals.
//
//   smoother_bench [Google Benchmark flags]
//
// Without --benchmark_repetitions it runs 5 repetitions in random interleaved
// order and reports medians; then it prints the ratios as a Markdown table.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench.h"
#include "filter.h"
#include "smoother.h"

namespace {

using bench::Collector;

// Inputs and result rows for one benchmark run. The inputs are references to the shared series,
// while the block is owned here. rows and crows point into that block, so a copied Pass would
// still point at the original's storage.
struct Pass {
    const std::vector<double> &y, &x;
    std::vector<double> block;
    double *rows[FILTER_ROWS];
    const double *crows[FILTER_ROWS];
    explicit Pass(std::int32_t T)
        : y(bench::observations(T)), x(bench::multipliers(T)), block(std::size_t(FILTER_ROWS) * T)
    {
        // Row r starts at r * T. Both pointer arrays hold the same addresses: the filter writes
        // through rows and the smoother reads the results through crows.
        for (int r = 0; r < FILTER_ROWS; ++r)
            crows[r] = rows[r] = block.data() + std::size_t(r) * T;
    }
};

enum What { kFilter, kSmoother, kFilterAndSmoother };

void BM_Pass(benchmark::State &state, What what)
{
    const auto T = std::int32_t(state.range(0));
    Pass p(T);
    const FilterParams fp = bench::garch_params();
    std::vector<double> s(T), sv(T), e(T), ev(T);
    // An untimed pass that fills the rows. kSmoother never runs the filter inside the loop, so
    // without this it would smooth a block of zeros; the other cases get warm rows from it.
    KalmanFil_GarchSt(T, p.y.data(), p.x.data(), fp, p.rows);
    for (auto _ : state) {
        // kFilterAndSmoother passes both tests, and the filter has to come first because the
        // smoother reads the rows it has just written.
        if (what != kSmoother)
            KalmanFil_GarchSt(T, p.y.data(), p.x.data(), fp, p.rows);
        if (what != kFilter)
            KalmanFil_GarchSt_Smooth(T, p.crows, nullptr, p.x.data(), fp.phi, fp.sigma_eta, fp.sigma_eps,
                                     s.data(), sv.data(), e.data(), ev.data());
        benchmark::ClobberMemory();
    }
    bench::per_unit_counters(state, double(T), "period");
}

// paths x steps draws from a state after the sample, as get_forecast makes them.
void BM_Simulate(benchmark::State &state)
{
    const auto paths = std::int64_t(state.range(0));
    const auto steps = std::int32_t(state.range(1));
    std::mt19937_64 gen(1);
    std::normal_distribution<double> normal;
    // With 10000 paths of 40 steps each vector holds 400000 doubles, 3.2 MB.
    std::vector<double> z(std::size_t(paths) * steps), y(z.size()), h(z.size()), f(z.size()),
        a(z.size());
    // All draws are made before the loop, so the timing covers the simulation without the random
    // number generator. The fixed seed repeats them in every repetition.
    for (double &v : z)
        v = normal(gen);
    FilterParams fp = bench::garch_params();
    fp.a0 = 0.3;
    fp.p0 = 0.5;
    for (auto _ : state) {
        // Steps come before paths here, the reverse of the benchmark's argument order.
        KalmanFil_GarchSt_Simulate(steps, paths, nullptr, fp, 1.2, 0.0, z.data(), y.data(),
                                   h.data(), f.data(), a.data());
        benchmark::ClobberMemory();
    }
    // The same run is reported per call and per step: 4 ms per call over 400000 steps is 10 ns per
    // step. The "time_per_" prefix is what makes Collector keep both.
    state.counters["time_per_call"] = benchmark::Counter(
        1.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    bench::per_unit_counters(state, double(paths) * steps, "step");
}

const std::int64_t kSizes[] = {1000, 100000, 1000000};

void print_table(const Collector &c)
{
    const auto get = [&](const std::string &key) { return c.get(key); };
    std::printf("\n| T | filter pass (ns/period) | smoother alone | filter + smoother | "
                "filter + smoother over one pass |\n|---:|---:|---:|---:|---:|\n");
    for (std::int64_t T : kSizes) {
        const std::string t = std::to_string(T);
        const double f = get("filter/" + t + ":time_per_period") * 1e9;
        const double s = get("smoother/" + t + ":time_per_period") * 1e9;
        const double fs = get("filter+smoother/" + t + ":time_per_period") * 1e9;
        // A row needs all three figures, so a --benchmark_filter that leaves one out drops the
        // row. A missing run arrives as a negative number.
        if (f > 0 && s > 0 && fs > 0)
            std::printf("| %lld | %.2f | %.2f | %.2f | **%.2f** |\n", static_cast<long long>(T),
                        f, s, fs, fs / f);
    }
    // The sizes in the key and in the printed text repeat the Args given in main; change them
    // together, or the line disappears.
    const double call = get("simulate/10000/40:time_per_call");
    const double step = get("simulate/10000/40:time_per_step");
    // Both counters come from one run, so testing one is enough.
    if (call > 0)
        std::printf("\nForward simulation, 10^4 paths x 40 steps: **%.2f ms** per call "
                    "(%.2f ns per path-step)\n", call * 1e3, step * 1e9);
}

} // namespace

int main(int argc, char **argv)
{
    for (std::int64_t T : kSizes) {
        // Timed by the wall clock. This does not alter the keys print_table uses, as Collector
        // builds them from name and arguments alone.
        benchmark::RegisterBenchmark("filter", BM_Pass, kFilter)->Arg(T)->UseRealTime();
        benchmark::RegisterBenchmark("smoother", BM_Pass, kSmoother)->Arg(T)->UseRealTime();
        benchmark::RegisterBenchmark("filter+smoother", BM_Pass, kFilterAndSmoother)
            ->Arg(T)
            ->UseRealTime();
    }
    benchmark::RegisterBenchmark("simulate", BM_Simulate)->Args({10000, 40})->UseRealTime();

    Collector collector;
    if (!bench::run_collected(argc, argv, collector))
        return 1;
    print_table(collector);
    return 0;
}
