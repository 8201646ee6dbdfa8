// The Windows stand-in host's call into the library, with the stack pointer
// checked: the host calls the export as stdcall, so the callee must remove
// its three 4-byte arguments itself. A cdecl export would leave them and
// move the stack pointer by -12 across the call.
#ifndef STANDIN_STACK_CHECK_H
#define STANDIN_STACK_CHECK_H

#include <cstdint>

#include "platform.h"

// Calls fn(result, args, count) with the stack pointer at the call
// instruction congruent to misalign (0, 4, 8 or 12; other bits are ignored)
// modulo 16, and returns how far the call moved the stack pointer: 0 when
// the callee removed exactly its arguments. Written in assembly, so that
// nothing of the compiler's stands between the host and the callee.
extern "C" std::int32_t standin_call_checked(standin::ExportFn fn, void *result, void *args,
                                             std::int32_t count, std::uint32_t misalign);

#endif
