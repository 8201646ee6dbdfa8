// The recording host: lays out a test's arguments, calls the library at
// the host's call site with faults caught, and keeps every service call.
#include "standin.h"

#include <cstring>

#include "pages.h"
#include "services.h"

namespace standin {

namespace {

// Garbage for payloads that must not be read: as a pointer it faults.
constexpr unsigned char kGarbage = 0xFF;
// The host's own bytes of every record.
constexpr unsigned char kHostBytes = 0xA5;

// Owns every block of host memory one call uses.
class Arena {
public:
    Arena() = default;
    Arena(const Arena &) = delete;
    Arena &operator=(const Arena &) = delete;
    ~Arena()
    {
        for (const Block &b : blocks_)
            give_back(b);
    }

    // bytes of fresh memory, zeroed, valid until the arena goes, the byte
    // after the last one a no-access page (see pages.h); nullptr when the
    // host cannot have them.
    unsigned char *take(std::size_t bytes)
    {
        const Block b = take_block(bytes);
        if (!b.data)
            return nullptr;
        blocks_.push_back(b);
        return b.data;
    }

private:
    std::vector<Block> blocks_;
};

// A buffer the library may read but must not change, with a copy to check.
struct Watched {
    const unsigned char *at;
    std::vector<unsigned char> copy;
};

void watch(std::vector<Watched> &watched, const void *at, std::size_t bytes)
{
    const auto *p = static_cast<const unsigned char *>(at);
    watched.push_back({p, {p, p + bytes}});
}

// Lays out one argument's record and, for a matrix, its rows; false when
// the host cannot have the memory the shape claims.
bool lay_out(const Arg &a, unsigned char *rec, Arena &arena, std::vector<Watched> &watched)
{
    std::memset(rec, kHostBytes, kRecordSize);
    switch (a.type) {
    case kDouble: set_double(rec, a.value); return true;
    case kMatrix: {
        const std::int32_t held_rows = a.held_rows >= 0 ? a.held_rows : a.rows;
        if (a.null_rows || held_rows < 0 || (held_rows == 0 && a.held_rows < 0)) {
            set_matrix(rec, a.rows, a.cols, nullptr);
            return true;
        }
        // Every row and the row-pointer array exactly as long as the shape
        // (or the storage held) says, each ending against a no-access page.
        const std::int32_t held_cols = a.held_cols >= 0 ? a.held_cols : a.cols;
        const std::int32_t cols = held_cols > 0 ? held_cols : 0;
        double **ptrs = take_matrix([&](std::size_t n) { return arena.take(n); }, held_rows, cols);
        if (!ptrs)
            return false;
        for (std::int32_t r = 0; r < held_rows; ++r) {
            for (std::int32_t c = 0; c < cols; ++c) {
                const std::size_t k = std::size_t(r) * std::size_t(cols) + std::size_t(c);
                if (k < a.elements.size())
                    ptrs[r][c] = a.elements[k];
            }
            watch(watched, ptrs[r], sizeof(double) * std::size_t(cols));
        }
        watch(watched, ptrs, sizeof(double *) * std::size_t(held_rows));
        set_matrix(rec, a.rows, a.cols, ptrs);
        return true;
    }
    default:
        set_type(rec, a.type);
        std::memset(rec + kPayloadAt, kGarbage, kRecordSize - kPayloadAt);
        return true;
    }
}

// The recording host's policy: every service call becomes an Event, a call
// ends by a jump back to the host's call site, and the result's rows come
// from the call's arena, filled with the unwritten pattern.
struct Recording {
    Arena *arena;
    std::vector<Event> events;
    bool refuse_result;
};

Recording &recording(HostCall &call) { return *static_cast<Recording *>(call.state); }

void record_event(HostCall &call, const ServiceCall &s)
{
    std::vector<Event> &events = recording(call).events;
    switch (s.kind) {
    case ServiceCall::kError: events.push_back(error(s.message ? s.message : "(null)")); break;
    case ServiceCall::kCheckType: events.push_back(check(s.type, s.first, s.last, s.passed)); break;
    case ServiceCall::kMalloc: events.push_back(malloc_event(s.rows, s.cols)); break;
    }
}

double **arena_storage(HostCall &call, std::int32_t rows, std::int32_t cols)
{
    if (recording(call).refuse_result)
        return nullptr;
    Arena &arena = *recording(call).arena;
    double **ptrs = take_matrix([&](std::size_t n) { return arena.take(n); }, rows, cols);
    if (ptrs)
        fill_unwritten(ptrs, rows, cols);
    return ptrs;
}

constexpr HostPolicy kRecordingPolicy = {record_event, arena_storage, end_at_site};

struct Invocation {
    ExportFn fn;
    std::uint32_t number;
    HostCall *call;
    bool returned;
};

void enter(void *p)
{
    const Invocation &in = *static_cast<const Invocation *>(p);
    call_export(in.fn, in.call->result, in.call->args, in.call->count, in.number);
}

// Kept apart so that nothing of the caller's lives in the frames the
// services jump back over.
void call_site(void *p)
{
    Invocation &in = *static_cast<Invocation *>(p);
    in.returned = call_at_site(*in.call, enter, &in);
}

std::string shape(std::int32_t rows, std::int32_t cols)
{
    return std::to_string(rows) + " x " + std::to_string(cols);
}

} // namespace

Host::Host(const std::string &library_path) : lib_(library_path) {}

Outcome Host::call(const std::vector<Arg> &args, ErrorMode mode) const
{
    return call(args, static_cast<std::int32_t>(args.size()), mode);
}

Outcome Host::call(const std::vector<Arg> &args, std::int32_t count, ErrorMode mode,
                   ResultStorage storage) const
{
    Outcome out;
    Arena arena;
    std::vector<Watched> watched;

    // The argument array, one record per argument, back to back.
    std::size_t array_bytes = 0;
    unsigned char *block = bytes_of(args.size(), kRecordSize, array_bytes) ? arena.take(array_bytes)
                                                                           : nullptr;
    if (!block) {
        out.host_failure = "host could not allocate " + std::to_string(args.size()) + " records";
        return out;
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i].same_as >= 0 && std::size_t(args[i].same_as) < i) {
            std::memcpy(record_at(block, i), record_at(block, std::size_t(args[i].same_as)),
                        kRecordSize);
            continue;
        }
        if (!lay_out(args[i], record_at(block, i), arena, watched)) {
            out.host_failure = "host could not allocate argument " + std::to_string(i) + " (" +
                               shape(args[i].rows, args[i].cols) + ")";
            return out;
        }
    }
    watch(watched, block, array_bytes);

    // The result starts as a value of no particular type.
    unsigned char *result = arena.take(kRecordSize);
    if (!result) {
        out.host_failure = "host could not allocate the result record";
        return out;
    }
    std::memset(result, kHostBytes, kRecordSize);
    set_type(result, kInt);
    const std::vector<unsigned char> result_before(result, result + kRecordSize);

    Recording rec{&arena, {}, storage == ResultStorage::kRefused};
    HostCall call;
    call.policy = &kRecordingPolicy;
    call.state = &rec;
    call.args = block;
    call.count = count;
    call.result = result;
    call.error_returns = mode == ErrorMode::kReturns;

    // A fault inside the call ends it and is reported in out.
    Invocation in{lib_.fn(), calls_.fetch_add(1), &call, false};
    std::uintptr_t fault_at = 0;
    set_current_call(&call);
    out.faulted = !run_catching_faults(call_site, &in, &fault_at);
    set_current_call(nullptr);
    out.returned = in.returned && !out.faulted;
    out.fault_address = out.faulted ? fault_at : 0;
    out.events = std::move(rec.events);
    out.host_failure = call.host_failure;

    for (const Watched &w : watched)
        if (std::memcmp(w.at, w.copy.data(), w.copy.size()) != 0)
            out.args_untouched = false;

    const unsigned char *expected = call.allocated ? call.result_after_malloc : result_before.data();
    out.result_record_untouched = std::memcmp(result, expected, kRecordSize) == 0;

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
