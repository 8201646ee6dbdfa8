// Host blocks laid out against their guard page; the page primitives and
// the fault catching come from the operating system's file.
#include "pages.h"

#include <cstdio>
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

[[noreturn]] void out_of_memory(std::size_t bytes)
{
    std::fprintf(stderr, "stand-in host: cannot get %lu bytes\n", static_cast<unsigned long>(bytes));
    std::abort();
}

} // namespace

bool no_access_pages() { return !under_memcheck(); }

Block take_block(std::size_t bytes)
{
    Block b;
    if (under_memcheck()) {
        b.base = std::calloc(1, bytes ? bytes : 1);
        if (!b.base)
            out_of_memory(bytes);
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
        out_of_memory(bytes);
    unsigned char *guard = static_cast<unsigned char *>(b.base) + usable;
    if (!os::forbid(guard, page))
        out_of_memory(bytes);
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
