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

    const standin::Outcome out = host().call(c.args, c.count, c.mode);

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
    for (const char *p = cases::all()[info.param].name; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Table, HostCases, testing::Range<std::size_t>(0, cases::all().size()),
                         case_name);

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
