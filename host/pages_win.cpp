// Guard pages and fault catching on Windows.
#include "pages.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <windows.h>

namespace standin {

namespace {

bool under_memcheck()
{
    static const bool on = [] {
        const char *v = std::getenv("STANDIN_UNDER_MEMCHECK");
        return v && *v && std::strcmp(v, "0") != 0;
    }();
    return on;
}

std::size_t page_size()
{
    static const std::size_t size = [] {
        SYSTEM_INFO si;
        GetSystemInfo(&si);
        return static_cast<std::size_t>(si.dwPageSize);
    }();
    return size;
}

// The jump back into run_catching_faults of this thread, while one runs.
thread_local std::jmp_buf *t_fault_jump = nullptr;
thread_local std::uintptr_t t_fault_at = 0;

// Where a faulting thread resumes: in ordinary code, not inside exception
// dispatch, so the jump back is a plain longjmp.
[[noreturn]] void land_after_fault() { std::longjmp(*t_fault_jump, 1); }

LONG CALLBACK on_fault(EXCEPTION_POINTERS *e)
{
    const DWORD code = e->ExceptionRecord->ExceptionCode;
    if (!t_fault_jump || (code != EXCEPTION_ACCESS_VIOLATION && code != EXCEPTION_IN_PAGE_ERROR))
        return EXCEPTION_CONTINUE_SEARCH;
    // Parameter 1 of an access violation is the address touched.
    t_fault_at = static_cast<std::uintptr_t>(e->ExceptionRecord->ExceptionInformation[1]);
#if defined(__i386__) || defined(_M_IX86)
    e->ContextRecord->Eip = reinterpret_cast<DWORD>(&land_after_fault);
#else
    e->ContextRecord->Rip = reinterpret_cast<DWORD64>(&land_after_fault);
#endif
    return EXCEPTION_CONTINUE_EXECUTION;
}

void install_handler()
{
    static const bool installed = AddVectoredExceptionHandler(1, on_fault) != nullptr;
    (void)installed;
}

[[noreturn]] void out_of_memory(std::size_t bytes)
{
    std::fprintf(stderr, "stand-in host: cannot get %lu bytes\n", static_cast<unsigned long>(bytes));
    std::abort();
}

} // namespace

bool no_access_pages() { return !under_memcheck(); }

Block take_block(std::size_t bytes)
{
    Block b;
    if (under_memcheck()) {
        b.base = std::calloc(1, bytes ? bytes : 1);
        if (!b.base)
            out_of_memory(bytes);
        b.data = static_cast<unsigned char *>(b.base);
        return b;
    }
    // The block's pages, then one page nobody may touch; the block sits at
    // the end of its pages so that its last byte meets the guard.
    const std::size_t page = page_size();
    const std::size_t usable = (bytes + page - 1) / page * page;
    b.mapped = usable + page;
    b.base = VirtualAlloc(nullptr, b.mapped, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (!b.base)
        out_of_memory(bytes);
    unsigned char *guard = static_cast<unsigned char *>(b.base) + usable;
    DWORD old;
    if (!VirtualProtect(guard, page, PAGE_NOACCESS, &old))
        out_of_memory(bytes);
    b.data = guard - bytes;
    return b;
}

void give_back(const Block &b)
{
    if (b.mapped)
        VirtualFree(b.base, 0, MEM_RELEASE);
    else
        std::free(b.base);
}

bool run_catching_faults(void (*body)(void *), void *context, std::uintptr_t *fault_at)
{
    install_handler();
    std::jmp_buf here;
    std::jmp_buf *const outer = t_fault_jump;
    if (setjmp(here) != 0) {
        t_fault_jump = outer;
        *fault_at = t_fault_at;
        return false;
    }
    t_fault_jump = &here;
    body(context);
    t_fault_jump = outer;
    return true;
}

} // namespace standin
