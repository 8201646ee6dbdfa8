// What a test describes: arguments and the service calls it expects.
#include <ostream>

#include "standin.h"

namespace standin {

Arg scalar(double value)
{
    Arg a;
    a.type = kDouble;
    a.value = value;
    return a;
}

// The element count is not checked against the shape: lay_out leaves missing elements at the
// arena's zero and ignores extra ones, so a 2 x 2 matrix given {1, 2, 3} ends in 0.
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
    // Taken before the move below, which may leave elements empty.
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

Arg short_matrix(std::int32_t rows, std::int32_t cols, std::int32_t held_rows,
                 std::int32_t held_cols, std::vector<double> elements)
{
    // The elements follow the held shape, not the claimed one: with held_cols = 3, row 1, column 2
    // is element 5.
    Arg a = matrix(rows, cols, std::move(elements));
    a.held_rows = held_rows;
    a.held_cols = held_cols;
    return a;
}

// Host::call copies the record only when i is below this argument's own index; otherwise lay_out
// makes it a 0 x 0 matrix with null rows.
Arg same_as(int i)
{
    Arg a;
    a.type = kMatrix;
    a.same_as = i;
    return a;
}

bool Event::operator==(const Event &o) const
{
    if (kind != o.kind)
        return false;
    // Only the fields of the shared kind count. A kMalloc event carries no passed flag, so a
    // refused request equals a granted one of the same shape.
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

// GoogleTest finds this by argument-dependent lookup, so it must stay in Event's namespace.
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

} // namespace standin
