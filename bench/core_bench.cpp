// The filter core over T = 1e2 .. 1e7 periods, with warm result rows (the
// same rows every call) and cold ones (a fresh block from malloc every call,
// as a host allocates its result), plus the calibration this executable's
// cycle figures rest on.
#include "bench.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/resource.h>

namespace {

using namespace bench;

void run_rows(std::int32_t T, double *block)
{
    double *rows[FILTER_ROWS];
    for (int r = 0; r < FILTER_ROWS; ++r)
        rows[r] = block + std::size_t(r) * T;
    KalmanFil_GarchSt(T, observations(T).data(), multipliers(T).data(), garch_params(), rows);
    benchmark::ClobberMemory();
}

// The same rows every call: in cache when T is small enough.
void BM_CoreWarm(benchmark::State &state)
{
    const auto T = std::int32_t(state.range(0));
    observations(T);
    multipliers(T);
    std::vector<double> block(std::size_t(FILTER_ROWS) * T);
    run_rows(T, block.data()); // touch the rows once before timing
    for (auto _ : state)
        run_rows(T, block.data());
    per_unit_counters(state, T, "period");
}

long minor_page_faults()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

// A fresh result block every call, allocation and release included: what a
// host that allocates each result pays. Counts the page faults per call too:
// large blocks come fresh from the kernel, and every page is faulted in on
// its first write.
void BM_CoreCold(benchmark::State &state)
{
    const auto T = std::int32_t(state.range(0));
    observations(T);
    multipliers(T);
    const long faults = minor_page_faults();
    for (auto _ : state) {
        auto *block = static_cast<double *>(std::malloc(sizeof(double) * FILTER_ROWS * T));
        if (!block) {
            state.SkipWithError("out of memory");
            break;
        }
        run_rows(T, block);
        std::free(block);
    }
    per_unit_counters(state, T, "period");
    state.counters["page_faults_per_call"] =
        double(minor_page_faults() - faults) / double(state.iterations());
}

// The calibration chain as a benchmark of its own, at the start and at the
// end of the run: its cycles per add (report.py) stay near 1 if the clock
// held steady.
void BM_Calibration(benchmark::State &state)
{
    const std::int64_t n = 1 << 20;
    for (auto _ : state)
        benchmark::DoNotOptimize(time_int_add_chain(n));
    per_unit_counters(state, double(n), "add");
}

} // namespace

int main(int argc, char **argv)
{
    // Best of several rounds: the fastest is the least disturbed one.
    double best = 1e300;
    const std::int64_t n = 1 << 24;
    time_int_add_chain(n);
    for (int i = 0; i < 9; ++i)
        best = std::min(best, time_int_add_chain(n));
    const double cycles_per_ns = double(n) / best;
    std::printf("cycles per ns: %.4f (chain of %lld dependent integer adds, best of 9)\n",
                cycles_per_ns, static_cast<long long>(n));
    char figure[32];
    std::snprintf(figure, sizeof figure, "%.17g", cycles_per_ns);
    benchmark::AddCustomContext("cycles_per_ns", figure);
    benchmark::AddCustomContext("cycles_per_ns_method",
                                "dependent 1-cycle integer adds, best of 9 rounds of 2^24");

    // Registration order is run order.
    benchmark::RegisterBenchmark("calibration/start", BM_Calibration)->UseRealTime();
    register_chains();
    for (std::int64_t T = 100; T <= 10000000; T *= 10) {
        benchmark::RegisterBenchmark("core/warm", BM_CoreWarm)->Arg(T)->UseRealTime();
        benchmark::RegisterBenchmark("core/cold", BM_CoreCold)->Arg(T)->UseRealTime();
    }
#ifdef ZANTREL_BENCH_LIBRARY
    register_whole_call();
#endif
    benchmark::RegisterBenchmark("calibration/end", BM_Calibration)->UseRealTime();

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
