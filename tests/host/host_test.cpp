// The shipped library, loaded and called through the stand-in host.
#include <cctype>
#include <cmath>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "filter.h"
#include "host_cases.h"
#include "standin.h"
#include "worked_example.h"

#ifndef ZANTREL_LIBRARY
#  error "ZANTREL_LIBRARY must name the library under test"
#endif

namespace {

const standin::Host &host()
{
    static const standin::Host h(ZANTREL_LIBRARY);
    return h;
}

// The core called directly on the same arrays, into its own rows.
std::vector<std::vector<double>> core(const cases::CoreInput &in)
{
    std::vector<std::vector<double>> rows(FILTER_ROWS, std::vector<double>(in.y.size()));
    double *ptrs[FILTER_ROWS];
    for (int r = 0; r < FILTER_ROWS; ++r)
        ptrs[r] = rows[r].data();
    KalmanFil_GarchSt(static_cast<std::int32_t>(in.y.size()), in.y.data(), in.x.data(),
                      in.params, ptrs);
    return rows;
}

class HostCases : public testing::TestWithParam<std::size_t> {};

TEST_P(HostCases, Run)
{
    ASSERT_TRUE(host().ok()) << host().load_error();
    const cases::HostCase &c = cases::all()[GetParam()];
    SCOPED_TRACE(c.name);

    const standin::Outcome out = host().call(c.args, c.count, c.mode, c.storage);

    ASSERT_EQ(out.host_failure, c.host_failure);
    ASSERT_FALSE(out.faulted) << "the library touched memory at 0x" << std::hex
                              << out.fault_address;
    EXPECT_EQ(out.events, c.events);
    EXPECT_EQ(out.returned, c.returns);
    EXPECT_TRUE(out.args_untouched) << "the library wrote into its arguments";
    EXPECT_TRUE(out.result_record_untouched) << "the library wrote into the result record";

    if (c.core.empty()) {
        // Either nothing was allocated, or an empty 6 x 0 result.
        if (out.allocated) {
            EXPECT_EQ(out.rows, FILTER_ROWS);
            EXPECT_EQ(out.cols, 0);
        }
        return;
    }
    ASSERT_TRUE(out.allocated);
    EXPECT_FALSE(out.unwritten_elements);
    const auto want = core(c.core[0]);
    ASSERT_EQ(out.result.size(), want.size());
    for (int r = 0; r < FILTER_ROWS; ++r) {
        ASSERT_EQ(out.result[r].size(), want[r].size());
        EXPECT_EQ(0, std::memcmp(out.result[r].data(), want[r].data(),
                                 sizeof(double) * want[r].size()))
            << "row " << r << " differs from the core called directly";
    }
}

std::string case_name(const testing::TestParamInfo<std::size_t> &info)
{
    std::string name = std::to_string(info.param) + "_";
    for (char ch : cases::all()[info.param].name)
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Table, HostCases, testing::Range<std::size_t>(0, cases::all().size()),
                         case_name);

// Claims larger than a 32-bit host can hold: the host says it could not
// allocate, or the library that the result would not fit, and neither the
// host nor the library touches memory it may not.
// 2^29 doubles are 2^32 bytes, one more than a 32-bit size holds.
TEST(HostLimits, ClaimBeyondTheHostsMemoryIsTheHostsFailure)
{
    ASSERT_TRUE(host().ok()) << host().load_error();
    constexpr std::int32_t kHuge = std::int32_t(1) << 29;
    using standin::unreadable_matrix;
    struct Claim {
        const char *name;
        std::vector<standin::Arg> args;
        std::vector<standin::Event> events;
        const char *failure;
    };
    const Claim claims[] = {
        // The host cannot lay out the argument, so it never calls.
        {"argument 0 laid out with 2^29 columns",
         [] {
             std::vector<standin::Arg> a = cases::example();
             a[0] = standin::matrix(1, kHuge, {});
             return a;
         }(),
         {},
         "host could not allocate argument 0 (1 x 536870912)"},
        // A 6 x 2^29 result has more bytes than a 32-bit size_t holds: the
        // library says so and asks the host for nothing.
        {"result of 6 x 2^29",
         [] {
             std::vector<standin::Arg> a = cases::example();
             a[0] = unreadable_matrix(1, kHuge);
             a[6] = unreadable_matrix(1, kHuge);
             a[7] = unreadable_matrix(2, 1);
             return a;
         }(),
         {standin::check(standin::kMatrix, 0, 0), standin::check(standin::kDouble, 1, 5),
          standin::check(standin::kMatrix, 6, 6), standin::check(standin::kMatrix, 7, 7),
          standin::error("FnKalmanFil_GarchSt(): argument 0 (observations) has a column count "
                         "too large for a 6 x T result on this platform")},
         ""},
    };
    for (const Claim &c : claims) {
        SCOPED_TRACE(c.name);
        const standin::Outcome out = host().call(c.args);
        EXPECT_EQ(out.host_failure, c.failure);
        EXPECT_FALSE(out.faulted) << "touched memory at 0x" << std::hex << out.fault_address;
        EXPECT_FALSE(out.returned);
        EXPECT_FALSE(out.allocated);
        EXPECT_EQ(out.events, c.events);
    }
    // And the host carries on.
    const standin::Outcome next = host().call(cases::example());
    EXPECT_TRUE(next.host_failure.empty()) << next.host_failure;
    EXPECT_TRUE(next.returned);
}

// The worked example end to end, against the values published with it.
TEST(HostExample, WorkedExampleColumns)
{
    ASSERT_TRUE(host().ok()) << host().load_error();
    const standin::Outcome out = host().call(cases::example());
    ASSERT_TRUE(out.returned);
    ASSERT_EQ(out.rows, 6);
    ASSERT_EQ(out.cols, 3);
    for (int r = 0; r < 6; ++r)
        for (int t = 0; t < 3; ++t)
            EXPECT_NEAR(out.result[r][t], worked::kRows[r][t],
                        worked::kRel * std::fabs(worked::kRows[r][t]))
                << "row " << r << " column " << t;
}

} // namespace
