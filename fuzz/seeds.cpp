// Writes the fuzz target's seed corpus from the host case table: one file
// per case, named after it, in the input format that fuzz_host.cpp reads
// (described at its top). A case the format cannot express stops the
// program, so the corpus is the whole table but for the cases whose host
// refuses the result (the fuzz host gives every result its storage).
//
//   fuzz_seeds DIR
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "host_cases.h"
#include "standin.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The codes of the input format: a count in a signed byte, rows in a signed
// nibble, the top and bottom code standing for INT32_MAX and INT32_MIN.
bool code_of(std::int32_t v, std::int32_t lo, std::int32_t hi, std::int32_t &code)
{
    if (v == INT32_MAX)
        code = hi;
    else if (v == INT32_MIN)
        code = lo;
    else if (v > lo && v < hi)
        code = v;
    else
        return false;
    return true;
}

// What the fuzz host holds of a claimed count.
std::size_t held(std::int32_t n, std::int32_t most)
{
    return n <= 0 ? 0 : std::size_t(n < most ? n : most);
}

// Raw bits: k = 16 and up means eight little-endian bytes follow.
void put_value(Bytes &out, double v)
{
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    out.push_back(0x10);
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<unsigned char>(bits >> (8 * i)));
}

// Appends argument i; false when the format cannot express it.
bool put_arg(Bytes &out, const standin::Arg &a, std::size_t i)
{
    if (a.same_as >= 0) {
        if (std::size_t(a.same_as) >= i || a.same_as >= 0x20)
            return false;
        out.push_back(static_cast<unsigned char>(0x60 + a.same_as));
        return true;
    }
    switch (a.type) {
    case standin::kDouble:
        out.push_back(0x00);
        put_value(out, a.value);
        return true;
    case standin::kMatrix: {
        std::int32_t rows, cols;
        if (!code_of(a.rows, -8, 7, rows) || !code_of(a.cols, -128, 127, cols))
            return false;
        out.push_back(0x40);
        out.push_back(static_cast<unsigned char>(rows * 16)); // rows in the high nibble
        out.push_back(static_cast<unsigned char>(static_cast<std::int8_t>(cols)));
        // Every element the fuzz host holds of the shape, row-major over
        // what the case holds; rows the case leaves unreadable or short are
        // zeros.
        const std::size_t nr = held(a.rows, 6), nc = held(a.cols, 126);
        const std::size_t case_cols = a.held_cols >= 0 ? std::size_t(a.held_cols) : nc;
        for (std::size_t r = 0; r < nr; ++r)
            for (std::size_t c = 0; c < nc; ++c) {
                const std::size_t k = r * case_cols + c;
                const bool has = !a.null_rows && c < case_cols && k < a.elements.size();
                put_value(out, has ? a.elements[k] : 0.0);
            }
        return true;
    }
    default:
        if (a.type < 0 || a.type > 0x7F)
            return false;
        out.push_back(static_cast<unsigned char>(0x80 + a.type));
        return true;
    }
}

bool encode(const cases::HostCase &c, Bytes &out)
{
    std::int32_t count;
    if (!code_of(c.count, -128, 127, count))
        return false;
    const std::size_t records = count > 0 && count < 127 ? std::size_t(count) : 0;
    if (c.args.size() != records)
        return false;
    out.push_back(c.mode == standin::ErrorMode::kReturns ? 1 : 0);
    out.push_back(static_cast<unsigned char>(static_cast<std::int8_t>(count)));
    for (std::size_t i = 0; i < c.args.size(); ++i)
        if (!put_arg(out, c.args[i], i))
            return false;
    return true;
}

std::string file_name(const std::string &case_name)
{
    std::string name;
    for (char ch : case_name)
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    if (mkdir(dir.c_str(), 0777) != 0) {
        std::fprintf(stderr, "%s: cannot make the folder (it must not exist yet)\n", dir.c_str());
        return 1;
    }
    std::size_t seeds = 0;
    for (const cases::HostCase &c : cases::all()) {
        // The fuzz host gives every result the storage asked for, so a case
        // whose host refuses it is no seed.
        if (c.storage == standin::ResultStorage::kRefused)
            continue;
        ++seeds;
        Bytes bytes;
        if (!encode(c, bytes)) {
            std::fprintf(stderr, "case \"%s\" does not fit the fuzz input format\n", c.name.c_str());
            return 1;
        }
        const std::string path = dir + "/" + file_name(c.name);
        // "x": two cases of one file name would be a table fault.
        std::FILE *f = std::fopen(path.c_str(), "wbx");
        if (!f) {
            std::fprintf(stderr, "%s: cannot create (two cases of one name?)\n", path.c_str());
            return 1;
        }
        const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        if (std::fclose(f) != 0 || !written) {
            std::fprintf(stderr, "%s: write failed\n", path.c_str());
            return 1;
        }
    }
    std::printf("%zu seeds in %s\n", seeds, dir.c_str());
    return 0;
}
