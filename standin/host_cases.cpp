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
