// Loading on Windows: LoadLibrary, then the export under its Windows name.
// zantrel.dll's imports from OXWIN.DLL resolve to the stand-in OXWIN.DLL
// beside the program.
//
// Every call goes through standin_call_checked, which fails the program
// when the stack pointer moves across the call; the stack is placed in turn
// at each of the four offsets modulo 16, a host's first call aligned to 4
// but not to 8, as a Windows host may call.
#include "platform.h"
#include "stack_check.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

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

// Stack pointer modulo 16 at the call, call after call.
constexpr std::uint32_t kMisalign[] = {4, 8, 12, 0};

} // namespace

Library::Library(const std::string &path)
{
    HMODULE lib = LoadLibraryA(path.c_str());
    if (!lib) {
        error_ = "LoadLibrary failed, error " + std::to_string(GetLastError());
        return;
    }
    handle_ = lib;
    FARPROC sym = GetProcAddress(lib, "_FnKalmanFil_GarchSt");
    if (!sym) {
        error_ = "no export _FnKalmanFil_GarchSt, error " + std::to_string(GetLastError());
        return;
    }
    fn_ = reinterpret_cast<ExportFn>(reinterpret_cast<void *>(sym));
}

Library::~Library()
{
    if (handle_)
        FreeLibrary(static_cast<HMODULE>(handle_));
}

void call_export(ExportFn fn, void *result, void *args, std::int32_t count, std::uint32_t number)
{
    const std::int32_t moved = standin_call_checked(fn, result, args, count, kMisalign[number % 4]);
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

void binary_stdout() { _setmode(_fileno(stdout), _O_BINARY); }

} // namespace standin
