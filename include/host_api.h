/* The library's side of the Ox host interface: the host's value record, the
 * three host services the library calls and the one function it exports.
 *
 * This header owns every platform difference of the library: record layout,
 * calling convention, symbol visibility. No other file of the library tests
 * a platform macro. An unknown target stops the build. */
#ifndef ZANTREL_HOST_API_H
#define ZANTREL_HOST_API_H

#include <stddef.h>
#include <stdint.h>

/* Per target:
 *   ZANTREL_HOST_HEAD    host-owned bytes in front of the payload
 *   ZANTREL_HOST_TAIL    host-owned bytes after the payload union
 *   ZANTREL_RECORD_SIZE  record size = stride between arguments
 *   ZANTREL_PAYLOAD_AT   offset of the payload
 *   ZANTREL_BIG_ENDIAN   defined where records are big-endian
 *   ZANTREL_POINTER_SIZE size of the row-pointer field
 *   ZANTREL_CALL         calling convention of the export and the services
 *   ZANTREL_EXPORT       marks the export
 *   ZANTREL_SERVICE      marks a service the host process supplies */
#if defined(__linux__) && defined(__i386__)
/* Linux i386: doubles are 4-aligned inside records; 24-byte records. */
#  define ZANTREL_HOST_HEAD 4
#  define ZANTREL_HOST_TAIL 8
#  define ZANTREL_RECORD_SIZE 24
#  define ZANTREL_PAYLOAD_AT 4
#  define ZANTREL_POINTER_SIZE 4
#  define ZANTREL_CALL
#  define ZANTREL_EXPORT __attribute__((visibility("default")))
#  define ZANTREL_SERVICE __attribute__((visibility("default")))
#elif defined(_WIN32) && defined(__i386__)
/* Windows i386: doubles are 8-aligned inside records, so the payload sits
 * at 8, the payload union takes 16 bytes (20 to 23 are its padding) and
 * records are 32 bytes. The export and the services are stdcall: the callee
 * removes its arguments. The export is named by exports/zantrel.def, not by
 * dllexport, so that it is exported under exactly one name. The host may
 * call with the stack aligned to 4 only, so the export realigns it for the
 * SSE2 code. The services come from OXWIN.DLL, by ordinal. */
#  define ZANTREL_HOST_HEAD 8
#  define ZANTREL_HOST_TAIL 8
#  define ZANTREL_RECORD_SIZE 32
#  define ZANTREL_PAYLOAD_AT 8
#  define ZANTREL_POINTER_SIZE 4
#  define ZANTREL_CALL __stdcall
#  define ZANTREL_EXPORT __attribute__((force_align_arg_pointer))
#  define ZANTREL_SERVICE __declspec(dllimport)
#elif defined(__sparc__) && !defined(__arch64__) && !defined(__sparcv9)
/* 32-bit SPARC (the Solaris deliverable; also Linux SPARC for the stand-in
 * host): doubles are 8-aligned, so the payload sits at 8, the payload union
 * takes 16 bytes (20 to 23 are its padding) and records are 32 bytes;
 * big-endian. */
#  define ZANTREL_HOST_HEAD 8
#  define ZANTREL_HOST_TAIL 8
#  define ZANTREL_RECORD_SIZE 32
#  define ZANTREL_PAYLOAD_AT 8
#  define ZANTREL_POINTER_SIZE 4
#  define ZANTREL_BIG_ENDIAN 1
#  define ZANTREL_CALL
#  define ZANTREL_EXPORT __attribute__((visibility("default")))
#  define ZANTREL_SERVICE __attribute__((visibility("default")))
#else
#  error "zantrel: unknown target; add its record layout and calling convention here"
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Type codes the library asks the host to check. */
enum {
    ZANTREL_TYPE_DOUBLE = 2,
    ZANTREL_TYPE_MATRIX = 3
};

/* Payload of a matrix: element (r, c) is data[r][c]. */
typedef struct HostMatrix {
    int32_t rows;
    int32_t cols;
    double **data; /* rows pointers, each to cols doubles */
} HostMatrix;

/* One host value. The library reads only the payload and never touches the
 * host-owned bytes around it. */
typedef struct HostValue {
    unsigned char host_head[ZANTREL_HOST_HEAD];
    union {
        double d;
        HostMatrix m;
    } payload;
    unsigned char host_tail[ZANTREL_HOST_TAIL];
} HostValue;

/* Host services. The host fixes their names and, on Windows, their ordinals;
 * neither may change. */

/* Reports message as the current call's run-time error and ends the call. */
ZANTREL_SERVICE void ZANTREL_CALL OxRunErrorMessage(const char *message);

/* Comes back only if args[first..last] (inclusive) all hold type; otherwise
 * the host reports its own error and ends the call. */
ZANTREL_SERVICE void ZANTREL_CALL OxLibCheckType(int32_t type, HostValue *args,
                                                 int32_t first, int32_t last);

/* Makes value a freshly allocated, host-owned rows x cols matrix. */
ZANTREL_SERVICE void ZANTREL_CALL OxLibValMatMalloc(HostValue *value, int32_t rows,
                                                    int32_t cols);

/* The export. args points to count consecutive records; result receives the
 * 6 x T matrix of the filter pass. */
ZANTREL_EXPORT void ZANTREL_CALL FnKalmanFil_GarchSt(HostValue *result, HostValue *args,
                                                     int32_t count);

#ifdef __cplusplus
}
#define ZANTREL_LAYOUT_ASSERT(cond, what) static_assert(cond, what)
#else
#define ZANTREL_LAYOUT_ASSERT(cond, what) _Static_assert(cond, what)
#endif

/* The record as the host lays it out; a mismatch here is a broken ABI. */
ZANTREL_LAYOUT_ASSERT(sizeof(HostValue) == ZANTREL_RECORD_SIZE, "record size");
ZANTREL_LAYOUT_ASSERT(offsetof(HostValue, payload) == ZANTREL_PAYLOAD_AT, "payload offset");
ZANTREL_LAYOUT_ASSERT(offsetof(HostValue, payload.d) == ZANTREL_PAYLOAD_AT, "double payload");
ZANTREL_LAYOUT_ASSERT(offsetof(HostValue, payload.m.rows) == ZANTREL_PAYLOAD_AT, "row count");
ZANTREL_LAYOUT_ASSERT(offsetof(HostValue, payload.m.cols) == ZANTREL_PAYLOAD_AT + 4, "column count");
ZANTREL_LAYOUT_ASSERT(offsetof(HostValue, payload.m.data) == ZANTREL_PAYLOAD_AT + 8, "row pointers");
ZANTREL_LAYOUT_ASSERT(sizeof(double) == 8 && sizeof(int32_t) == 4 &&
                          sizeof(double **) == ZANTREL_POINTER_SIZE,
                      "IEEE doubles, 32-bit counts, pointers of the target's size");
ZANTREL_LAYOUT_ASSERT(offsetof(HostValue, host_tail) + ZANTREL_HOST_TAIL == ZANTREL_RECORD_SIZE,
                      "trailing host bytes end the record");
#ifdef ZANTREL_BIG_ENDIAN
ZANTREL_LAYOUT_ASSERT(__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__, "big-endian records");
#else
ZANTREL_LAYOUT_ASSERT(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "little-endian records");
#endif

#undef ZANTREL_LAYOUT_ASSERT

#endif
