// The whole call, T = 0 .. 1000: the deliverable loaded into this
// executable, which plays a lean host. Its three services do only what the
// library's call sites need (a type check over records, a result matrix from
// a block the host keeps), so three figures can be told apart:
//
//   whole call  the export as the host calls it
//   bare pass   KalmanFil_GarchSt alone on the same rows
//   services    the host's four type checks and its allocation, alone
//
// and the library's own fixed cost is whole - bare - services. The lean host
// stops the program on any error; the timed calls never make one.
#include "bench.h"
#include "platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using namespace standin;

constexpr std::int32_t kMaxCols = 1000;
constexpr std::int32_t kTypeDouble = 2, kTypeMatrix = 3;

// The host's storage for the result: reused by every call, so the whole
// call compares with the warm bare pass.
double g_block[FILTER_ROWS * kMaxCols];
double *g_rows[FILTER_ROWS];

[[noreturn]] void stop(const char *what)
{
    std::fprintf(stderr, "lean host: %s\n", what);
    std::abort();
}

std::int32_t get_i32(const unsigned char *at)
{
    std::int32_t v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

template <class V> void put(unsigned char *at, V v) { std::memcpy(at, &v, sizeof v); }

} // namespace

extern "C" {

[[gnu::noinline]] STANDIN_SERVICE void STANDIN_CALL OxRunErrorMessage(const char *message)
{
    stop(message);
}

[[gnu::noinline]] STANDIN_SERVICE void STANDIN_CALL OxLibCheckType(std::int32_t type, void *args,
                                                                   std::int32_t first,
                                                                   std::int32_t last)
{
    const auto *records = static_cast<const unsigned char *>(args);
    for (std::int32_t i = first; i <= last; ++i)
        if (get_i32(records + std::size_t(i) * kRecordSize + kTypeAt) != type)
            stop("type check failed");
}

[[gnu::noinline]] STANDIN_SERVICE void STANDIN_CALL OxLibValMatMalloc(void *value,
                                                                      std::int32_t rows,
                                                                      std::int32_t cols)
{
    if (rows != FILTER_ROWS || cols < 0 || cols > kMaxCols)
        stop("result size out of the lean host's range");
    for (std::int32_t r = 0; r < rows; ++r)
        g_rows[r] = g_block + std::size_t(r) * cols;
    auto *rec = static_cast<unsigned char *>(value);
    put(rec + kTypeAt, kTypeMatrix);
    put(rec + kPayloadAt + kRowsAt, rows);
    put(rec + kPayloadAt + kColsAt, cols);
    put(rec + kPayloadAt + kDataAt, static_cast<double **>(g_rows));
}

} // extern "C"

namespace {

using bench::garch_params;

// One call's eight argument records and its result record, in the host's
// layout.
struct Call {
    unsigned char args[8 * kRecordSize] = {};
    unsigned char result[kRecordSize] = {};
    const double *y_rows[1];
    const double *x_rows[1];
    double start[2];
    const double *start_rows[2];

    explicit Call(std::int32_t T)
    {
        const FilterParams p = garch_params();
        y_rows[0] = bench::observations(T).data();
        x_rows[0] = bench::multipliers(T).data();
        start[0] = p.p0;
        start[1] = p.a0;
        start_rows[0] = &start[0];
        start_rows[1] = &start[1];
        matrix(0, 1, T, y_rows);
        scalar(1, p.phi);
        scalar(2, p.sigma_eta);
        scalar(3, p.sigma_eps);
        scalar(4, p.beta);
        scalar(5, p.alpha);
        matrix(6, 1, T, x_rows);
        matrix(7, 2, 1, start_rows);
    }

    unsigned char *record(int i) { return args + std::size_t(i) * kRecordSize; }
    void scalar(int i, double v)
    {
        put(record(i) + kTypeAt, kTypeDouble);
        put(record(i) + kPayloadAt, v);
    }
    void matrix(int i, std::int32_t rows, std::int32_t cols, const double **data)
    {
        put(record(i) + kTypeAt, kTypeMatrix);
        put(record(i) + kPayloadAt + kRowsAt, rows);
        put(record(i) + kPayloadAt + kColsAt, cols);
        put(record(i) + kPayloadAt + kDataAt, data);
    }
};

ExportFn the_export()
{
    static ExportFn fn = [] {
        std::string error;
        ExportFn f = load_export(ZANTREL_BENCH_LIBRARY, error);
        if (!f)
            stop(error.c_str());
        return f;
    }();
    return fn;
}

void BM_WholeCall(benchmark::State &state)
{
    const ExportFn fn = the_export();
    Call call(std::int32_t(state.range(0)));
    const bench::Stopwatch watch;
    for (auto _ : state) {
        fn(call.result, call.args, 8);
        benchmark::ClobberMemory();
    }
    bench::per_unit_counters(state, 1, "call", watch.ns());
}

void BM_BarePass(benchmark::State &state)
{
    const auto T = std::int32_t(state.range(0));
    Call call(T);
    OxLibValMatMalloc(call.result, FILTER_ROWS, T);
    FilterParams p = garch_params();
    const bench::Stopwatch watch;
    for (auto _ : state) {
        KalmanFil_GarchSt(T, call.y_rows[0], call.x_rows[0], p, g_rows);
        benchmark::ClobberMemory();
    }
    bench::per_unit_counters(state, 1, "call", watch.ns());
}

// What the library asks of the host in one call, asked directly.
void BM_Services(benchmark::State &state)
{
    const auto T = std::int32_t(state.range(0));
    Call call(T);
    const bench::Stopwatch watch;
    for (auto _ : state) {
        OxLibCheckType(kTypeMatrix, call.args, 0, 0);
        OxLibCheckType(kTypeDouble, call.args, 1, 5);
        OxLibCheckType(kTypeMatrix, call.args, 6, 6);
        OxLibCheckType(kTypeMatrix, call.args, 7, 7);
        OxLibValMatMalloc(call.result, FILTER_ROWS, T);
        benchmark::ClobberMemory();
    }
    bench::per_unit_counters(state, 1, "call", watch.ns());
}

} // namespace

namespace bench {

void register_whole_call()
{
    for (std::int64_t T : {0, 1, 10, 100, 1000}) {
        benchmark::RegisterBenchmark("call/whole", BM_WholeCall)->Arg(T);
        benchmark::RegisterBenchmark("call/bare", BM_BarePass)->Arg(T);
        benchmark::RegisterBenchmark("call/services", BM_Services)->Arg(T);
    }
}

} // namespace bench
