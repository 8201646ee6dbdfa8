// The stand-in host's guard pages: a block's last byte can be read, the
// first byte past it faults, and a fault inside a call is reported as that
// call's failure while the host carries on.
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "host_cases.h"
#include "pages.h"
#include "standin.h"

namespace {

using standin::Block;

struct Read {
    const unsigned char *at;
    std::size_t bytes; // 1 or 8
    std::uint64_t got;
};

void read_at(void *p)
{
    Read &r = *static_cast<Read *>(p);
    if (r.bytes == 1) {
        r.got = *static_cast<const volatile unsigned char *>(r.at);
    } else {
        const volatile std::uint64_t *q = reinterpret_cast<const volatile std::uint64_t *>(r.at);
        r.got = *q;
    }
}

// Reads bytes at at; true if that came back.
bool reads(const unsigned char *at, std::size_t bytes, std::uintptr_t *fault_at)
{
    Read r{at, bytes, 1};
    const bool ok = standin::run_catching_faults(read_at, &r, fault_at);
    if (ok) {
        EXPECT_EQ(r.got, 0u) << "blocks start zeroed";
    }
    return ok;
}

class GuardPages : public testing::TestWithParam<std::size_t> {
protected:
    void SetUp() override
    {
        if (!standin::no_access_pages())
            GTEST_SKIP() << "plain heap blocks under a memory checker; it guards them itself";
    }
};

TEST_P(GuardPages, FirstBytePastTheEndFaults)
{
    const std::size_t bytes = GetParam();
    const Block b = standin::take_block(bytes);
    const auto end = reinterpret_cast<std::uintptr_t>(b.data + bytes);
    std::uintptr_t at = 0;

    if (bytes >= 8) {
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data) % 8, 0u) << "rows of doubles aligned";
        EXPECT_TRUE(reads(b.data, 8, &at)) << "first double";
        EXPECT_TRUE(reads(b.data + bytes - 8, 8, &at)) << "last double";
        // A double that starts inside the block but ends past it.
        EXPECT_FALSE(reads(b.data + bytes - 4, 8, &at));
    }
    if (bytes >= 1) {
        EXPECT_TRUE(reads(b.data + bytes - 1, 1, &at)) << "last byte";
    }

    at = 0;
    EXPECT_FALSE(reads(b.data + bytes, 1, &at)) << "first byte past the end";
    EXPECT_EQ(at, end) << "the fault names the address read";
    at = 0;
    EXPECT_FALSE(reads(b.data + bytes, 8, &at)) << "a double one past the end";
    EXPECT_EQ(at, end);
    standin::give_back(b);
}

// Empty rows, a few doubles, a row-pointer array of two 32-bit pointers,
// one page less a double, exactly one page, just over one page, several.
INSTANTIATE_TEST_SUITE_P(Sizes, GuardPages,
                         testing::Values(0, 8, 24, 4096 - 8, 4096, 4096 + 8, 8 * 1000));

// Sizes no block can have are refused, not wrapped round to a small block:
// beyond the largest pointer difference, and where rounding up to whole
// pages would overflow. Memory-checker blocks refuse them too.
TEST(BlockSizes, TooLargeIsRefused)
{
    constexpr std::size_t kMax = SIZE_MAX;
    for (std::size_t bytes : {std::size_t(PTRDIFF_MAX) + 1, kMax - 4095, kMax}) {
        const Block b = standin::take_block(bytes);
        EXPECT_EQ(b.data, nullptr) << bytes << " bytes";
        standin::give_back(b);
    }
}

// A host whose record lies about its starting values (2 x 1 claimed, the
// row-pointer field null) makes the library fault: the outcome says so, and
// the next call runs normally.
TEST(HostFaults, FaultIsTheCallsFailure)
{
    if (!standin::no_access_pages())
        GTEST_SKIP() << "the memory checker would report the deliberate fault";
    static const standin::Host host(ZANTREL_LIBRARY);
    ASSERT_TRUE(host.ok()) << host.load_error();

    std::vector<standin::Arg> args = cases::example();
    args[7] = standin::unreadable_matrix(2, 1);
    const standin::Outcome bad = host.call(args);
    EXPECT_TRUE(bad.faulted);
    EXPECT_FALSE(bad.returned);
    EXPECT_LT(bad.fault_address, 4096u) << "read through the null row-pointer field";

    const standin::Outcome good = host.call(cases::example());
    EXPECT_FALSE(good.faulted);
    EXPECT_TRUE(good.returned);
    EXPECT_EQ(good.cols, 3);
}

} // namespace
