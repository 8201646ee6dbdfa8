// Guard pages and fault catching on POSIX systems.
#include "pages.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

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
    static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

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

[[noreturn]] void out_of_memory(std::size_t bytes)
{
    std::fprintf(stderr, "stand-in host: cannot get %zu bytes\n", bytes);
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
    b.base = mmap(nullptr, b.mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (b.base == MAP_FAILED)
        out_of_memory(bytes);
    unsigned char *guard = static_cast<unsigned char *>(b.base) + usable;
    if (mprotect(guard, page, PROT_NONE) != 0)
        out_of_memory(bytes);
    b.data = guard - bytes;
    return b;
}

void give_back(const Block &b)
{
    if (b.mapped)
        munmap(b.base, b.mapped);
    else
        std::free(b.base);
}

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
