// A fuzzing host for the entry function. Each input decodes to one call:
// an argument count, that many records of any type code, matrices of any
// shape (zero, negative, shorter or longer than T) holding any doubles, and
// whether the error service ends the call or comes back. Every block the
// host hands over (record array, row-pointer arrays, rows) is a heap block
// of exactly its size, so AddressSanitizer catches a read one past any end.
//
// After each call the host checks that:
//  - the call either returned with a 6 x T result, or ended through exactly
//    one error report or one failed type check, with nothing allocated;
//  - a call whose arguments are all usable was not refused;
//  - a result equals the filter core run directly on the same rows, and
//    every element of it was written;
//  - no byte of any argument record, row or row-pointer array changed, and
//    the result record's bytes are exactly what the host left there;
//  - the library allocated nothing of its own.
// Any violation aborts, which libFuzzer reports as a finding.
//
// Input format, read front to back (missing bytes read as zero):
//   byte    mode: bit 0 set = the error service comes back
//   byte    count, signed
//   per record (max(count, 0) of them):
//     byte  type: < 0x40 double, < 0x80 matrix, else the raw code b - 0x80
//     double:  one value
//     matrix:  byte r, rows = (signed) r >> 4 (-8 .. 7); byte cols (signed);
//              then rows * cols values
//     other:   nothing more; its payload is filler
//   value: byte k; k < 16 picks a special value, else 8 raw bytes follow
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <sanitizer/allocator_interface.h>

#include "filter.h"
#include "host_api.h"

namespace {

constexpr std::int32_t kTypeInt = 1;
constexpr std::int32_t kMaxRecords = 127; // a signed byte's largest count
constexpr int kMaxEvents = 16;
constexpr unsigned char kHostByte = 0xA5;   // the host's own bytes of a record
constexpr unsigned char kFillerByte = 0xBE; // payload of a value of another type
constexpr std::uint64_t kUnwritten = 0x7FF4DEADDEADBEEFull;

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "fuzz host: %s\n", what);
    std::abort();
}

#define CHECK(cond)                                                                        \
    do {                                                                                   \
        if (!(cond))                                                                       \
            fail(#cond);                                                                   \
    } while (0)

// ---- decoding -------------------------------------------------------------

struct Reader {
    const std::uint8_t *p;
    std::size_t left;

    std::uint8_t byte()
    {
        if (!left)
            return 0;
        --left;
        return *p++;
    }
    double value()
    {
        static const double special[16] = {
            0.0, -0.0, 1.0, -1.0, 0.5, 2.0,
            std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
            std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
            std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::denorm_min(),
            std::numeric_limits<double>::min(), std::numeric_limits<double>::max(),
            1e-160, 0.999999999999};
        const std::uint8_t k = byte();
        if (k < 16)
            return special[k];
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i)
            bits |= std::uint64_t(byte()) << (8 * i);
        // Never the result's fill pattern, so that a copied input can not pass
        // for an unwritten element (arithmetic only makes quiet NaNs).
        if (bits == kUnwritten)
            bits ^= 1;
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }
};

// Every block of one call, to check and free afterwards.
struct Blocks {
    // Record array, per record a row-pointer array and up to 7 rows, result.
    static constexpr int kMax = 1 + kMaxRecords * 8 + 1 + 1 + FILTER_ROWS;
    struct Entry {
        unsigned char *at;
        unsigned char *copy; // nullptr: not watched (result storage)
        std::size_t bytes;
    } e[kMax];
    int n = 0;

    unsigned char *take(std::size_t bytes, bool watched)
    {
        CHECK(n < kMax);
        auto *at = static_cast<unsigned char *>(std::malloc(bytes));
        CHECK(at != nullptr);
        e[n++] = {at, watched ? static_cast<unsigned char *>(std::malloc(bytes)) : nullptr, bytes};
        return at;
    }
    // Snapshots every watched block as it now is.
    void snapshot()
    {
        for (int i = 0; i < n; ++i)
            if (e[i].copy)
                std::memcpy(e[i].copy, e[i].at, e[i].bytes);
    }
    bool unchanged() const
    {
        for (int i = 0; i < n; ++i)
            if (e[i].copy && std::memcmp(e[i].copy, e[i].at, e[i].bytes) != 0)
                return false;
        return true;
    }
    void release()
    {
        for (int i = 0; i < n; ++i) {
            std::free(e[i].at);
            std::free(e[i].copy);
        }
        n = 0;
    }
};

void put_type(HostValue &v, std::int32_t type) { std::memcpy(v.host_head, &type, sizeof type); }
std::int32_t type_of(const HostValue &v)
{
    std::int32_t t;
    std::memcpy(&t, v.host_head, sizeof t);
    return t;
}

// ---- the host's state for one call -------------------------------------

struct Event {
    enum Kind { kError, kCheck, kMalloc } kind;
    bool passed;
};

struct Call {
    std::jmp_buf end_call;
    bool error_returns = false;
    HostValue *args = nullptr;
    std::int32_t count = 0;
    HostValue *result = nullptr;
    Event events[kMaxEvents];
    int n_events = 0;
    bool allocated = false;
    unsigned char result_after_malloc[sizeof(HostValue)];
    Blocks *blocks = nullptr;
};

Call *g_call = nullptr;

// Heap blocks allocated by the library itself while it runs. Per thread:
// libFuzzer's own threads (the RSS watcher) allocate at any time.
thread_local bool g_in_library = false;
thread_local int g_library_allocations = 0;

void on_malloc(const volatile void *, std::size_t)
{
    if (g_in_library)
        ++g_library_allocations;
}
void on_free(const volatile void *) {}

void record(Event::Kind kind, bool passed)
{
    CHECK(g_call->n_events < kMaxEvents);
    g_call->events[g_call->n_events++] = {kind, passed};
}

[[noreturn]] void end_call() { std::longjmp(g_call->end_call, 1); }

// A service runs as the host; on coming back the library runs again.
struct InService {
    InService() { g_in_library = false; }
    void leave() { g_in_library = true; }
};

} // namespace

// ---- the three services ------------------------------------------------

extern "C" void OxRunErrorMessage(const char *message)
{
    InService s;
    CHECK(message != nullptr && std::strlen(message) > 0);
    record(Event::kError, false);
    if (!g_call->error_returns)
        end_call();
    s.leave();
}

extern "C" void OxLibCheckType(int32_t type, HostValue *args, int32_t first, int32_t last)
{
    InService s;
    bool passed = args == g_call->args && first >= 0 && first <= last && last < g_call->count;
    for (std::int32_t i = first; passed && i <= last; ++i)
        passed = type_of(args[i]) == type;
    record(Event::kCheck, passed);
    if (!passed)
        end_call();
    s.leave();
}

extern "C" void OxLibValMatMalloc(HostValue *value, int32_t rows, int32_t cols)
{
    InService s;
    record(Event::kMalloc, true);
    CHECK(value == g_call->result);
    CHECK(rows >= 0 && cols >= 0);
    Blocks &b = *g_call->blocks;
    auto **ptrs = reinterpret_cast<double **>(b.take(sizeof(double *) * std::size_t(rows), false));
    for (std::int32_t r = 0; r < rows; ++r) {
        ptrs[r] = reinterpret_cast<double *>(b.take(sizeof(double) * std::size_t(cols), false));
        for (std::int32_t c = 0; c < cols; ++c)
            std::memcpy(&ptrs[r][c], &kUnwritten, sizeof(double));
    }
    put_type(*value, ZANTREL_TYPE_MATRIX);
    value->payload.m.rows = rows;
    value->payload.m.cols = cols;
    value->payload.m.data = ptrs;
    g_call->allocated = true;
    std::memcpy(g_call->result_after_malloc, value, sizeof(HostValue));
    s.leave();
}

namespace {

// Decodes one argument record and its storage.
void decode(Reader &in, HostValue &v, Blocks &b)
{
    std::memset(&v, kHostByte, sizeof v);
    const std::uint8_t t = in.byte();
    if (t < 0x40) {
        put_type(v, ZANTREL_TYPE_DOUBLE);
        v.payload.d = in.value();
    } else if (t < 0x80) {
        put_type(v, ZANTREL_TYPE_MATRIX);
        // Rows past the second are never read; a few suffice.
        const std::int32_t rows = static_cast<std::int8_t>(in.byte()) >> 4;
        const std::int32_t cols = static_cast<std::int8_t>(in.byte());
        const std::size_t nr = rows > 0 ? std::size_t(rows) : 0;
        const std::size_t nc = cols > 0 ? std::size_t(cols) : 0;
        auto **ptrs = reinterpret_cast<double **>(b.take(sizeof(double *) * nr, true));
        for (std::size_t r = 0; r < nr; ++r) {
            ptrs[r] = reinterpret_cast<double *>(b.take(sizeof(double) * nc, true));
            for (std::size_t c = 0; c < nc; ++c)
                ptrs[r][c] = in.value();
        }
        v.payload.m.rows = rows;
        v.payload.m.cols = cols;
        v.payload.m.data = ptrs;
    } else {
        put_type(v, t - 0x80);
        std::memset(&v.payload, kFillerByte, sizeof v.payload);
    }
}

// The host's call site, apart from everything the services jump over.
bool call_site(Call &c)
{
    if (setjmp(c.end_call) != 0)
        return false;
    g_in_library = true;
    FnKalmanFil_GarchSt(c.result, c.args, c.count);
    g_in_library = false;
    return true;
}

bool is_matrix(const HostValue &v) { return type_of(v) == ZANTREL_TYPE_MATRIX; }

// Whether the eight arguments are ones the library must accept.
bool usable(const HostValue *a, std::int32_t count)
{
    if (count != 8 || !is_matrix(a[0]) || !is_matrix(a[6]) || !is_matrix(a[7]))
        return false;
    for (int i = 1; i <= 5; ++i)
        if (type_of(a[i]) != ZANTREL_TYPE_DOUBLE)
            return false;
    const std::int32_t T = a[0].payload.m.cols;
    if (T <= 0)
        return true;
    return a[0].payload.m.rows >= 1 && a[6].payload.m.rows >= 1 && a[6].payload.m.cols >= T &&
           a[7].payload.m.rows >= 2 && a[7].payload.m.cols >= 1;
}

bool same_bits(const double *a, const double *b, std::int32_t n)
{
    return std::memcmp(a, b, sizeof(double) * std::size_t(n)) == 0;
}

// The result against the core run directly on the host's rows.
void check_result(const Call &c)
{
    const HostValue *a = c.args;
    const std::int32_t T = a[0].payload.m.cols > 0 ? a[0].payload.m.cols : 0;
    const HostMatrix &m = c.result->payload.m;
    CHECK(m.rows == FILTER_ROWS);
    CHECK(m.cols == T);
    if (T == 0)
        return;

    FilterParams p;
    p.phi = a[1].payload.d;
    p.sigma_eta = a[2].payload.d;
    p.sigma_eps = a[3].payload.d;
    p.beta = a[4].payload.d;
    p.alpha = a[5].payload.d;
    p.p0 = a[7].payload.m.data[0][0];
    p.a0 = a[7].payload.m.data[1][0];
    double *want[FILTER_ROWS];
    for (int r = 0; r < FILTER_ROWS; ++r)
        want[r] = static_cast<double *>(std::malloc(sizeof(double) * std::size_t(T)));
    KalmanFil_GarchSt(T, a[0].payload.m.data[0], a[6].payload.m.data[0], p, want);
    for (int r = 0; r < FILTER_ROWS; ++r) {
        for (std::int32_t t = 0; t < T; ++t)
            CHECK(std::memcmp(&m.data[r][t], &kUnwritten, sizeof(double)) != 0);
        CHECK(same_bits(m.data[r], want[r], T));
        std::free(want[r]);
    }
}

void check_outcome(const Call &c, bool returned, const unsigned char *result_before)
{
    int errors = 0, failed_checks = 0, mallocs = 0;
    for (int i = 0; i < c.n_events; ++i) {
        const Event &e = c.events[i];
        errors += e.kind == Event::kError;
        failed_checks += e.kind == Event::kCheck && !e.passed;
        mallocs += e.kind == Event::kMalloc;
    }
    // The allocation, when made, is the last thing the library asks for.
    if (mallocs)
        CHECK(mallocs == 1 && c.events[c.n_events - 1].kind == Event::kMalloc);

    if (!returned) {
        // Ended inside a service: exactly one error report or failed check,
        // and it was the last service call.
        CHECK(errors + failed_checks == 1);
        CHECK(c.events[c.n_events - 1].kind != Event::kMalloc);
        CHECK(mallocs == 0);
    } else if (errors) {
        // The error service came back; the library must stop there.
        CHECK(c.error_returns);
        CHECK(errors == 1 && failed_checks == 0 && mallocs == 0);
        CHECK(c.events[c.n_events - 1].kind == Event::kError);
    } else {
        CHECK(failed_checks == 0 && mallocs == 1);
    }

    if (usable(c.args, c.count))
        CHECK(returned && mallocs == 1);
    if (mallocs)
        check_result(c);

    // The result record: untouched, or exactly as the allocator left it.
    CHECK(std::memcmp(c.result, c.allocated ? c.result_after_malloc : result_before,
                      sizeof(HostValue)) == 0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Reader in{data, size};
    static Blocks blocks; // large; kept off the stack
    static Call call;
    call = Call();
    call.blocks = &blocks;
    call.error_returns = in.byte() & 1;
    // Any count a byte holds; the host has exactly that many records.
    call.count = static_cast<std::int8_t>(in.byte());
    const std::int32_t n = call.count > 0 ? call.count : 0;

    call.args = reinterpret_cast<HostValue *>(blocks.take(sizeof(HostValue) * std::size_t(n), true));
    for (std::int32_t i = 0; i < n; ++i)
        decode(in, call.args[i], blocks);

    call.result = reinterpret_cast<HostValue *>(blocks.take(sizeof(HostValue), false));
    std::memset(call.result, kHostByte, sizeof(HostValue));
    put_type(*call.result, kTypeInt);
    unsigned char result_before[sizeof(HostValue)];
    std::memcpy(result_before, call.result, sizeof result_before);

    blocks.snapshot();
    g_call = &call;
    g_library_allocations = 0;
    const bool returned = call_site(call);
    g_in_library = false;
    g_call = nullptr;

    CHECK(g_library_allocations == 0);
    CHECK(blocks.unchanged());
    check_outcome(call, returned, result_before);

    blocks.release();
    return 0;
}
