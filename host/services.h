// The host's side of one call: the state the three services work on.
#ifndef STANDIN_SERVICES_H
#define STANDIN_SERVICES_H

#include <csetjmp>
#include <cstdint>
#include <vector>

#include "pages.h"
#include "standin.h"

namespace standin {

// Owns every block of host memory one call uses.
class Arena {
public:
    Arena() = default;
    Arena(const Arena &) = delete;
    Arena &operator=(const Arena &) = delete;
    ~Arena();

    // bytes of fresh memory, zeroed, valid until the arena goes. The byte
    // after the last one is a no-access page (see pages.h).
    unsigned char *take(std::size_t bytes);

private:
    std::vector<Block> blocks_;
};

// Fill pattern of result elements the library has not written yet.
constexpr std::uint64_t kUnwrittenBits = 0x7FF4DEADDEADBEEFull;

struct CallContext {
    std::jmp_buf end_call;      // the host's own call site
    const unsigned char *args = nullptr;
    std::int32_t count = 0;
    ErrorMode mode = ErrorMode::kEndsCall;
    Arena *arena = nullptr;
    std::vector<Event> events;

    unsigned char *result = nullptr; // the result record; the allocator takes no other
    bool allocated = false;
    std::int32_t rows = 0, cols = 0;
    double **row_ptrs = nullptr;
    std::vector<unsigned char> result_after_malloc; // its bytes as the host left them
};

// The services work on this thread's call until it is replaced; nullptr
// between calls. Each thread has its own.
void set_current_call(CallContext *call);

// Record byte helpers, in the platform's own byte order.
void put_i32(unsigned char *at, std::int32_t v);
void put_f64(unsigned char *at, double v);
void put_ptr(unsigned char *at, const void *p);
std::int32_t get_i32(const unsigned char *at);

} // namespace standin

#endif
