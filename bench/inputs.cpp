// What every benchmark executable shares: the inputs, the counter, the filter
// pass the tables divide by and the run that collects the figures.
#include "bench.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace bench {

// The series lives in a function-local static that only grows. A larger T regenerates it whole
// from the same seed, so the leading values are the same in whatever order sizes are asked for.
// The returned reference stays valid, but growth may move the storage: take data() again after
// asking for a larger T.
const std::vector<double> &observations(std::int32_t T)
{
    static std::vector<double> y;
    if (y.size() < std::size_t(T)) {
        std::uint64_t s = 0x2545F4914F6CDD1Dull;
        y.resize(T);
        double level = 0.0;
        for (auto &v : y) {
            s = s * 6364136223846793005ull + 1442695040888963407ull;
            // The shift keeps the top 53 bits, which a double holds exactly; dividing by 2^53
            // gives u in [0, 1).
            const double u = double(s >> 11) / 9007199254740992.0;
            // Shocks lie in [-0.5, 0.5), so the factor 0.95 bounds the level by 0.5 / 0.05 = 10 in
            // magnitude, however long the series.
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
        // A seed different from that of observations, so the two series do not share their draws.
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
    // Yields time / (units * iterations): 1000 iterations of 1000 periods in 2 ms give 2e-3 / 1e6
    // = 2e-9 s per period.
    state.counters[std::string("time_per_") + unit] = benchmark::Counter(
        units, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
std::vector<char *> side_by_side_args(int argc, char **argv)
{
    std::vector<char *> args(argv, argv + argc);
    bool repetitions = false;
    // Compares the 23 characters of the flag's name, so its value does not matter. A caller who
    // sets it gets none of the three defaults below, interleaving included.
    for (int i = 1; i < argc; ++i)
        repetitions = repetitions || std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    // Static because the returned vector holds bare pointers to these arrays after the function
    // has returned.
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

void filter_pass(benchmark::State &state)
{
    const auto T = std::int32_t(state.range(0));
    const Series s(T);
    // The vector's zero fill touches every row before timing starts.
    std::vector<double> block(std::size_t(FILTER_ROWS) * T);
    double *rows[FILTER_ROWS];
    for (int r = 0; r < FILTER_ROWS; ++r)
        rows[r] = block.data() + std::size_t(r) * T;
    for (auto _ : state) {
        KalmanFil_GarchSt(T, s.y.data(), s.x.data(), garch_params(), rows);
        benchmark::ClobberMemory();
    }
    per_unit_counters(state, double(T), "period");
}

void Collector::ReportRuns(const std::vector<Run> &runs)
{
    ConsoleReporter::ReportRuns(runs);
    for (const Run &r : runs) {
        // With five repetitions the single runs, the mean and the deviations are all passed over;
        // only the median is kept.
        const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
        const bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
        if (!(median || single) || r.error_occurred)
            continue;
        // Builds keys such as "filter/1000:time_per_period". Taking only the name and arguments
        // leaves out suffixes like "/real_time", so look-ups need not know how the benchmark was
        // timed.
        for (const auto &c : r.counters)
            if (c.first.rfind("time_per_", 0) == 0)
                seconds[r.run_name.function_name + "/" + r.run_name.args + ":" + c.first] =
                    c.second.value;
    }
}

double Collector::get(const std::string &key) const
{
    const auto it = seconds.find(key);
    return it == seconds.end() ? -1.0 : it->second;
}

void print_ratios(const Collector &c, const std::string &title,
                  const std::vector<std::int64_t> &sizes, const std::vector<Column> &columns)
{
    // A missing run's -1 becomes -1e9 here, which is why the tests below ask for the sign.
    const auto ns = [&](const std::string &name, std::int64_t T) {
        return c.get(name + "/" + std::to_string(T) + ":time_per_period") * 1e9;
    };
    std::printf("\n%s against one filter pass (ns per period; in brackets, "
                "over the filter at the same T)\n\n| T | filter pass |",
                title.c_str());
    for (const Column &col : columns)
        std::printf(" %s |", col.title.c_str());
    std::printf("\n|---:|---:|");
    for (std::size_t i = 0; i < columns.size(); ++i)
        std::printf("---:|");
    std::printf("\n");
    for (std::int64_t T : sizes) {
        const double base = ns("filter", T);
        // Without the filter's figure there is nothing to divide by, so the whole row is dropped.
        if (base <= 0)
            continue;
        std::printf("| %lld | %.2f |", static_cast<long long>(T), base);
        for (const Column &col : columns) {
            const double v = ns(col.name, T);
            if (v > 0)
                std::printf(" %.2f (**%.2fx**) |", v, v / base);
            else
                std::printf(" - |");
        }
        std::printf("\n");
    }
}

bool run_collected(int argc, char **argv, Collector &collector)
{
    std::vector<char *> args = side_by_side_args(argc, argv);
    // The count leaves out the closing null pointer. Initialize then removes the flags it knows,
    // and what remains is reported as unrecognized.
    int n = int(args.size()) - 1;
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data()))
        return false;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();
    return true;
}

} // namespace bench
