// Host memory that ends against a no-access page, so that touching the
// first byte past a block faults at once; and a way to run a call so that
// such a fault becomes that call's reported failure instead of a crash.
//
// pages.cpp lays blocks out; one file per operating system supplies the
// page primitives below and the fault catching (pages_posix.cpp: mmap,
// mprotect and a SIGSEGV/SIGBUS handler; pages_win.cpp: VirtualAlloc,
// VirtualProtect and a vectored exception handler).
//
// Under a memory checker (valgrind) set STANDIN_UNDER_MEMCHECK=1: blocks are
// then plain heap blocks of the exact size, which the checker itself guards,
// and no_access_pages() says so, so tests that fault on purpose can stand
// aside rather than have the checker report their deliberate fault.
#ifndef STANDIN_PAGES_H
#define STANDIN_PAGES_H

#include <cstddef>
#include <cstdint>

namespace standin {

// One block of host memory.
struct Block {
    unsigned char *data = nullptr; // bytes usable bytes, zeroed
    void *base = nullptr;          // what to give back
    std::size_t mapped = 0;        // bytes mapped from base, guard page included; 0 on the heap
};

// A zeroed block of exactly bytes bytes, its last byte the last before a
// no-access page (bytes may be 0: data is then the guard page itself). Its
// start is aligned as far as bytes is a multiple of 8. A block with a null
// data when the size is beyond PTRDIFF_MAX or the system refuses the memory;
// give_back takes that too.
Block take_block(std::size_t bytes);
void give_back(const Block &block);

// Whether blocks end against no-access pages (false under a memory checker).
bool no_access_pages();

// Runs body(context) on this thread. Returns true when it came back; false
// when it touched memory it may not, with the faulting address in *fault_at.
// Calls on distinct threads are independent.
bool run_catching_faults(void (*body)(void *), void *context, std::uintptr_t *fault_at);

// The operating system's part, for pages.cpp.
namespace os {
std::size_t page_size();
// bytes of fresh read-write memory, page aligned; nullptr when refused.
void *map(std::size_t bytes);
// Makes the page at page_start inaccessible; false when refused.
bool forbid(void *page_start, std::size_t page);
void unmap(void *base, std::size_t bytes);
} // namespace os

} // namespace standin

#endif
