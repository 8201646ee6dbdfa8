// The Windows stand-in host calls the export through standin_call_checked.
// These cases show that the check places the stack where it says and that
// it catches a callee of the wrong calling convention; then the shipped
// library at every stack placement.
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "host_cases.h"
#include "stack_check.h"
#include "standin.h"

namespace {

struct Seen {
    std::uintptr_t first_arg_at = 0; // the stack pointer at the call
    void *result = nullptr;
    void *args = nullptr;
    std::int32_t count = 0;
};
Seen g_seen;

void STANDIN_CALL stdcall_probe(void *result, void *args, std::int32_t count)
{
    g_seen = {reinterpret_cast<std::uintptr_t>(&result), result, args, count};
}

// The mistake the check is there for: the callee leaves its arguments.
void __cdecl cdecl_probe(void *result, void *args, std::int32_t count)
{
    g_seen = {reinterpret_cast<std::uintptr_t>(&result), result, args, count};
}

class Placement : public testing::TestWithParam<std::uint32_t> {};

TEST_P(Placement, StdcallCalleeAtThatPlacementKeepsTheStack)
{
    int result = 0, args = 0;
    const std::uint32_t misalign = GetParam();
    EXPECT_EQ(0, standin_call_checked(&stdcall_probe, &result, &args, 8, misalign));
    EXPECT_EQ(misalign, g_seen.first_arg_at % 16);
    EXPECT_EQ(&result, g_seen.result);
    EXPECT_EQ(&args, g_seen.args);
    EXPECT_EQ(8, g_seen.count);
}

TEST_P(Placement, CdeclCalleeLeavesTwelveBytes)
{
    int result = 0, args = 0;
    const auto wrong = reinterpret_cast<standin::ExportFn>(&cdecl_probe);
    EXPECT_EQ(-12, standin_call_checked(wrong, &result, &args, 8, GetParam()));
    EXPECT_EQ(8, g_seen.count);
}

INSTANTIATE_TEST_SUITE_P(StackModulo16, Placement, testing::Values(0u, 4u, 8u, 12u));

// The host places the stack differently on each call, in a cycle of four:
// four calls see every placement, two of them aligned to 4 but not to 8.
TEST(ShippedLibrary, SameBitsAtEveryStackPlacement)
{
    const standin::Host host(ZANTREL_LIBRARY);
    ASSERT_TRUE(host.ok()) << host.load_error();
    std::vector<std::vector<std::vector<double>>> results;
    for (int i = 0; i < 4; ++i) {
        const standin::Outcome out = host.call(cases::example());
        ASSERT_TRUE(out.returned);
        ASSERT_EQ(out.rows, 6);
        ASSERT_EQ(out.cols, 3);
        results.push_back(out.result);
    }
    for (int i = 1; i < 4; ++i)
        for (int r = 0; r < 6; ++r)
            EXPECT_EQ(0, std::memcmp(results[i][r].data(), results[0][r].data(),
                                     sizeof(double) * 3))
                << "call " << i << " row " << r;
}

} // namespace
