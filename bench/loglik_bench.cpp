// The log-likelihood with its gradient against one plain filter pass, side
// by side in one run, and the ratio of their medians; the same for the
// model's log-likelihood (model.h) with a mean and with missing periods.
//
//   loglik_bench [Google Benchmark flags]
//
// Without --benchmark_repetitions it runs 5 repetitions in random interleaved
// order and reports medians. After the runs it prints a table of time per
// period and of each figure over the filter's at the same T.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench.h"
#include "filter.h"
#include "loglik.h"
#include "loglik_paths.h"
#include "model.h"

namespace {

using bench::Collector;
using bench::Series;

FilterParams params() { return bench::garch_params(); }

// Every benchmark here uses the unit "period", because print_ratios looks up time_per_period and
// nothing else.
void per_period(benchmark::State &state, std::int32_t T)
{
    bench::per_unit_counters(state, double(T), "period");
}

// The observations with every period whose draw falls below `share` set
// to NaN (independent draws: no pattern a branch predictor could learn).
const std::vector<double> &with_gaps(std::int32_t T)
{
    static std::vector<double> y;
    if (y.size() < std::size_t(T)) {
        // Works on a copy: the filter pass and the gap-free cases read the shared series in the
        // same run and must not see the NaNs.
        y = bench::observations(T);
        // The shared series may already be longer than T, since sizes can run in random order; the
        // copy is cut to what was asked for.
        y.resize(T);
        std::uint64_t s = 0xD1B54A32D192ED03ull;
        for (auto &v : y) {
            s = s * 6364136223846793005ull + 1442695040888963407ull;
            // A draw of 0.07 makes the period missing, 0.25 leaves it, so about one period in ten
            // is NaN. The fixed seed puts the gaps in the same places in every run, and a smaller
            // T sees the same leading gaps.
            if (double(s >> 11) / 9007199254740992.0 < 0.1)
                v = __builtin_nan("");
        }
    }
    return y;
}

ModelParams model_params()
{
    const FilterParams p = params();
    // Filled by position, so the order must follow the fields of ModelParams. The first seven
    // values are the plain filter's own; 0.3 is the mean added on top, the figure quoted in the
    // table's title.
    return ModelParams{p.phi, p.sigma_eta, p.sigma_eps, p.beta, p.alpha, p.a0, p.p0, 0.3};
}

enum What { kValue, kGradient, kGradientPortable, kScores };
enum ModelWhat { kModelMean, kModelGaps, kModelGapsDiffuse, kModelGapsPortable, kModelValueGaps };

// The cases differ in the series, the entry point, the flag after the parameters (1 for the
// diffuse start) and whether a gradient buffer is passed. Inputs are built before the loop, so
// generating them is not timed.
void BM_Model(benchmark::State &state, ModelWhat what)
{
    const auto T = std::int32_t(state.range(0));
    const Series s(T);
    // Both operands are existing vectors, so y refers to one of them and nothing is copied. Only
    // kModelMean runs on the full observations.
    const std::vector<double> &y = what == kModelMean ? s.y : with_gaps(T);
    const ModelParams p = model_params();
    double grad[MODEL_PARAMS];
    for (auto _ : state) {
        double v = 0.0;
        // The choice is constant during a run, so the switch takes the same branch in each
        // iteration.
        switch (what) {
        case kModelMean:
        // Both cases make the same call; the gaps are already in y.
        case kModelGaps:
            v = KalmanFil_GarchSt_ModelLogLik(T, y.data(), s.x.data(), p, 0, grad, nullptr,
                                              nullptr);
            break;
        case kModelGapsDiffuse:
            v = KalmanFil_GarchSt_ModelLogLik(T, y.data(), s.x.data(), p, 1, grad, nullptr,
                                              nullptr);
            break;
        case kModelGapsPortable:
            v = KalmanFil_GarchSt_ModelLogLik_Plain(T, y.data(), s.x.data(), p, 0, grad, nullptr,
                                                    nullptr);
            break;
        case kModelValueGaps:
            // A null gradient pointer asks for the value alone, so this case set against
            // kModelGaps shows what the gradient adds.
            v = KalmanFil_GarchSt_ModelLogLik(T, y.data(), s.x.data(), p, 0, nullptr, nullptr,
                                              nullptr);
            break;
        }
        // Keeps the result in use, so that the compiler cannot drop the work behind it.
        benchmark::DoNotOptimize(v);
        benchmark::ClobberMemory();
    }
    per_period(state, T);
}

// Times one log-likelihood call per iteration on the gap-free series. The null or non-null output
// pointers decide how much is asked for: value, gradient, or gradient with per-period outputs.
void BM_LogLik(benchmark::State &state, What what)
{
    const auto T = std::int32_t(state.range(0));
    const Series s(T);
    double grad[LOGLIK_PARAMS];
    // Allocated for every case but passed only by kScores. The scores take LOGLIK_PARAMS values
    // for each period, so T = 1000 needs 1000 times that many doubles.
    std::vector<double> ll(T), scores(std::size_t(LOGLIK_PARAMS) * T);
    for (auto _ : state) {
        double v = 0.0;
        switch (what) {
        case kValue:
            v = KalmanFil_GarchSt_LogLik(T, s.y.data(), s.x.data(), params(), nullptr, nullptr,
                                         nullptr);
            break;
        case kGradient:
            v = KalmanFil_GarchSt_LogLik(T, s.y.data(), s.x.data(), params(), grad, nullptr,
                                         nullptr);
            break;
        case kGradientPortable:
            v = KalmanFil_GarchSt_LogLik_Plain(T, s.y.data(), s.x.data(), params(), grad,
                                               nullptr, nullptr);
            break;
        case kScores:
            v = KalmanFil_GarchSt_LogLik(T, s.y.data(), s.x.data(), params(), grad, ll.data(),
                                         scores.data());
            break;
        }
        benchmark::DoNotOptimize(v);
        benchmark::ClobberMemory();
    }
    per_period(state, T);
}

// Used both to register the runs and to print the tables, so each row's T has a matching run.
const std::vector<std::int64_t> kSizes = {100, 1000, 10000, 100000};

// The names must equal those registered in main: "loglik/value" at T = 1000 is looked up as
// "loglik/value/1000:time_per_period", and a name that does not match prints as "-".
const std::vector<bench::Column> kColumns = {
    {"loglik/value", "value only"},
    {"loglik/gradient", "value + gradient"},
    {"loglik/gradient_portable", "value + gradient, portable path"},
    {"loglik/scores", "value + gradient + per-period outputs"}};

const std::vector<bench::Column> kModelColumns = {
    {"model/gradient_mean", "value + gradient, mean"},
    {"model/gradient_gaps", "value + gradient, mean, 10 % missing"},
    {"model/gradient_gaps_diffuse", "same, diffuse start"},
    {"model/gradient_gaps_portable", "same as missing, portable path"},
    {"model/value_gaps", "value only, mean, 10 % missing"}};

void print_table(const Collector &c)
{
    bench::print_ratios(c, "Log-likelihood", kSizes, kColumns);
    // Tells the reader which path the columns not marked portable measured on this machine.
    std::printf("\nAVX2 path taken by the public entry: %s\n",
                KalmanFil_GarchSt_LogLik_HaveAvx2() ? "yes" : "no");
    bench::print_ratios(c,
                        "Model log-likelihood (mean 0.3; missing: 10 % of periods NaN at random)",
                        kSizes, kModelColumns);
}

} // namespace

int main(int argc, char **argv)
{
    for (std::int64_t T : kSizes) {
        // The name "filter" is fixed by print_ratios, which divides by it. It is registered for
        // each T, since a size without it loses its row.
        benchmark::RegisterBenchmark("filter", bench::filter_pass)->Arg(T);
        benchmark::RegisterBenchmark("loglik/value", BM_LogLik, kValue)->Arg(T);
        benchmark::RegisterBenchmark("loglik/gradient", BM_LogLik, kGradient)->Arg(T);
        benchmark::RegisterBenchmark("loglik/gradient_portable", BM_LogLik, kGradientPortable)
            ->Arg(T);
        benchmark::RegisterBenchmark("loglik/scores", BM_LogLik, kScores)->Arg(T);
        benchmark::RegisterBenchmark("model/gradient_mean", BM_Model, kModelMean)->Arg(T);
        benchmark::RegisterBenchmark("model/gradient_gaps", BM_Model, kModelGaps)->Arg(T);
        benchmark::RegisterBenchmark("model/gradient_gaps_diffuse", BM_Model, kModelGapsDiffuse)
            ->Arg(T);
        benchmark::RegisterBenchmark("model/gradient_gaps_portable", BM_Model, kModelGapsPortable)
            ->Arg(T);
        benchmark::RegisterBenchmark("model/value_gaps", BM_Model, kModelValueGaps)->Arg(T);
    }

    Collector collector;
    // Registration must be finished by now, as this call runs what is registered. On unknown flags
    // nothing has run, so the program ends before printing empty tables.
    if (!bench::run_collected(argc, argv, collector))
        return 1;
    print_table(collector);
    return 0;
}
