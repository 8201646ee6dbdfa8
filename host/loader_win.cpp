// Loading on Windows: LoadLibrary, then the export under its Windows name.
// zantrel.dll's imports from OXWIN.DLL resolve to the stand-in OXWIN.DLL
// beside the program.
//
// The host hands out a checking entry in place of the export: each call
// goes through standin_call_checked, which fails the program when the stack
// pointer moves across the call, and the stack is misaligned in turn, the
// first call of a process aligned to 4 but not to 8, as a Windows host may
// call.
#include "platform.h"
#include "stack_check.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

// cdecl: fn at 8(%ebp), result 12, args 16, count 20, misalign 24.
asm(R"(
    .text
    .p2align 4
    .globl _standin_call_checked
_standin_call_checked:
    pushl %ebp
    movl  %esp, %ebp
    pushl %esi
    andl  $-16, %esp
    subl  $36, %esp          # 12 mod 16: after the three pushes, 0 mod 16
    movl  24(%ebp), %eax
    andl  $12, %eax
    addl  %eax, %esp         # ... and misalign mod 16 at the call
    movl  %esp, %esi         # where a stdcall callee leaves the stack pointer
    pushl 20(%ebp)           # count
    pushl 16(%ebp)           # args
    pushl 12(%ebp)           # result
    call  *8(%ebp)
    movl  %esp, %eax
    subl  %esi, %eax         # 0, or -12 when the callee left its arguments
    leal  -4(%ebp), %esp
    popl  %esi
    popl  %ebp
    ret
)");

namespace standin {

namespace {

// The export the checking entry calls; one library per process.
std::atomic<ExportFn> g_export{nullptr};
std::atomic<unsigned> g_calls{0};

// Stack pointer modulo 16 at the call, call after call.
constexpr std::uint32_t kMisalign[] = {4, 8, 12, 0};

void STANDIN_CALL checked_export(void *result, void *args, std::int32_t count)
{
    const std::uint32_t misalign = kMisalign[g_calls.fetch_add(1) % 4];
    const std::int32_t moved = standin_call_checked(g_export.load(), result, args, count, misalign);
    if (moved != 0) {
        std::fprintf(stderr,
                     "stand-in host: the stack pointer moved by %d bytes across "
                     "_FnKalmanFil_GarchSt; a stdcall export removes its own 12 bytes "
                     "of arguments\n",
                     static_cast<int>(moved));
        std::fflush(stderr);
        std::_Exit(3);
    }
}

} // namespace

ExportFn load_export(const std::string &path, std::string &error)
{
    HMODULE lib = LoadLibraryA(path.c_str());
    if (!lib) {
        error = "LoadLibrary failed, error " + std::to_string(GetLastError());
        return nullptr;
    }
    FARPROC sym = GetProcAddress(lib, "_FnKalmanFil_GarchSt");
    if (!sym) {
        error = "no export _FnKalmanFil_GarchSt, error " + std::to_string(GetLastError());
        FreeLibrary(lib);
        return nullptr;
    }
    const auto fn = reinterpret_cast<ExportFn>(reinterpret_cast<void *>(sym));
    ExportFn none = nullptr;
    if (!g_export.compare_exchange_strong(none, fn) && none != fn) {
        error = "this host calls one library per process";
        FreeLibrary(lib);
        return nullptr;
    }
    return &checked_export;
}

void binary_stdout() { _setmode(_fileno(stdout), _O_BINARY); }

} // namespace standin
