// The stand-in for the host's library OXWIN.DLL: the three services,
// stdcall, exported by ordinal only (exports/oxwin.def, the table the
// library's import library is made from).
//
// The state of a call (its records, the events, the memory, the host's call
// site to jump back to) belongs to the host program, whose services.cpp
// implements the services exactly as on the other platforms and exports
// them by name. Each entry here passes its arguments on unchanged. So the
// call state, setjmp and longjmp all stay in one module with one C++
// run-time; a service that ends the call jumps from the program's code back
// to the program's own call site, past the frames of this DLL and of
// zantrel.dll, neither of which has anything to unwind.
#include <windows.h>

#include <cstdint>
#include <cstdio>

#include "platform.h"

namespace {

using CheckTypeFn = void(STANDIN_CALL *)(std::int32_t, void *, std::int32_t, std::int32_t);
using MatMallocFn = void(STANDIN_CALL *)(void *, std::int32_t, std::int32_t);
using ErrorMessageFn = void(STANDIN_CALL *)(const char *);

// The host program's services, found once when the DLL is loaded.
CheckTypeFn g_check_type = nullptr;
MatMallocFn g_mat_malloc = nullptr;
ErrorMessageFn g_error_message = nullptr;

// The host program's implementation of a service, by its exported name.
template <class Fn>
bool find(HMODULE program, const char *name, Fn &fn)
{
    FARPROC p = GetProcAddress(program, name);
    if (!p) {
        std::fprintf(stderr, "OXWIN.DLL stand-in: the host program exports no %s\n", name);
        std::fflush(stderr);
        return false;
    }
    fn = reinterpret_cast<Fn>(reinterpret_cast<void *>(p));
    return true;
}

} // namespace

extern "C" {

// A program that does not export the three services cannot load this DLL,
// nor so zantrel.dll: LoadLibrary fails rather than a call later on.
BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    if (reason != DLL_PROCESS_ATTACH)
        return TRUE;
    const HMODULE program = GetModuleHandleW(nullptr);
    return find(program, "OxLibCheckType@16", g_check_type) &&
           find(program, "OxLibValMatMalloc@12", g_mat_malloc) &&
           find(program, "OxRunErrorMessage@4", g_error_message);
}

void STANDIN_CALL OxLibCheckType(std::int32_t type, void *args, std::int32_t first,
                                 std::int32_t last)
{
    g_check_type(type, args, first, last);
}

void STANDIN_CALL OxLibValMatMalloc(void *value, std::int32_t rows, std::int32_t cols)
{
    g_mat_malloc(value, rows, cols);
}

void STANDIN_CALL OxRunErrorMessage(const char *message) { g_error_message(message); }

} // extern "C"
