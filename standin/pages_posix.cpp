// Guard pages and fault catching on POSIX systems.
#include "pages.h"

#include <csetjmp>
#include <cstring>
#include <mutex>

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

namespace standin {

namespace {

// The jump back into run_catching_faults of this thread, while one runs.
thread_local sigjmp_buf *t_fault_jump = nullptr;
thread_local std::uintptr_t t_fault_at = 0;

void on_fault(int sig, siginfo_t *info, void *)
{
    if (!t_fault_jump) {
        // Not inside a guarded call: fall back to the default action, which
        // the faulting instruction meets again when this returns.
        signal(sig, SIG_DFL);
        return;
    }
    t_fault_at = reinterpret_cast<std::uintptr_t>(info->si_addr);
    siglongjmp(*t_fault_jump, 1);
}

void install_handler()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = on_fault;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGSEGV, &sa, nullptr);
        sigaction(SIGBUS, &sa, nullptr);
    });
}

} // namespace

namespace os {

std::size_t page_size() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

void *map(std::size_t bytes)
{
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

bool forbid(void *page_start, std::size_t page) { return mprotect(page_start, page, PROT_NONE) == 0; }

void unmap(void *base, std::size_t bytes) { munmap(base, bytes); }

} // namespace os

bool run_catching_faults(void (*body)(void *), void *context, std::uintptr_t *fault_at)
{
    install_handler();
    sigjmp_buf here;
    sigjmp_buf *const outer = t_fault_jump;
    // The saved signal mask is restored by the jump, so SIGSEGV is not left
    // blocked after a fault.
    if (sigsetjmp(here, 1) != 0) {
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
