// The stand-in host's platform parts, seen from the host's side: how its
// value records are laid out and how it calls into a loaded library. The
// host keeps its own view on purpose, so a layout mistake in the library's
// header shows up as a failing case rather than agreeing with itself.
#ifndef STANDIN_PLATFORM_H
#define STANDIN_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <string>

#if defined(__linux__) && defined(__i386__)
#  define STANDIN_CALL
#  define STANDIN_SERVICE __attribute__((visibility("default")))
namespace standin {
constexpr std::size_t kRecordSize = 24; // stride between arguments
constexpr std::size_t kPayloadAt = 4;   // double, or rows / cols / row pointers
} // namespace standin
#elif defined(_WIN32) && defined(__i386__)
// Windows i386: the export and the services are stdcall. The host program
// exports its services by name; the stand-in OXWIN.DLL passes the library's
// ordinal calls on to them.
#  define STANDIN_CALL __stdcall
#  define STANDIN_SERVICE __declspec(dllexport)
namespace standin {
constexpr std::size_t kRecordSize = 32; // stride between arguments
constexpr std::size_t kPayloadAt = 8;   // double, or rows / cols / row pointers
} // namespace standin
#elif defined(__sparc__) && !defined(__arch64__)
// 32-bit SPARC, big-endian: the host writes its records in its own byte
// order, so nothing here swaps bytes.
#  define STANDIN_CALL
#  define STANDIN_SERVICE __attribute__((visibility("default")))
namespace standin {
constexpr std::size_t kRecordSize = 32; // stride between arguments
constexpr std::size_t kPayloadAt = 8;   // double, or rows / cols / row pointers
} // namespace standin
#else
#  error "stand-in host: unknown target"
#endif

namespace standin {

// Matrix payload fields, relative to the payload.
constexpr std::size_t kRowsAt = 0;
constexpr std::size_t kColsAt = 4;
constexpr std::size_t kDataAt = 8;

// The host keeps a value's type code in the first four of its own bytes.
constexpr std::size_t kTypeAt = 0;

static_assert(sizeof(void *) == 4, "the host's records hold 32-bit pointers");
static_assert(kPayloadAt + kDataAt + sizeof(void *) <= kRecordSize, "payload fits the record");

using ExportFn = void(STANDIN_CALL *)(void *result, void *args, std::int32_t count);

// A library loaded into this process and its extension function, looked up
// by the platform's export name; the library is unloaded when this goes.
class Library {
public:
    explicit Library(const std::string &path);
    ~Library();
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;

    ExportFn fn() const { return fn_; }                  // nullptr if loading failed
    const std::string &error() const { return error_; } // why it failed

private:
    void *handle_ = nullptr;
    ExportFn fn_ = nullptr;
    std::string error_;
};

// Calls fn(result, args, count) as the host does. number counts the
// caller's calls: the Windows host places the stack differently by it, and
// stops the program when the callee does not remove its own arguments.
void call_export(ExportFn fn, void *result, void *args, std::int32_t count, std::uint32_t number);

// Makes standard output write bytes as given, with no CR put before each LF
// where the C library would (Windows), so a table printed there has the same
// bytes on every platform.
void binary_stdout();

} // namespace standin

#endif
