// Operation latencies of this core, measured in the same run as the filter:
// chains of dependent scalar double adds, multiplies and divides (each
// operation waits for the one before), plus the divider's throughput on four
// independent division chains. The recursion's latency floor is built from
// these figures (see README.md). Inline assembly keeps the compiler from
// folding or reordering the chains; the syntax is the same on i386 and
// x86-64.
#include "bench.h"

#include <chrono>

#define ZB_REP4(x) x x x x
#define ZB_REP16(x) ZB_REP4(ZB_REP4(x))
#define ZB_REP64(x) ZB_REP4(ZB_REP16(x))

namespace bench {

double time_int_add_chain(std::int64_t n)
{
    long acc = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (std::int64_t i = 0; i < n; i += 64)
        asm volatile(ZB_REP64("add $1, %0\n\t") : "+r"(acc));
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(acc);
    return std::chrono::duration<double, std::nano>(t1 - t0).count();
}

namespace {

// 1 + 2^-30: keeps every chain's values normal and changing over a run.
const double kNearOne = 1.0 + 1.0 / 1073741824.0;

void BM_AddChain(benchmark::State &state)
{
    double acc = 1.0, inc = 1.0 / 1073741824.0;
    for (auto _ : state)
        asm volatile(ZB_REP64("addsd %1, %0\n\t") : "+x"(acc) : "x"(inc));
    benchmark::DoNotOptimize(acc);
    per_unit_counters(state, 64, "op");
}

void BM_MulChain(benchmark::State &state)
{
    double acc = 1.0, m = kNearOne;
    for (auto _ : state)
        asm volatile(ZB_REP64("mulsd %1, %0\n\t") : "+x"(acc) : "x"(m));
    benchmark::DoNotOptimize(acc);
    per_unit_counters(state, 64, "op");
}

void BM_DivChain(benchmark::State &state)
{
    double acc = 1.2345, d = kNearOne;
    for (auto _ : state)
        asm volatile(ZB_REP64("divsd %1, %0\n\t") : "+x"(acc) : "x"(d));
    benchmark::DoNotOptimize(acc);
    per_unit_counters(state, 64, "op");
}

// Four independent chains: time per division is the divider's issue rate.
void BM_DivThroughput(benchmark::State &state)
{
    double a = 1.2345, b = 2.3456, c = 3.4567, e = 4.5678, d = kNearOne;
    for (auto _ : state)
        asm volatile(ZB_REP16("divsd %4, %0\n\tdivsd %4, %1\n\tdivsd %4, %2\n\tdivsd %4, %3\n\t")
                     : "+x"(a), "+x"(b), "+x"(c), "+x"(e)
                     : "x"(d));
    benchmark::DoNotOptimize(a + b + c + e);
    per_unit_counters(state, 64, "op");
}

} // namespace

void register_chains()
{
    benchmark::RegisterBenchmark("latency/add", BM_AddChain)->UseRealTime();
    benchmark::RegisterBenchmark("latency/mul", BM_MulChain)->UseRealTime();
    benchmark::RegisterBenchmark("latency/div", BM_DivChain)->UseRealTime();
    benchmark::RegisterBenchmark("throughput/div", BM_DivThroughput)->UseRealTime();
}

} // namespace bench
