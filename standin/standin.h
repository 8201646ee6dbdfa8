// A stand-in for the Ox host: builds argument records in the platform's own
// layout, calls the extension function as the host does, supplies the three
// host services and records every service call in order.
#ifndef STANDIN_STANDIN_H
#define STANDIN_STANDIN_H

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "platform.h"
#include "record.h"

namespace standin {

// One argument as a test describes it.
struct Arg {
    std::int32_t type = kDouble;
    double value = 0.0;               // kDouble
    std::int32_t rows = 0, cols = 0;  // kMatrix: the shape the record claims
    std::vector<double> elements;     // kMatrix: row-major, rows * cols
    bool null_rows = false;           // kMatrix: row-pointer field is null
    // kMatrix: the storage actually laid out, when less than the shape
    // claims: held_rows row pointers, each to held_cols doubles (-1: as
    // claimed). The host's own invariant does not hold then; the library
    // must read no more than it needs.
    std::int32_t held_rows = -1, held_cols = -1;
    int same_as = -1; // >= 0: this record is a copy of an earlier argument's record
};

Arg scalar(double value);
// rows x cols matrix from row-major elements (rows * cols of them).
Arg matrix(std::int32_t rows, std::int32_t cols, std::vector<double> elements);
// 1 x n matrix.
Arg row(std::vector<double> elements);
// A matrix whose record claims rows x cols but whose row-pointer field is
// null: any read of an element faults.
Arg unreadable_matrix(std::int32_t rows, std::int32_t cols);
// A value of another type; its payload bytes are garbage.
Arg other(std::int32_t type);
// A matrix record claiming rows x cols that holds only held_rows row
// pointers, each to held_cols doubles (row-major elements of that shape);
// with held_rows = 0 the row-pointer field points at a no-access page.
Arg short_matrix(std::int32_t rows, std::int32_t cols, std::int32_t held_rows,
                 std::int32_t held_cols, std::vector<double> elements);
// The very record of argument i (an earlier one): same shape, same row
// pointers, same rows.
Arg same_as(int i);

// One host service call, as the host saw it.
struct Event {
    enum Kind { kError, kCheckType, kMalloc } kind = kError;
    std::string message;            // kError
    std::int32_t type = 0;          // kCheckType
    std::int32_t first = 0, last = 0;
    bool passed = false;            // kCheckType: all values of that type
    std::int32_t rows = 0, cols = 0; // kMalloc

    bool operator==(const Event &o) const;
};

Event error(const std::string &message);
Event check(std::int32_t type, std::int32_t first, std::int32_t last, bool passed = true);
Event malloc_event(std::int32_t rows, std::int32_t cols);

void PrintTo(const Event &e, std::ostream *os);

// What one call did.
struct Outcome {
    bool returned = false;            // the export came back by itself
    bool faulted = false;             // it touched memory it may not (past a block's end)
    std::uintptr_t fault_address = 0; // where, when it faulted
    std::vector<Event> events;        // service calls in order
    bool allocated = false;           // the result became a matrix
    std::int32_t rows = 0, cols = 0;  // its shape
    std::vector<std::vector<double>> result; // its rows
    bool args_untouched = true;       // argument records and elements unchanged
    bool result_record_untouched = true; // result bytes as the host left them
    bool unwritten_elements = false;  // some result element kept its fill pattern
    std::string host_failure;         // what the host itself could not do, e.g. "host could
                                      // not allocate ..."; empty when it did all it was asked
};

// Whether the host gives the result the storage it asks for.
enum class ResultStorage {
    kGiven,   // as far as the host's memory goes
    kRefused, // the host records the request and refuses it: a host failure, no memory used
};

// How the error service behaves.
enum class ErrorMode {
    kEndsCall, // as the host does: the call ends inside the service
    kReturns,  // the service comes back, to see what the library does then
};

// The host with one library loaded, until it goes; calls from several
// threads at once are independent.
class Host {
public:
    // Loads the library; ok() and load_error() tell how that went.
    explicit Host(const std::string &library_path);

    bool ok() const { return lib_.fn() != nullptr; }
    const std::string &load_error() const { return lib_.error(); }

    // Calls the extension function with these arguments; count defaults to
    // their number.
    Outcome call(const std::vector<Arg> &args, ErrorMode mode = ErrorMode::kEndsCall) const;
    Outcome call(const std::vector<Arg> &args, std::int32_t count, ErrorMode mode,
                 ResultStorage storage = ResultStorage::kGiven) const;

private:
    Library lib_;
    mutable std::atomic<std::uint32_t> calls_{0}; // numbers the calls, for call_export
};

} // namespace standin

#endif
