// The three host services, as the library's call sites rely on them: the
// error service and a failed type check end the current call (by the
// policy's end_call); the allocator comes back only with the storage in
// place. Every call is handed to the policy to record.
#include "services.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace standin {

namespace {

// Per thread, so that calls on several threads at once each see their own.
thread_local HostCall *t_call = nullptr;

HostCall &current()
{
    if (!t_call) {
        std::fprintf(stderr, "stand-in host: a host service was called outside any call\n");
        std::abort();
    }
    return *t_call;
}

bool all_of_type(const HostCall &c, std::int32_t type, std::int32_t first, std::int32_t last)
{
    if (first < 0 || last < first || last >= c.count)
        return false;
    for (std::int32_t i = first; i <= last; ++i)
        if (type_of(record_at(c.args, std::size_t(i))) != type)
            return false;
    return true;
}

ServiceCall error_call(const char *message)
{
    return {ServiceCall::kError, message, 0, 0, 0, false, 0, 0};
}

ServiceCall check_call(std::int32_t type, std::int32_t first, std::int32_t last, bool passed)
{
    return {ServiceCall::kCheckType, nullptr, type, first, last, passed, 0, 0};
}

ServiceCall malloc_call(std::int32_t rows, std::int32_t cols, bool passed)
{
    return {ServiceCall::kMalloc, nullptr, 0, 0, 0, passed, rows, cols};
}

} // namespace

void set_current_call(HostCall *call) { t_call = call; }

bool call_at_site(HostCall &call, void (*enter)(void *), void *context)
{
    if (setjmp(call.site) != 0)
        return false;
    enter(context);
    return true;
}

void end_at_site(HostCall &call) { std::longjmp(call.site, 1); }

void fill_unwritten(double *const *rows, std::int32_t n_rows, std::int32_t cols)
{
    for (std::int32_t r = 0; r < n_rows; ++r)
        for (std::int32_t c = 0; c < cols; ++c)
            std::memcpy(&rows[r][c], &kUnwrittenBits, sizeof(double));
}

} // namespace standin

extern "C" {

STANDIN_SERVICE void STANDIN_CALL OxRunErrorMessage(const char *message)
{
    standin::HostCall &c = standin::current();
    c.policy->record(c, standin::error_call(message));
    if (!c.error_returns)
        c.policy->end_call(c);
}

STANDIN_SERVICE void STANDIN_CALL OxLibCheckType(std::int32_t type, void *args,
                                                 std::int32_t first, std::int32_t last)
{
    standin::HostCall &c = standin::current();
    const bool passed = args == c.args && standin::all_of_type(c, type, first, last);
    c.policy->record(c, standin::check_call(type, first, last, passed));
    if (!passed)
        c.policy->end_call(c);
}

STANDIN_SERVICE void STANDIN_CALL OxLibValMatMalloc(void *value, std::int32_t rows,
                                                    std::int32_t cols)
{
    standin::HostCall &c = standin::current();
    // Any other record, or a negative size, the host refuses: the library
    // asked wrongly. Storage it cannot have is the host's own failure.
    const bool asked_well = value == c.result && rows >= 0 && cols >= 0;
    double **const ptrs = asked_well ? c.policy->result_storage(c, rows, cols) : nullptr;
    c.policy->record(c, standin::malloc_call(rows, cols, ptrs != nullptr));
    if (!ptrs) {
        if (asked_well)
            std::snprintf(c.host_failure, sizeof c.host_failure,
                          "host could not allocate a %ld x %ld result", long(rows), long(cols));
        c.policy->end_call(c);
        return;
    }
    standin::set_matrix(c.result, rows, cols, ptrs);
    c.allocated = true;
    c.rows = rows;
    c.cols = cols;
    c.row_ptrs = ptrs;
    std::memcpy(c.result_after_malloc, c.result, standin::kRecordSize);
}

} // extern "C"
