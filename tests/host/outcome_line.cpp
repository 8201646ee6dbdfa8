/*
 * Turns one host call's outcome into a single line of text and compares two such lines. The text
 * is built left to right with the result elements last, and the comparison relies on that order:
 * when the plain texts differ, it rewrites only what follows the last bar in each and compares
 * again.
 */
#include "outcome_line.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace cases {

namespace {

bool is_hex(char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); }

// The line with every result element that is a NaN written as "nan". The
// elements follow the last '|', as 16 hex digits each.
std::string nans_as_one(const std::string &line)
{
    // Searching from the end keeps a bar inside a case name or an error message from being taken
    // for the start of the elements.
    const std::size_t bar = line.rfind('|');
    if (bar == std::string::npos)
        return line;
    std::string out = line.substr(0, bar + 1);
    for (std::size_t i = bar + 1; i < line.size();) {
        std::size_t j = i;
        while (j < line.size() && is_hex(line[j]))
            ++j;
        // A run of any other length is copied unchanged, so a truncated element still shows as a
        // difference.
        if (j - i == 16) {
            const std::uint64_t bits = std::strtoull(line.substr(i, 16).c_str(), nullptr, 16);
            // A NaN has every exponent bit set and a nonzero fraction: 7ff8000000000123 becomes
            // nan, while 7ff0000000000000, infinity, keeps its digits.
            const bool nan = (bits & 0x7FF0000000000000ull) == 0x7FF0000000000000ull &&
                             (bits & 0x000FFFFFFFFFFFFFull) != 0;
            out += nan ? "nan" : line.substr(i, 16);
            i = j;
        } else if (j > i) {
            out += line.substr(i, j - i);
            i = j;
        } else {
            out += line[i++];
        }
    }
    return out;
}

} // namespace

std::string outcome_line(const HostCase &c, const standin::Outcome &out)
{
    std::string line = c.name;
    // Takes only the numeric pieces, whose length is bounded; names and messages can be longer and
    // are appended to the string directly.
    char buf[64];
    if (!out.host_failure.empty())
        line += "|HOST FAILURE(" + out.host_failure + ")";
    if (out.faulted)
        line += "|FAULT";
    std::snprintf(buf, sizeof buf, "|returned=%d|events=%zu|", out.returned ? 1 : 0,
                  out.events.size());
    line += buf;
    for (const standin::Event &e : out.events) {
        switch (e.kind) {
        case standin::Event::kError: line += "E(" + e.message + ")"; break;
        case standin::Event::kCheckType:
            std::snprintf(buf, sizeof buf, "C(%d,%d,%d,%d)", e.type, e.first, e.last,
                          e.passed ? 1 : 0);
            line += buf;
            break;
        case standin::Event::kMalloc:
            std::snprintf(buf, sizeof buf, "M(%d,%d)", e.rows, e.cols);
            line += buf;
            break;
        }
    }
    std::snprintf(buf, sizeof buf, "|result=%d|%dx%d|", out.allocated ? 1 : 0, out.rows,
                  out.cols);
    line += buf;
    for (const std::vector<double> &r : out.result) {
        for (double v : r) {
            std::uint64_t bits;
            // Copying the bytes keeps the sign of a zero and a NaN's payload: -0.0 is written as
            // 8000000000000000.
            std::memcpy(&bits, &v, sizeof bits);
            std::snprintf(buf, sizeof buf, "%016" PRIx64 " ", bits);
            line += buf;
        }
        line += ";";
    }
    return line;
}

bool same_outcome(const std::string &a, const std::string &b)
{
    return a == b || nans_as_one(a) == nans_as_one(b);
}

} // namespace cases
