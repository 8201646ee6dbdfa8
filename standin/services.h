// The three host services, written once for every host program here: the
// recording host of the tests and the runner (standin.cpp), the lean host
// of the benchmarks and the fuzz host. A program supplies only its policy,
// as a routine table: what a service records, how a call ends and where a
// result's storage comes from. The services check what the library's call
// sites rely on and keep the call's result record.
#ifndef STANDIN_SERVICES_H
#define STANDIN_SERVICES_H

#include <csetjmp>
#include <cstddef>
#include <cstdint>

#include "record.h"

namespace standin {

// One service call as the services saw it, for the policy to record.
struct ServiceCall {
    enum Kind { kError, kCheckType, kMalloc } kind;
    const char *message;            // kError: as the library passed it, maybe null
    std::int32_t type, first, last; // kCheckType
    bool passed;                    // kCheckType: all of that type; kMalloc: storage in place
    std::int32_t rows, cols;        // kMalloc
};

struct HostCall;

// A host program's policy. The services call these on the thread of the
// call they serve.
struct HostPolicy {
    // Records one service call, as it happens.
    void (*record)(HostCall &call, const ServiceCall &what);
    // Storage for a rows x cols result (both >= 0): rows pointers, each to
    // cols writable doubles; nullptr when the host cannot have that much.
    double **(*result_storage)(HostCall &call, std::int32_t rows, std::int32_t cols);
    // Ends the current call; does not come back.
    void (*end_call)(HostCall &call);
};

// One call, as the services see it.
struct HostCall {
    // Set by the host program before the call.
    const HostPolicy *policy = nullptr;
    void *state = nullptr;           // the policy's own
    unsigned char *args = nullptr;   // count records, back to back
    std::int32_t count = 0;
    unsigned char *result = nullptr; // the one record the allocator fills
    bool error_returns = false;      // the error service comes back instead of ending the call

    // Kept by the services.
    bool allocated = false;
    std::int32_t rows = 0, cols = 0;
    double **row_ptrs = nullptr;
    unsigned char result_after_malloc[kRecordSize] = {}; // the result record as the allocator left it
    char host_failure[96] = {}; // what the host itself could not do; empty when nothing

    std::jmp_buf site; // the host's call site, for end_at_site
};

// The services of this thread work on call until it is replaced; nullptr
// between calls. Each thread has its own.
void set_current_call(HostCall *call);

// The host's call site: runs enter(context), which calls the export. True
// when that came back by itself, false when end_at_site ended the call.
bool call_at_site(HostCall &call, void (*enter)(void *), void *context);

// An end_call for hosts that call through call_at_site: jumps back there.
// Nothing with a destructor may be alive in the frames it leaves.
void end_at_site(HostCall &call);

// Result elements the library has not written yet hold this pattern.
constexpr std::uint64_t kUnwrittenBits = 0x7FF4DEADDEADBEEFull;
void fill_unwritten(double *const *rows, std::int32_t n_rows, std::int32_t cols);

// n elements of size bytes each, in bytes; false when that does not fit in
// a size_t (32 bits on every target here).
inline bool bytes_of(std::size_t n, std::size_t size, std::size_t &bytes)
{
    return !__builtin_mul_overflow(n, size, &bytes);
}

// Storage for rows x cols doubles (both >= 0) from take(bytes), which gives
// fresh memory or nullptr: a row-pointer array and one block per row, each
// exactly as long as it must be. nullptr when a size does not fit or take
// refuses; what take gave until then stays with whatever owns its blocks.
template <class Take>
double **take_matrix(Take &&take, std::int32_t rows, std::int32_t cols)
{
    std::size_t ptr_bytes, row_bytes;
    if (!bytes_of(std::size_t(rows), sizeof(double *), ptr_bytes) ||
        !bytes_of(std::size_t(cols), sizeof(double), row_bytes))
        return nullptr;
    auto **ptrs = reinterpret_cast<double **>(take(ptr_bytes));
    if (!ptrs)
        return nullptr;
    for (std::int32_t r = 0; r < rows; ++r) {
        ptrs[r] = reinterpret_cast<double *>(take(row_bytes));
        if (!ptrs[r])
            return nullptr;
    }
    return ptrs;
}

} // namespace standin

// The services themselves, as the library calls them; host programs may
// call them too.
extern "C" {
STANDIN_SERVICE void STANDIN_CALL OxRunErrorMessage(const char *message);
STANDIN_SERVICE void STANDIN_CALL OxLibCheckType(std::int32_t type, void *args,
                                                 std::int32_t first, std::int32_t last);
STANDIN_SERVICE void STANDIN_CALL OxLibValMatMalloc(void *value, std::int32_t rows,
                                                    std::int32_t cols);
}

#endif
