#include "host_cases.h"

#include <limits>
#include <string>

namespace cases {

namespace {

using standin::Arg;
using standin::check;
using standin::error;
using standin::ErrorMode;
using standin::Event;
using standin::malloc_event;
using standin::matrix;
using standin::other;
using standin::row;
using standin::scalar;

constexpr std::int32_t kDouble = standin::kDouble;
constexpr std::int32_t kMatrix = standin::kMatrix;

const std::string kFn = "FnKalmanFil_GarchSt(): ";
const std::string kBadCount = kFn + "Incorrect number of parameters";
const std::string kTooManyPeriods =
    kFn + "argument 0 (observations) has a column count too large for a 6 x T result on this "
          "platform";

constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
// The first T whose 6 x T result of doubles has more bytes than a 32-bit
// size_t holds: 48 * 89478486 = 2^32 + 32.
constexpr std::int32_t kSizeLimit = 89478486;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kTiny = std::numeric_limits<double>::denorm_min();

const CoreInput kExampleCore{{1, 2, 0.5}, {1, 1, 2}, {0.5, 1, 1, 0.5, 0.25, 0, 1}};

std::vector<Arg> with(std::vector<Arg> args, std::size_t i, Arg a)
{
    args[i] = std::move(a);
    return args;
}

std::vector<Arg> first(std::size_t n)
{
    std::vector<Arg> a = example();
    a.resize(n, scalar(0));
    return a;
}

const std::vector<Event> kAllChecks = {check(kMatrix, 0, 0), check(kDouble, 1, 5),
                                       check(kMatrix, 6, 6), check(kMatrix, 7, 7)};

std::vector<Event> checks_then(std::vector<Event> tail)
{
    std::vector<Event> e = kAllChecks;
    e.insert(e.end(), tail.begin(), tail.end());
    return e;
}

std::vector<HostCase> build()
{
    const ErrorMode ends = ErrorMode::kEndsCall;
    const ErrorMode returns = ErrorMode::kReturns;
    const Event six_by_three = malloc_event(6, 3);

    std::vector<HostCase> c;

    // Main paths.
    c.push_back({"worked example", example(), 8, ends, checks_then({six_by_three}), true,
                 {kExampleCore}});
    c.push_back({"second worked example",
                 {row({0.1, -0.4, 2.0, 1.1, -0.2}), scalar(0.9), scalar(0.2), scalar(1.5),
                  scalar(0.6), scalar(0.3), row({1, 0.5, 2, 1, 3}), matrix(2, 1, {0.3, -0.7})},
                 8, ends, checks_then({malloc_event(6, 5)}), true,
                 {{{0.1, -0.4, 2.0, 1.1, -0.2}, {1, 0.5, 2, 1, 3},
                   {0.9, 0.2, 1.5, 0.6, 0.3, -0.7, 0.3}}}});
    // Only row 0 of argument 0 and of argument 6 and element (0,0), (1,0)
    // of argument 7 are read; the rest is ignored.
    c.push_back({"extra rows and columns ignored",
                 with(with(with(example(), 0,
                                matrix(3, 3, {1, 2, 0.5, 9, 9, 9, -9, -9, -9})),
                           6, matrix(2, 5, {1, 1, 2, 7, 7, 8, 8, 8, 8, 8})),
                      7, matrix(3, 2, {1, 5, 0, 6, 4, 4})),
                 8, ends, checks_then({six_by_three}), true, {kExampleCore}});
    c.push_back({"one period", with(with(example(), 0, row({1})), 6, row({1})), 8, ends,
                 checks_then({malloc_event(6, 1)}), true,
                 {{{1}, {1}, {0.5, 1, 1, 0.5, 0.25, 0, 1}}}});

    // No periods: a 6 x 0 result; argument 7 is never read, so an
    // unreadable one must not fault.
    c.push_back({"no periods",
                 with(with(with(example(), 0, matrix(1, 0, {})), 6, matrix(0, 0, {})), 7,
                      standin::unreadable_matrix(0, 0)),
                 8, ends, checks_then({malloc_event(6, 0)}), true, {}});
    c.push_back({"negative column count gives no periods",
                 with(with(with(example(), 0, standin::unreadable_matrix(1, -3)), 6,
                           matrix(0, 0, {})),
                      7, standin::unreadable_matrix(2, 1)),
                 8, ends, checks_then({malloc_event(6, 0)}), true, {}});

    // No guards in the filter: infinities and NaNs arise and run on to the
    // last period. With sigma_eps = 0 the first update of h divides by
    // zero, and (0 * inf) makes F NaN from period 1 on.
    c.push_back({"sigma_eps zero: h infinite, then NaN", with(example(), 3, scalar(0)), 8, ends,
                 checks_then({six_by_three}), true, {{{1, 2, 0.5}, {1, 1, 2},
                                                      {0.5, 1, 0, 0.5, 0.25, 0, 1}}}});
    // P_0 = 0 and x = 0 with sigma_eps = 0: F = 0, so 1/F is infinite and
    // K = 0 / 0.
    c.push_back({"zero innovation variance",
                 with(with(with(example(), 3, scalar(0)), 6, row({0, 0, 0})), 7,
                      matrix(2, 1, {0, 0})),
                 8, ends, checks_then({six_by_three}), true,
                 {{{1, 2, 0.5}, {0, 0, 0}, {0.5, 1, 0, 0.5, 0.25, 0, 0}}}});
    c.push_back({"non-finite observations",
                 with(with(with(example(), 0, row({kNaN, kInf, -kInf})), 4, scalar(kTiny)), 5,
                      scalar(1)),
                 8, ends, checks_then({six_by_three}), true,
                 {{{kNaN, kInf, -kInf}, {1, 1, 2}, {0.5, 1, 1, kTiny, 1, 0, 1}}}});

    // Argument count: the message, and no type check.
    for (std::int32_t n : {0, 1, 7, 9, -8}) {
        const std::size_t made = n > 0 ? std::size_t(n) : 0;
        c.push_back({"count " + std::to_string(n), first(made), n, ends, {error(kBadCount)}, false, {}});
    }
    // Should the error service come back, nothing more happens.
    c.push_back({"count 7, error service returns", first(7), 7, returns, {error(kBadCount)},
                 true, {}});

    // Types: the checks up to the first failure, then nothing.
    c.push_back({"scalar at 0", with(example(), 0, scalar(1)), 8, ends,
                 {check(kMatrix, 0, 0, false)}, false, {}});
    c.push_back({"string at 0", with(example(), 0, other(standin::kString)), 8, ends,
                 {check(kMatrix, 0, 0, false)}, false, {}});
    c.push_back({"matrix at 3", with(example(), 3, row({1})), 8, ends,
                 {check(kMatrix, 0, 0), check(kDouble, 1, 5, false)}, false, {}});
    c.push_back({"int at 1", with(example(), 1, other(standin::kInt)), 8, ends,
                 {check(kMatrix, 0, 0), check(kDouble, 1, 5, false)}, false, {}});
    c.push_back({"scalar at 6", with(example(), 6, scalar(1)), 8, ends,
                 {check(kMatrix, 0, 0), check(kDouble, 1, 5), check(kMatrix, 6, 6, false)},
                 false, {}});
    c.push_back({"scalar at 7", with(example(), 7, scalar(1)), 8, ends,
                 {check(kMatrix, 0, 0), check(kDouble, 1, 5), check(kMatrix, 6, 6),
                  check(kMatrix, 7, 7, false)},
                 false, {}});

    // Shapes that would make the filter read past a row's end: reported,
    // nothing allocated.
    struct Shape {
        const char *name;
        std::size_t at;
        Arg arg;
        const char *what;
    };
    const Shape shapes[] = {
        {"argument 0 without rows", 0, standin::unreadable_matrix(0, 3),
         "argument 0 (observations) has no rows"},
        {"argument 6 without rows", 6, standin::unreadable_matrix(0, 3),
         "argument 6 (variance multipliers) has no rows"},
        {"argument 6 shorter than T", 6, row({1, 1}),
         "argument 6 (variance multipliers) has fewer columns than argument 0"},
        {"argument 6 with no columns", 6, matrix(1, 0, {}),
         "argument 6 (variance multipliers) has fewer columns than argument 0"},
        {"argument 7 with one row", 7, matrix(1, 1, {1}),
         "argument 7 (starting values) needs at least 2 rows and 1 column"},
        {"argument 7 as a row", 7, matrix(1, 2, {1, 0}),
         "argument 7 (starting values) needs at least 2 rows and 1 column"},
        {"argument 7 without columns", 7, standin::unreadable_matrix(2, 0),
         "argument 7 (starting values) needs at least 2 rows and 1 column"},
    };
    for (const Shape &s : shapes) {
        c.push_back({s.name, with(example(), s.at, s.arg), 8, ends,
                     checks_then({error(kFn + s.what)}), false, {}});
        c.push_back({std::string(s.name) + ", error service returns",
                     with(example(), s.at, s.arg), 8, returns, checks_then({error(kFn + s.what)}),
                     true, {}});
    }

    // Never read: int32_t extremes as the count and in the shapes of
    // matrices the library must not look into (their row-pointer field is
    // null, so any read faults), and claims far beyond what a matrix holds
    // (rows that end against a no-access page) where the library needs only
    // a few elements. The library reads only what the checks let through.
    using standin::same_as;
    using standin::short_matrix;
    using standin::unreadable_matrix;
    for (std::int32_t n : {kMin, kMax})
        c.push_back({"count " + std::to_string(n), {}, n, ends, {error(kBadCount)}, false, {}});
    struct NeverRead {
        const char *name;
        Arg y, x, start;
        const char *what; // the error, or nullptr for a 6 x 0 result
    };
    const NeverRead never[] = {
        {"no periods: argument 0 INT32_MAX x INT32_MIN, 6 and 7 extreme",
         unreadable_matrix(kMax, kMin), unreadable_matrix(kMin, kMax),
         unreadable_matrix(kMax, kMax), nullptr},
        {"no periods: argument 0 INT32_MIN x 0, 6 and 7 extreme", unreadable_matrix(kMin, 0),
         unreadable_matrix(kMax, kMin), unreadable_matrix(kMin, kMin), nullptr},
        {"argument 0 with INT32_MIN rows", unreadable_matrix(kMin, 3),
         unreadable_matrix(kMax, kMax), unreadable_matrix(kMax, kMax),
         "argument 0 (observations) has no rows"},
        {"argument 0 with INT32_MAX columns", unreadable_matrix(kMax, kMax),
         unreadable_matrix(kMax, kMax), unreadable_matrix(kMax, kMax),
         "argument 0 (observations) has a column count too large for a 6 x T result on this "
         "platform"},
        {"argument 6 with INT32_MIN rows", row({1, 2, 0.5}), unreadable_matrix(kMin, kMax),
         unreadable_matrix(kMax, kMax), "argument 6 (variance multipliers) has no rows"},
        {"argument 6 with INT32_MIN columns", row({1, 2, 0.5}), unreadable_matrix(kMax, kMin),
         unreadable_matrix(kMax, kMax),
         "argument 6 (variance multipliers) has fewer columns than argument 0"},
        {"argument 7 with INT32_MIN rows", row({1, 2, 0.5}), row({1, 1, 2}),
         unreadable_matrix(kMin, kMax),
         "argument 7 (starting values) needs at least 2 rows and 1 column"},
        {"argument 7 with INT32_MIN columns", row({1, 2, 0.5}), row({1, 1, 2}),
         unreadable_matrix(kMax, kMin),
         "argument 7 (starting values) needs at least 2 rows and 1 column"},
    };
    for (const NeverRead &n : never) {
        const std::vector<Arg> args = with(with(with(example(), 0, n.y), 6, n.x), 7, n.start);
        if (n.what)
            c.push_back({n.name, args, 8, ends, checks_then({error(kFn + n.what)}), false, {}});
        else
            c.push_back({n.name, args, 8, ends, checks_then({malloc_event(6, 0)}), true, {}});
    }
    // Claims of INT32_MAX rows and columns, holding only what is read.
    c.push_back({"INT32_MAX x INT32_MAX claims, holding only what is read",
                 with(with(with(example(), 0, short_matrix(kMax, 3, 1, 3, {1, 2, 0.5})), 6,
                           short_matrix(kMax, kMax, 1, 3, {1, 1, 2})),
                      7, short_matrix(kMax, kMax, 2, 1, {1, 0})),
                 8, ends, checks_then({six_by_three}), true, {kExampleCore}});
    // One record passed twice: the observations as their own multipliers.
    c.push_back({"argument 0 also passed as argument 6",
                 with(with(example(), 0, row({1, 2, 0.5})), 6, same_as(0)), 8, ends,
                 checks_then({six_by_three}), true,
                 {{{1, 2, 0.5}, {1, 2, 0.5}, {0.5, 1, 1, 0.5, 0.25, 0, 1}}}});
    // The size bound, with one row of claimed length passed as arguments 0
    // and 6 that holds no element at all, and a host that records the
    // request for the result and refuses it: no memory is needed.
    const auto long_row = [](std::int32_t T) {
        return with(with(example(), 0, short_matrix(1, T, 1, 0, {})), 6, same_as(0));
    };
    const auto refused = [](std::int32_t T) {
        return "host could not allocate a 6 x " + std::to_string(T) + " result";
    };
    const standin::ResultStorage refuses = standin::ResultStorage::kRefused;
    c.push_back({"size bound: just below, the host refuses", long_row(kSizeLimit - 1), 8, ends,
                 checks_then({malloc_event(6, kSizeLimit - 1)}), false, {}, refuses,
                 refused(kSizeLimit - 1)});
    c.push_back({"size bound: at the limit", long_row(kSizeLimit), 8, ends,
                 checks_then({error(kTooManyPeriods)}), false, {}, refuses, ""});
    c.push_back({"size bound: at the limit, error service returns", long_row(kSizeLimit), 8,
                 returns, checks_then({error(kTooManyPeriods)}), true, {}, refuses, ""});
    c.push_back({"size bound: INT32_MAX columns", long_row(kMax), 8, ends,
                 checks_then({error(kTooManyPeriods)}), false, {}, refuses, ""});
    return c;
}

} // namespace

std::vector<standin::Arg> example()
{
    using namespace standin;
    return {row({1, 2, 0.5}), scalar(0.5), scalar(1), scalar(1), scalar(0.5), scalar(0.25),
            row({1, 1, 2}), matrix(2, 1, {1, 0})};
}

const std::vector<HostCase> &all()
{
    static const std::vector<HostCase> table = build();
    return table;
}

} // namespace cases
