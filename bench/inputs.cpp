// The inputs and the counter every benchmark executable shares.
#include "bench.h"

#include <cstring>
#include <string>

namespace bench {

const std::vector<double> &observations(std::int32_t T)
{
    static std::vector<double> y;
    if (y.size() < std::size_t(T)) {
        std::uint64_t s = 0x2545F4914F6CDD1Dull;
        y.resize(T);
        double level = 0.0;
        for (auto &v : y) {
            s = s * 6364136223846793005ull + 1442695040888963407ull;
            const double u = double(s >> 11) / 9007199254740992.0;
            level = 0.95 * level + (u - 0.5);
            v = level + 0.5 * (u - 0.5);
        }
    }
    return y;
}

const std::vector<double> &multipliers(std::int32_t T)
{
    static std::vector<double> x;
    if (x.size() < std::size_t(T)) {
        std::uint64_t s = 0x9E3779B97F4A7C15ull;
        x.resize(T);
        for (auto &v : x) {
            s = s * 6364136223846793005ull + 1442695040888963407ull;
            v = 0.25 + 2.75 * (double(s >> 11) / 9007199254740992.0);
        }
    }
    return x;
}

FilterParams garch_params()
{
    FilterParams p;
    p.phi = 0.9;
    p.sigma_eta = 0.5;
    p.sigma_eps = 1.2;
    p.beta = 0.6;
    p.alpha = 0.2;
    p.a0 = 0.0;
    p.p0 = 1.0;
    return p;
}

void per_unit_counters(benchmark::State &state, double units, const char *unit)
{
    state.counters[std::string("time_per_") + unit] = benchmark::Counter(
        units, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
std::vector<char *> side_by_side_args(int argc, char **argv)
{
    std::vector<char *> args(argv, argv + argc);
    bool repetitions = false;
    for (int i = 1; i < argc; ++i)
        repetitions = repetitions || std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    static char reps[] = "--benchmark_repetitions=5";
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    static char aggregates[] = "--benchmark_report_aggregates_only=true";
    if (!repetitions) {
        args.push_back(reps);
        args.push_back(interleave);
        args.push_back(aggregates);
    }
    args.push_back(nullptr);
    return args;
}

} // namespace bench
