// The three host services, as the library's call sites rely on them:
// the error service and a failed type check end the current call by a jump
// back to the host's call site; the allocator comes back only with the
// storage in place. Every call is recorded.
#include "services.h"

#include <cstring>
#include <string>

namespace standin {

namespace {

// Per thread, so that calls on several threads at once each see their own.
thread_local CallContext *g_call = nullptr;

// Leaves the current call. Nothing with a destructor may be alive in the
// caller's frame when this runs.
[[noreturn]] void end_call() { std::longjmp(g_call->end_call, 1); }

bool all_of_type(std::int32_t type, std::int32_t first, std::int32_t last)
{
    if (first < 0 || last < first || last >= g_call->count)
        return false;
    for (std::int32_t i = first; i <= last; ++i) {
        const unsigned char *rec = g_call->args + std::size_t(i) * kRecordSize;
        if (get_i32(rec + kTypeAt) != type)
            return false;
    }
    return true;
}

// Returns false when the host refuses the size.
bool allocate_result(unsigned char *value, std::int32_t rows, std::int32_t cols)
{
    CallContext &c = *g_call;
    c.events.push_back(malloc_event(rows, cols));
    if (value != c.result || rows < 0 || cols < 0)
        return false;
    auto **ptrs = reinterpret_cast<double **>(c.arena->take(sizeof(double *) * rows));
    for (std::int32_t r = 0; r < rows; ++r) {
        ptrs[r] = reinterpret_cast<double *>(c.arena->take(sizeof(double) * cols));
        for (std::int32_t k = 0; k < cols; ++k)
            std::memcpy(&ptrs[r][k], &kUnwrittenBits, sizeof(double));
    }
    put_i32(value + kTypeAt, kMatrix);
    put_i32(value + kPayloadAt + kRowsAt, rows);
    put_i32(value + kPayloadAt + kColsAt, cols);
    put_ptr(value + kPayloadAt + kDataAt, ptrs);
    c.allocated = true;
    c.rows = rows;
    c.cols = cols;
    c.row_ptrs = ptrs;
    c.result_after_malloc.assign(value, value + kRecordSize);
    return true;
}

} // namespace

void set_current_call(CallContext *call) { g_call = call; }

Arena::~Arena()
{
    for (const Block &b : blocks_)
        give_back(b);
}

unsigned char *Arena::take(std::size_t bytes)
{
    blocks_.push_back(take_block(bytes));
    return blocks_.back().data;
}

void put_i32(unsigned char *at, std::int32_t v) { std::memcpy(at, &v, sizeof v); }
void put_f64(unsigned char *at, double v) { std::memcpy(at, &v, sizeof v); }
void put_ptr(unsigned char *at, const void *p) { std::memcpy(at, &p, sizeof p); }
std::int32_t get_i32(const unsigned char *at)
{
    std::int32_t v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

} // namespace standin

using standin::g_call;

extern "C" {

STANDIN_SERVICE void STANDIN_CALL OxRunErrorMessage(const char *message)
{
    g_call->events.push_back(standin::error(message ? message : "(null)"));
    if (g_call->mode == standin::ErrorMode::kEndsCall)
        standin::end_call();
}

STANDIN_SERVICE void STANDIN_CALL OxLibCheckType(std::int32_t type, void *args,
                                                 std::int32_t first, std::int32_t last)
{
    const bool passed = args == g_call->args && standin::all_of_type(type, first, last);
    g_call->events.push_back(standin::check(type, first, last, passed));
    if (!passed)
        standin::end_call();
}

STANDIN_SERVICE void STANDIN_CALL OxLibValMatMalloc(void *value, std::int32_t rows,
                                                    std::int32_t cols)
{
    if (!standin::allocate_result(static_cast<unsigned char *>(value), rows, cols))
        standin::end_call();
}

} // extern "C"
