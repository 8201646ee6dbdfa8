#include "standin.h"

#include <cstring>
#include <ostream>

#include "services.h"

namespace standin {

Arg scalar(double value)
{
    Arg a;
    a.type = kDouble;
    a.value = value;
    return a;
}

Arg matrix(std::int32_t rows, std::int32_t cols, std::vector<double> elements)
{
    Arg a;
    a.type = kMatrix;
    a.rows = rows;
    a.cols = cols;
    a.elements = std::move(elements);
    return a;
}

Arg row(std::vector<double> elements)
{
    const auto n = static_cast<std::int32_t>(elements.size());
    return matrix(1, n, std::move(elements));
}

Arg unreadable_matrix(std::int32_t rows, std::int32_t cols)
{
    Arg a = matrix(rows, cols, {});
    a.null_rows = true;
    return a;
}

Arg other(std::int32_t type)
{
    Arg a;
    a.type = type;
    return a;
}

bool Event::operator==(const Event &o) const
{
    if (kind != o.kind)
        return false;
    switch (kind) {
    case kError: return message == o.message;
    case kCheckType: return type == o.type && first == o.first && last == o.last && passed == o.passed;
    case kMalloc: return rows == o.rows && cols == o.cols;
    }
    return false;
}

Event error(const std::string &message)
{
    Event e;
    e.kind = Event::kError;
    e.message = message;
    return e;
}

Event check(std::int32_t type, std::int32_t first, std::int32_t last, bool passed)
{
    Event e;
    e.kind = Event::kCheckType;
    e.type = type;
    e.first = first;
    e.last = last;
    e.passed = passed;
    return e;
}

Event malloc_event(std::int32_t rows, std::int32_t cols)
{
    Event e;
    e.kind = Event::kMalloc;
    e.rows = rows;
    e.cols = cols;
    return e;
}

void PrintTo(const Event &e, std::ostream *os)
{
    switch (e.kind) {
    case Event::kError: *os << "OxRunErrorMessage(\"" << e.message << "\")"; break;
    case Event::kCheckType:
        *os << "OxLibCheckType(" << e.type << ", " << e.first << ", " << e.last << ") "
            << (e.passed ? "passed" : "failed");
        break;
    case Event::kMalloc: *os << "OxLibValMatMalloc(" << e.rows << ", " << e.cols << ")"; break;
    }
}

namespace {

// Garbage for payloads that must not be read: as a pointer it faults.
constexpr unsigned char kGarbage = 0xFF;
// The host's own bytes of every record.
constexpr unsigned char kHostBytes = 0xA5;

// A buffer the library may read but must not change, with a copy to check.
struct Watched {
    const unsigned char *at;
    std::vector<unsigned char> copy;
};

// Lays out one argument's record and, for a matrix, its rows.
void lay_out(const Arg &a, unsigned char *rec, Arena &arena, std::vector<Watched> &watched)
{
    std::memset(rec, kHostBytes, kRecordSize);
    put_i32(rec + kTypeAt, a.type);
    unsigned char *payload = rec + kPayloadAt;
    switch (a.type) {
    case kDouble: put_f64(payload, a.value); break;
    case kMatrix: {
        put_i32(payload + kRowsAt, a.rows);
        put_i32(payload + kColsAt, a.cols);
        if (a.null_rows || a.rows <= 0) {
            put_ptr(payload + kDataAt, nullptr);
            break;
        }
        // Every row and the row-pointer array exactly as long as the shape
        // says, each ending against a no-access page.
        const std::size_t cols = a.cols > 0 ? std::size_t(a.cols) : 0;
        auto **ptrs = reinterpret_cast<double **>(arena.take(sizeof(double *) * a.rows));
        for (std::int32_t r = 0; r < a.rows; ++r) {
            ptrs[r] = reinterpret_cast<double *>(arena.take(sizeof(double) * cols));
            for (std::size_t c = 0; c < cols && r * cols + c < a.elements.size(); ++c)
                ptrs[r][c] = a.elements[r * cols + c];
            const auto *bytes = reinterpret_cast<const unsigned char *>(ptrs[r]);
            watched.push_back({bytes, {bytes, bytes + sizeof(double) * cols}});
        }
        const auto *bytes = reinterpret_cast<const unsigned char *>(ptrs);
        watched.push_back({bytes, {bytes, bytes + sizeof(double *) * a.rows}});
        put_ptr(payload + kDataAt, ptrs);
        break;
    }
    default: std::memset(payload, kGarbage, kRecordSize - kPayloadAt); break;
    }
}

struct Invocation {
    ExportFn fn;
    CallContext *call;
    void *args;
    std::int32_t count;
    bool returned;
};

// The host's call site. Kept apart so that nothing of the caller's lives in
// the frame the services jump back to.
void call_site(void *p)
{
    Invocation &in = *static_cast<Invocation *>(p);
    if (setjmp(in.call->end_call) == 0) {
        in.fn(in.call->result, in.args, in.count);
        in.returned = true;
    }
}

// Runs one call on this thread; a fault inside it ends the call and is
// reported in out.
void invoke(ExportFn fn, CallContext &call, void *args, std::int32_t count, Outcome &out)
{
    Invocation in{fn, &call, args, count, false};
    set_current_call(&call);
    std::uintptr_t fault_at = 0;
    out.faulted = !run_catching_faults(call_site, &in, &fault_at);
    set_current_call(nullptr);
    out.returned = in.returned;
    out.fault_address = out.faulted ? fault_at : 0;
}

} // namespace

Host::Host(const std::string &library_path) : fn_(load_export(library_path, load_error_)) {}

Outcome Host::call(const std::vector<Arg> &args, ErrorMode mode) const
{
    return call(args, static_cast<std::int32_t>(args.size()), mode);
}

Outcome Host::call(const std::vector<Arg> &args, std::int32_t count, ErrorMode mode) const
{
    Arena arena;
    std::vector<Watched> watched;

    // The argument array, one record per argument, back to back.
    unsigned char *block = arena.take(kRecordSize * args.size());
    for (std::size_t i = 0; i < args.size(); ++i)
        lay_out(args[i], block + i * kRecordSize, arena, watched);
    watched.push_back({block, {block, block + kRecordSize * args.size()}});

    // The result starts as a value of no particular type.
    unsigned char *result = arena.take(kRecordSize);
    std::memset(result, kHostBytes, kRecordSize);
    put_i32(result + kTypeAt, kInt);
    const std::vector<unsigned char> result_before(result, result + kRecordSize);

    CallContext call;
    call.args = block;
    call.count = count;
    call.mode = mode;
    call.arena = &arena;
    call.result = result;

    Outcome out;
    invoke(fn_, call, block, count, out);
    out.events = call.events;

    for (const Watched &w : watched)
        if (std::memcmp(w.at, w.copy.data(), w.copy.size()) != 0)
            out.args_untouched = false;

    const std::vector<unsigned char> &expected = call.allocated ? call.result_after_malloc : result_before;
    out.result_record_untouched = std::memcmp(result, expected.data(), kRecordSize) == 0;

    out.allocated = call.allocated;
    if (call.allocated) {
        out.rows = call.rows;
        out.cols = call.cols;
        for (std::int32_t r = 0; r < call.rows; ++r) {
            const double *p = call.row_ptrs[r];
            out.result.emplace_back(p, p + call.cols);
            for (std::int32_t c = 0; c < call.cols; ++c)
                if (std::memcmp(&p[c], &kUnwrittenBits, sizeof(double)) == 0)
                    out.unwritten_elements = true;
        }
    }
    return out;
}

} // namespace standin
