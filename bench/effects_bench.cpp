// The model's value and gradient with k regressors in the mean (k = 0, 1, 3,
// 12, 16) against one plain filter pass and against the model without them, side
// by side in one run; the table gives each over the filter pass of the same T.
//
//   effects_bench [Google Benchmark flags]
//
// Without --benchmark_repetitions it runs 5 repetitions in random interleaved
// order and reports medians (bench::side_by_side_args).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench.h"
#include "filter.h"
#include "loglik_paths.h"
#include "model.h"

namespace {

using bench::Collector;
using bench::Series;

ModelParams model_params()
{
    const FilterParams p = bench::garch_params();
    return ModelParams{p.phi, p.sigma_eta, p.sigma_eps, p.beta, p.alpha, p.a0, p.p0, 0.3};
}

// T x k regressors: seasonal dummies of period 4 and smooth covariates; and k
// small effects, so that the adjusted observations stay those of the others'.
const std::vector<double> &regressors(std::int32_t T, int k)
{
    static std::map<std::pair<std::int32_t, int>, std::vector<double>> cache;
    std::vector<double> &z = cache[{T, k}];
    if (z.empty()) {
        z.resize(std::size_t(T) * k);
        for (std::int32_t t = 0; t < T; ++t)
            for (int j = 0; j < k; ++j)
                z[std::size_t(t) * k + j] = j < 3 ? double(t % 4 == j) : std::sin(0.1 * j * t);
    }
    return z;
}

void per_period(benchmark::State &state, std::int32_t T)
{
    bench::per_unit_counters(state, double(T), "period");
}

void BM_Model(benchmark::State &state)
{
    const auto T = std::int32_t(state.range(0));
    const Series s(T);
    double grad[MODEL_PARAMS];
    for (auto _ : state) {
        double v = KalmanFil_GarchSt_ModelLogLik(T, s.y.data(), s.x.data(), model_params(), 0,
                                                 grad, nullptr, nullptr);
        benchmark::DoNotOptimize(v);
        benchmark::ClobberMemory();
    }
    per_period(state, T);
}

void BM_Effects(benchmark::State &state, int k, bool portable)
{
    const auto T = std::int32_t(state.range(0));
    const Series s(T);
    const std::vector<double> &z = regressors(T, k);
    std::vector<double> gamma(std::size_t(k) + 1, 0.01), grad(MODEL_PARAMS + k);
    const ModelEffects e{k, k ? z.data() : nullptr, gamma.data()};
    for (auto _ : state) {
        double v = portable ? KalmanFil_GarchSt_ModelLogLikEffects_Plain(
                                  T, s.y.data(), s.x.data(), model_params(), e, 0, grad.data(),
                                  nullptr, nullptr)
                            : KalmanFil_GarchSt_ModelLogLikEffects(T, s.y.data(), s.x.data(),
                                                                   model_params(), e, 0,
                                                                   grad.data(), nullptr, nullptr);
        benchmark::DoNotOptimize(v);
        benchmark::ClobberMemory();
    }
    per_period(state, T);
}

const std::vector<std::int64_t> kSizes = {1000, 10000, 100000};
const int kEffects[] = {0, 1, 3, 12, 16};

void print_table(const Collector &c)
{
    std::vector<bench::Column> columns = {{"model", "model, no regressors"}};
    for (int k : kEffects)
        columns.push_back({"effects/k" + std::to_string(k), "k = " + std::to_string(k)});
    columns.push_back({"effects_portable/k3", "k = 3, portable"});
    bench::print_ratios(c, "Value + gradient with k regressors", kSizes, columns);
    std::printf("\nAVX2 path taken by the public entry: %s\n",
                KalmanFil_GarchSt_LogLik_HaveAvx2() ? "yes" : "no");
}

} // namespace

int main(int argc, char **argv)
{
    for (std::int64_t T : kSizes) {
        benchmark::RegisterBenchmark("filter", bench::filter_pass)->Arg(T);
        benchmark::RegisterBenchmark("model", BM_Model)->Arg(T);
        for (int k : kEffects)
            benchmark::RegisterBenchmark(("effects/k" + std::to_string(k)).c_str(), BM_Effects, k,
                                         false)
                ->Arg(T);
        benchmark::RegisterBenchmark("effects_portable/k3", BM_Effects, 3, true)->Arg(T);
    }
    Collector collector;
    if (!bench::run_collected(argc, argv, collector))
        return 1;
    print_table(collector);
    return 0;
}
