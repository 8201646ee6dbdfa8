// Outcome lines across platforms: a NaN stands for any NaN, everything else
// must match bit for bit.
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "outcome_line.h"

namespace {

// The line of a returned 1 x 2 result holding these bit patterns.
std::string line_of(std::uint64_t a, std::uint64_t b, const char *name = "case")
{
    cases::HostCase c;
    c.name = name;
    standin::Outcome out;
    out.returned = true;
    out.allocated = true;
    out.rows = 1;
    out.cols = 2;
    double d[2];
    // The patterns are copied in as bytes, since converting the integers would give doubles of
    // that numeric value instead.
    std::memcpy(&d[0], &a, sizeof a);
    std::memcpy(&d[1], &b, sizeof b);
    out.result = {{d[0], d[1]}};
    out.events = {standin::malloc_event(1, 2)};
    return cases::outcome_line(c, out);
}

constexpr std::uint64_t kX86Nan = 0xFFF8000000000000ull;   // x86's default NaN
constexpr std::uint64_t kSparcNan = 0x7FFFFFFFFFFFFFFFull; // SPARC's
constexpr std::uint64_t kPayloadNan = 0x7FF8000000000123ull;
// The exponent is all ones as in a NaN but the fraction is zero, so a test of the exponent alone
// would mistake it for one.
constexpr std::uint64_t kInf = 0x7FF0000000000000ull;
constexpr std::uint64_t kOne = 0x3FF0000000000000ull;

TEST(OutcomeLine, WritesExactBits)
{
    // A space follows each element and a semicolon each row, which is why the line ends in both.
    EXPECT_EQ(line_of(kOne, kX86Nan),
              "case|returned=1|events=1|M(1,2)|result=1|1x2|3ff0000000000000 fff8000000000000 ;");
}

TEST(OutcomeLine, OnlyNaNsStandForOneAnother)
{
    struct Pair {
        const char *what;
        std::uint64_t a, b; // second element of each line
        bool same;
    };
    const Pair pairs[] = {
        {"same bits", kOne, kOne, true},
        {"x86 and SPARC default NaNs", kX86Nan, kSparcNan, true},
        {"NaNs of other payloads", kPayloadNan, kX86Nan, true},
        {"NaN and infinity", kX86Nan, kInf, false},
        {"infinity and negative infinity", kInf, kInf | (1ull << 63), false},
        {"zero and negative zero", 0, 1ull << 63, false},
        {"one unit in the last place", kOne, kOne + 1, false},
    };
    for (const Pair &p : pairs) {
        SCOPED_TRACE(p.what);
        EXPECT_EQ(cases::same_outcome(line_of(kOne, p.a), line_of(kOne, p.b)), p.same);
        // The same pair in first place, so a NaN must also be recognised directly after the bar
        // and with another element behind it.
        EXPECT_EQ(cases::same_outcome(line_of(p.a, kOne), line_of(p.b, kOne)), p.same);
    }
}

TEST(OutcomeLine, NaNsDoNotHideOtherDifferences)
{
    // The elements count as equal here, so only the names, which stand before the last bar and are
    // never rewritten, tell the lines apart.
    EXPECT_FALSE(cases::same_outcome(line_of(kOne, kX86Nan, "one case"),
                                     line_of(kOne, kSparcNan, "another case")));
    std::string shorter = line_of(kOne, kX86Nan);
    // Cuts off the closing space and semicolon. Both NaNs still become nan, but one line then ends
    // in "nan ;" and the other in "nan".
    shorter.erase(shorter.rfind(' '));
    EXPECT_FALSE(cases::same_outcome(line_of(kOne, kSparcNan), shorter));
}

} // namespace
