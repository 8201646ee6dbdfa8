// The whole call, T = 0 .. 1000: the deliverable loaded into this
// executable, which plays a lean host. It supplies the one set of host
// services (standin/services.cpp) with a policy that does only what the
// library's call sites need: nothing recorded, a result matrix from a block
// the host keeps, and the program stopped on any error. So three figures
// can be told apart:
//
//   whole call  the export as the host calls it
//   bare pass   KalmanFil_GarchSt alone on the same rows
//   services    the host's four type checks and its allocation, alone
//
// and the library's own fixed cost is whole - bare - services. The timed
// calls never make an error.
#include "bench.h"
#include "platform.h"
#include "record.h"
#include "services.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using namespace standin;

constexpr std::int32_t kMaxCols = 1000;

// The host's storage for the result: reused by every call, so the whole
// call compares with the warm bare pass.
double g_block[FILTER_ROWS * kMaxCols];
double *g_rows[FILTER_ROWS];

[[noreturn]] void stop(const char *what)
{
    std::fprintf(stderr, "lean host: %s\n", what);
    std::abort();
}

void stop_on_error(HostCall &, const ServiceCall &s)
{
    if (s.kind == ServiceCall::kError)
        stop(s.message ? s.message : "error service called");
    if (s.kind == ServiceCall::kCheckType && !s.passed)
        stop("type check failed");
}

double **kept_block(HostCall &, std::int32_t rows, std::int32_t cols)
{
    if (rows != FILTER_ROWS || cols > kMaxCols)
        return nullptr;
    for (std::int32_t r = 0; r < rows; ++r)
        g_rows[r] = g_block + std::size_t(r) * std::size_t(cols);
    return g_rows;
}

void stop_call(HostCall &call) { stop(call.host_failure[0] ? call.host_failure : "call ended"); }

constexpr HostPolicy kLean = {stop_on_error, kept_block, stop_call};

using bench::garch_params;

// One call's eight argument records and its result record, in the host's
// layout, current for the services while it lives.
struct Call {
    unsigned char args[8 * kRecordSize] = {};
    unsigned char result[kRecordSize] = {};
    double *y_rows[1];
    double *x_rows[1];
    double start[2];
    double *start_rows[2];
    HostCall host;

    explicit Call(std::int32_t T)
    {
        const FilterParams p = garch_params();
        y_rows[0] = const_cast<double *>(bench::observations(T).data());
        x_rows[0] = const_cast<double *>(bench::multipliers(T).data());
        start[0] = p.p0;
        start[1] = p.a0;
        start_rows[0] = &start[0];
        start_rows[1] = &start[1];
        set_matrix(record_at(args, 0), 1, T, y_rows);
        set_double(record_at(args, 1), p.phi);
        set_double(record_at(args, 2), p.sigma_eta);
        set_double(record_at(args, 3), p.sigma_eps);
        set_double(record_at(args, 4), p.beta);
        set_double(record_at(args, 5), p.alpha);
        set_matrix(record_at(args, 6), 1, T, x_rows);
        set_matrix(record_at(args, 7), 2, 1, start_rows);
        host.policy = &kLean;
        host.args = args;
        host.count = 8;
        host.result = result;
        set_current_call(&host);
    }
    ~Call() { set_current_call(nullptr); }
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;
};

ExportFn the_export()
{
    static const Library lib(ZANTREL_BENCH_LIBRARY);
    if (!lib.fn())
        stop(lib.error().c_str());
    return lib.fn();
}

void BM_WholeCall(benchmark::State &state)
{
    const ExportFn fn = the_export();
    Call call(std::int32_t(state.range(0)));
    for (auto _ : state) {
        fn(call.result, call.args, 8);
        benchmark::ClobberMemory();
    }
    bench::per_unit_counters(state, 1, "call");
}

void BM_BarePass(benchmark::State &state)
{
    const auto T = std::int32_t(state.range(0));
    Call call(T);
    OxLibValMatMalloc(call.result, FILTER_ROWS, T);
    FilterParams p = garch_params();
    for (auto _ : state) {
        KalmanFil_GarchSt(T, call.y_rows[0], call.x_rows[0], p, g_rows);
        benchmark::ClobberMemory();
    }
    bench::per_unit_counters(state, 1, "call");
}

// What the library asks of the host in one call, asked directly.
void BM_Services(benchmark::State &state)
{
    const auto T = std::int32_t(state.range(0));
    Call call(T);
    for (auto _ : state) {
        OxLibCheckType(kMatrix, call.args, 0, 0);
        OxLibCheckType(kDouble, call.args, 1, 5);
        OxLibCheckType(kMatrix, call.args, 6, 6);
        OxLibCheckType(kMatrix, call.args, 7, 7);
        OxLibValMatMalloc(call.result, FILTER_ROWS, T);
        benchmark::ClobberMemory();
    }
    bench::per_unit_counters(state, 1, "call");
}

} // namespace

namespace bench {

void register_whole_call()
{
    for (std::int64_t T : {0, 1, 10, 100, 1000}) {
        benchmark::RegisterBenchmark("call/whole", BM_WholeCall)->Arg(T)->UseRealTime();
        benchmark::RegisterBenchmark("call/bare", BM_BarePass)->Arg(T)->UseRealTime();
        benchmark::RegisterBenchmark("call/services", BM_Services)->Arg(T)->UseRealTime();
    }
}

} // namespace bench
