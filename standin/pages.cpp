// Host blocks laid out against their guard page; the page primitives and
// the fault catching come from the operating system's file.
#include "pages.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace standin {

namespace {

bool under_memcheck()
{
    static const bool on = [] {
        const char *v = std::getenv("STANDIN_UNDER_MEMCHECK");
        return v && *v && std::strcmp(v, "0") != 0;
    }();
    return on;
}

} // namespace

bool no_access_pages() { return !under_memcheck(); }

Block take_block(std::size_t bytes)
{
    // No block is larger than the largest pointer difference, as with
    // malloc; below that, rounding up to whole pages and adding the guard
    // cannot wrap around.
    if (bytes > std::size_t(PTRDIFF_MAX))
        return {};
    Block b;
    if (under_memcheck()) {
        b.base = std::calloc(1, bytes ? bytes : 1);
        b.data = static_cast<unsigned char *>(b.base);
        return b;
    }
    // The block's pages, then one page nobody may touch; the block sits at
    // the end of its pages so that its last byte meets the guard.
    const std::size_t page = os::page_size();
    const std::size_t usable = (bytes + page - 1) / page * page;
    b.mapped = usable + page;
    b.base = os::map(b.mapped);
    if (!b.base)
        return {};
    unsigned char *guard = static_cast<unsigned char *>(b.base) + usable;
    if (!os::forbid(guard, page)) {
        os::unmap(b.base, b.mapped);
        return {};
    }
    b.data = guard - bytes;
    return b;
}

void give_back(const Block &b)
{
    if (b.mapped)
        os::unmap(b.base, b.mapped);
    else
        std::free(b.base);
}

} // namespace standin
