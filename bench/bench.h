// Shared pieces of the benchmark executable: the cycle calibration, the
// input series and the per-period counters.
#ifndef ZANTREL_BENCH_H
#define ZANTREL_BENCH_H

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "filter.h"

namespace bench {

// Times n dependent integer adds (one cycle each); returns nanoseconds. The
// chain behind the cycles-per-nanosecond figure that main puts in the
// output's context, and the calibration benchmarks.
double time_int_add_chain(std::int64_t n);

// Deterministic inputs of at least T periods: observations around a slowly
// moving level and multipliers between 0.25 and 3.
const std::vector<double> &observations(std::int32_t T);
const std::vector<double> &multipliers(std::int32_t T);

// The parameters of every timed pass: a GARCH case with beta + alpha < 1.
FilterParams garch_params();

// The counter time_per_<unit> (seconds) for `units` per iteration, Google
// Benchmark's rate, inverted: from the run's wall-clock time when the
// benchmark is registered with UseRealTime(). report.py turns it into
// cycles with the context's cycles_per_ns.
void per_unit_counters(benchmark::State &state, double units, const char *unit);

// The command line for a fair side-by-side run, ending in a null pointer:
// the caller's arguments, plus medians of five interleaved repetitions
// unless the caller set the repetitions.
std::vector<char *> side_by_side_args(int argc, char **argv);


// The inputs of the core's own benchmarks: the time does not depend on the
// values while they stay normal numbers.
struct Series {
    const std::vector<double> &y, &x;
    explicit Series(std::int32_t T) : y(observations(T)), x(multipliers(T)) {}
};

// One plain filter pass of state.range(0) periods into warm rows, with the
// per-period counter: the unit the side-by-side tables divide by.
void filter_pass(benchmark::State &state);

// Prints each run and keeps, for the median of repetitions (or the only
// run without them), every time_per_<unit> counter under
// "name/args:time_per_<unit>", in seconds.
class Collector : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> seconds;
    void ReportRuns(const std::vector<Run> &runs) override;
    // The figure under key, or -1 when that run is missing.
    double get(const std::string &key) const;
};

// One column of a ratio table: a benchmark's name and its heading.
struct Column {
    std::string name, title;
};

// Prints, for each T in sizes, the filter pass's ns per period and each
// column's, with its ratio over the filter pass of the same run and T
// (registered as "filter"); "-" where a run is missing.
void print_ratios(const Collector &c, const std::string &title,
                  const std::vector<std::int64_t> &sizes, const std::vector<Column> &columns);

// Runs what main registered with the command line of side_by_side_args into
// collector; false when the command line holds flags Google Benchmark does
// not know.
bool run_collected(int argc, char **argv, Collector &collector);

// Registered in run order by main: the operation latency chains
// (chains.cpp) and, in builds with the deliverable, the whole call
// through the lean host (lean_host.cpp).
void register_chains();
void register_whole_call();

} // namespace bench

#endif
