// Guard pages and fault catching on Windows.
#include "pages.h"

#include <csetjmp>
#include <cstring>

#include <windows.h>

namespace standin {

namespace {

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

} // namespace

namespace os {

std::size_t page_size()
{
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    return static_cast<std::size_t>(si.dwPageSize);
}

void *map(std::size_t bytes) { return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE); }

bool forbid(void *page_start, std::size_t page)
{
    DWORD old;
    return VirtualProtect(page_start, page, PAGE_NOACCESS, &old) != 0;
}

void unmap(void *base, std::size_t) { VirtualFree(base, 0, MEM_RELEASE); }

} // namespace os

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
