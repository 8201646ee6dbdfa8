// A fuzzing host for the entry function, on the Linux i386 record layout of
// the shipped library. It supplies the one set of host services
// (standin/services.cpp) with its own policy: a fixed table of what was
// called, heap blocks of exact size, and the call ended by a jump back to
// its call site. Each input decodes to one call:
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
//   byte    count, signed; 127 stands for INT32_MAX and -128 for INT32_MIN
//   per record (count of them when 0 to 126, else none):
//     byte  type: < 0x40 double, < 0x60 matrix, < 0x80 the very record
//           b - 0x60 when that is an earlier one (else a matrix), else the
//           raw code b - 0x80
//     double:  one value
//     matrix:  byte r, rows = (signed) r >> 4 (-8 .. 7, where 7 stands for
//              INT32_MAX and -8 for INT32_MIN); byte cols (signed, where
//              127 stands for INT32_MAX and -128 for INT32_MIN); the host
//              holds min(rows, 6) row pointers, each to min(cols, 126)
//              doubles (none for a count of 0 or below), and that many
//              values follow
//     other:   nothing more; its payload is filler
//   value: byte k; k < 16 picks a special value, else 8 raw bytes follow
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <sanitizer/allocator_interface.h>

#include "filter.h"
#include "record.h"
#include "services.h"

// The library's export, linked into this program, as the host calls it.
extern "C" void FnKalmanFil_GarchSt(void *result, void *args, std::int32_t count);

namespace {

using namespace standin;

constexpr std::int32_t kMaxRecords = 126; // a signed byte's largest count short of INT32_MAX
constexpr std::int32_t kMaxHeldRows = 6;    // rows past the second are never read
constexpr std::int32_t kMaxHeldCols = 126;
// The first T whose 6 x T result has more bytes than a 32-bit size_t holds.
constexpr std::int32_t kSizeLimit = 89478486;
constexpr int kMaxEvents = 16;
constexpr unsigned char kHostByte = 0xA5;   // the host's own bytes of a record
constexpr unsigned char kFillerByte = 0xBE; // payload of a value of another type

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

// Heap blocks allocated on this thread while the library runs, the host's
// own left out. Per thread: libFuzzer's own threads (the RSS watcher)
// allocate at any time.
thread_local bool t_counting = false;
thread_local int t_library_allocations = 0;

void on_malloc(const volatile void *, std::size_t)
{
    if (t_counting)
        ++t_library_allocations;
}
void on_free(const volatile void *) {}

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
        if (bits == kUnwrittenBits)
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
        const bool counting = t_counting;
        t_counting = false;
        auto *at = static_cast<unsigned char *>(std::malloc(bytes));
        CHECK(at != nullptr);
        e[n++] = {at, watched ? static_cast<unsigned char *>(std::malloc(bytes)) : nullptr, bytes};
        t_counting = counting;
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

// ---- the host's policy ------------------------------------------------

struct Event {
    ServiceCall::Kind kind;
    bool passed;
};

// What the fuzz host keeps of one call besides what the services keep.
struct Fuzzing {
    Blocks *blocks = nullptr;
    Event events[kMaxEvents];
    int n_events = 0;
};

Fuzzing &fuzzing(HostCall &call) { return *static_cast<Fuzzing *>(call.state); }

void record_event(HostCall &call, const ServiceCall &s)
{
    if (s.kind == ServiceCall::kError)
        CHECK(s.message != nullptr && std::strlen(s.message) > 0);
    Fuzzing &f = fuzzing(call);
    CHECK(f.n_events < kMaxEvents);
    f.events[f.n_events++] = {s.kind, s.passed};
}

// The result's rows as heap blocks of exact size, filled with the pattern
// of unwritten elements.
double **heap_storage(HostCall &call, std::int32_t rows, std::int32_t cols)
{
    Blocks &b = *fuzzing(call).blocks;
    double **ptrs = take_matrix([&](std::size_t n) { return b.take(n, false); }, rows, cols);
    if (ptrs)
        fill_unwritten(ptrs, rows, cols);
    return ptrs;
}

constexpr HostPolicy kFuzzPolicy = {record_event, heap_storage, end_at_site};

} // namespace

namespace {

// A signed count from its code: the largest and smallest code stand for
// INT32_MAX and INT32_MIN.
std::int32_t extreme(std::int32_t code, std::int32_t lo, std::int32_t hi)
{
    return code == hi ? INT32_MAX : code == lo ? INT32_MIN : code;
}

std::size_t held(std::int32_t n, std::int32_t most)
{
    return n <= 0 ? 0 : std::size_t(n < most ? n : most);
}

// Decodes argument record i and its storage.
void decode(Reader &in, unsigned char *args, std::int32_t i, Blocks &b)
{
    unsigned char *rec = record_at(args, std::size_t(i));
    std::memset(rec, kHostByte, kRecordSize);
    const std::uint8_t t = in.byte();
    if (t >= 0x60 && t < 0x80 && t - 0x60 < i) {
        std::memcpy(rec, record_at(args, std::size_t(t - 0x60)), kRecordSize);
    } else if (t < 0x40) {
        set_double(rec, in.value());
    } else if (t < 0x80) {
        const std::int32_t rows = extreme(static_cast<std::int8_t>(in.byte()) >> 4, -8, 7);
        const std::int32_t cols = extreme(static_cast<std::int8_t>(in.byte()), -128, 127);
        const std::size_t nr = held(rows, kMaxHeldRows);
        const std::size_t nc = held(cols, kMaxHeldCols);
        auto **ptrs = reinterpret_cast<double **>(b.take(sizeof(double *) * nr, true));
        for (std::size_t r = 0; r < nr; ++r) {
            ptrs[r] = reinterpret_cast<double *>(b.take(sizeof(double) * nc, true));
            for (std::size_t c = 0; c < nc; ++c)
                ptrs[r][c] = in.value();
        }
        set_matrix(rec, rows, cols, ptrs);
    } else {
        set_type(rec, t - 0x80);
        std::memset(rec + kPayloadAt, kFillerByte, kRecordSize - kPayloadAt);
    }
}

void enter(void *p)
{
    const HostCall &c = *static_cast<const HostCall *>(p);
    FnKalmanFil_GarchSt(c.result, c.args, c.count);
}

const unsigned char *arg(const HostCall &c, int i) { return record_at(c.args, std::size_t(i)); }
bool is_matrix(const unsigned char *rec) { return type_of(rec) == kMatrix; }

// Whether the eight arguments are ones the library must accept.
bool usable(const HostCall &c)
{
    if (c.count != 8 || !is_matrix(arg(c, 0)) || !is_matrix(arg(c, 6)) || !is_matrix(arg(c, 7)))
        return false;
    for (int i = 1; i <= 5; ++i)
        if (type_of(arg(c, i)) != kDouble)
            return false;
    const MatrixField y = matrix_of(arg(c, 0)), x = matrix_of(arg(c, 6)),
                      start = matrix_of(arg(c, 7));
    const std::int32_t T = y.cols;
    if (T <= 0)
        return true;
    return y.rows >= 1 && T < kSizeLimit && x.rows >= 1 && x.cols >= T && start.rows >= 2 &&
           start.cols >= 1;
}

bool same_bits(const double *a, const double *b, std::int32_t n)
{
    return std::memcmp(a, b, sizeof(double) * std::size_t(n)) == 0;
}

// The result against the core run directly on the host's rows.
void check_result(const HostCall &c)
{
    const MatrixField y = matrix_of(arg(c, 0));
    const std::int32_t T = y.cols > 0 ? y.cols : 0;
    const MatrixField m = matrix_of(c.result);
    CHECK(m.rows == FILTER_ROWS);
    CHECK(m.cols == T);
    if (T == 0)
        return;

    const MatrixField start = matrix_of(arg(c, 7));
    FilterParams p;
    p.phi = double_of(arg(c, 1));
    p.sigma_eta = double_of(arg(c, 2));
    p.sigma_eps = double_of(arg(c, 3));
    p.beta = double_of(arg(c, 4));
    p.alpha = double_of(arg(c, 5));
    p.p0 = start.data[0][0];
    p.a0 = start.data[1][0];
    double *want[FILTER_ROWS];
    for (int r = 0; r < FILTER_ROWS; ++r)
        want[r] = static_cast<double *>(std::malloc(sizeof(double) * std::size_t(T)));
    KalmanFil_GarchSt(T, y.data[0], matrix_of(arg(c, 6)).data[0], p, want);
    for (int r = 0; r < FILTER_ROWS; ++r) {
        for (std::int32_t t = 0; t < T; ++t)
            CHECK(std::memcmp(&m.data[r][t], &kUnwrittenBits, sizeof(double)) != 0);
        CHECK(same_bits(m.data[r], want[r], T));
        std::free(want[r]);
    }
}

void check_outcome(const HostCall &c, const Fuzzing &f, bool returned,
                   const unsigned char *result_before)
{
    CHECK(c.host_failure[0] == '\0');
    int errors = 0, failed_checks = 0, mallocs = 0;
    for (int i = 0; i < f.n_events; ++i) {
        const Event &e = f.events[i];
        errors += e.kind == ServiceCall::kError;
        failed_checks += e.kind == ServiceCall::kCheckType && !e.passed;
        mallocs += e.kind == ServiceCall::kMalloc;
    }
    // The allocation, when made, is the last thing the library asks for.
    if (mallocs)
        CHECK(mallocs == 1 && f.events[f.n_events - 1].kind == ServiceCall::kMalloc &&
              f.events[f.n_events - 1].passed);

    if (!returned) {
        // Ended inside a service: exactly one error report or failed check,
        // and it was the last service call.
        CHECK(errors + failed_checks == 1);
        CHECK(f.events[f.n_events - 1].kind != ServiceCall::kMalloc);
        CHECK(mallocs == 0);
    } else if (errors) {
        // The error service came back; the library must stop there.
        CHECK(c.error_returns);
        CHECK(errors == 1 && failed_checks == 0 && mallocs == 0);
        CHECK(f.events[f.n_events - 1].kind == ServiceCall::kError);
    } else {
        CHECK(failed_checks == 0 && mallocs == 1);
    }

    if (usable(c))
        CHECK(returned && mallocs == 1);
    if (mallocs)
        check_result(c);

    // The result record: untouched, or exactly as the allocator left it.
    CHECK(std::memcmp(c.result, c.allocated ? c.result_after_malloc : result_before,
                      kRecordSize) == 0);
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
    static Fuzzing fuzz;
    static HostCall call;
    fuzz = Fuzzing();
    fuzz.blocks = &blocks;
    call = HostCall();
    call.policy = &kFuzzPolicy;
    call.state = &fuzz;
    call.error_returns = in.byte() & 1;
    // Any count a byte holds, or an int32_t extreme; the host has exactly
    // that many records, or none for a count it could not hold.
    call.count = extreme(static_cast<std::int8_t>(in.byte()), -128, 127);
    const std::int32_t n = call.count > 0 && call.count <= kMaxRecords ? call.count : 0;

    call.args = blocks.take(kRecordSize * std::size_t(n), true);
    for (std::int32_t i = 0; i < n; ++i)
        decode(in, call.args, i, blocks);

    call.result = blocks.take(kRecordSize, false);
    std::memset(call.result, kHostByte, kRecordSize);
    set_type(call.result, kInt);
    unsigned char result_before[kRecordSize];
    std::memcpy(result_before, call.result, kRecordSize);

    blocks.snapshot();
    set_current_call(&call);
    t_library_allocations = 0;
    t_counting = true;
    const bool returned = call_at_site(call, enter, &call);
    t_counting = false;
    set_current_call(nullptr);

    CHECK(t_library_allocations == 0);
    CHECK(blocks.unchanged());
    check_outcome(call, fuzz, returned, result_before);

    blocks.release();
    return 0;
}
