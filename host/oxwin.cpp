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
#include <cstdlib>

#include "platform.h"

namespace {

// The host program's implementation of a service, by its exported name.
template <class Fn>
Fn host_service(const char *name)
{
    FARPROC p = GetProcAddress(GetModuleHandleW(nullptr), name);
    if (!p) {
        std::fprintf(stderr, "OXWIN.DLL stand-in: the host program exports no %s\n", name);
        std::fflush(stderr);
        std::_Exit(3);
    }
    return reinterpret_cast<Fn>(reinterpret_cast<void *>(p));
}

} // namespace

extern "C" {

void STANDIN_CALL OxLibCheckType(std::int32_t type, void *args, std::int32_t first,
                                 std::int32_t last)
{
    using Fn = void(STANDIN_CALL *)(std::int32_t, void *, std::int32_t, std::int32_t);
    host_service<Fn>("OxLibCheckType@16")(type, args, first, last);
}

void STANDIN_CALL OxLibValMatMalloc(void *value, std::int32_t rows, std::int32_t cols)
{
    using Fn = void(STANDIN_CALL *)(void *, std::int32_t, std::int32_t);
    host_service<Fn>("OxLibValMatMalloc@12")(value, rows, cols);
}

void STANDIN_CALL OxRunErrorMessage(const char *message)
{
    using Fn = void(STANDIN_CALL *)(const char *);
    host_service<Fn>("OxRunErrorMessage@4")(message);
}

} // extern "C"
