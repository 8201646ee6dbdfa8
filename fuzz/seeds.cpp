// Writes the fuzz target's seed corpus from the host case table: one file
// per case, named after it, in the input format that fuzz_host.cpp reads
// (described at its top). A case the format cannot express stops the
// program, so the corpus is always the whole table.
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

bool fits_i8(std::int32_t v) { return v >= -128 && v <= 127; }

// Raw bits: k = 16 and up means eight little-endian bytes follow.
void put_value(Bytes &out, double v)
{
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    out.push_back(0x10);
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<unsigned char>(bits >> (8 * i)));
}

// Appends one argument; false when the format cannot express it.
bool put_arg(Bytes &out, const standin::Arg &a)
{
    switch (a.type) {
    case standin::kDouble:
        out.push_back(0x00);
        put_value(out, a.value);
        return true;
    case standin::kMatrix: {
        if (a.rows < -8 || a.rows > 7 || !fits_i8(a.cols))
            return false;
        out.push_back(0x40);
        out.push_back(static_cast<unsigned char>(a.rows * 16)); // rows in the high nibble
        out.push_back(static_cast<unsigned char>(static_cast<std::int8_t>(a.cols)));
        // Every element the shape claims; rows the case leaves unreadable or
        // short are zeros.
        const std::size_t rows = a.rows > 0 ? std::size_t(a.rows) : 0;
        const std::size_t cols = a.cols > 0 ? std::size_t(a.cols) : 0;
        for (std::size_t k = 0; k < rows * cols; ++k)
            put_value(out, !a.null_rows && k < a.elements.size() ? a.elements[k] : 0.0);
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
    const std::size_t records = c.count > 0 ? std::size_t(c.count) : 0;
    if (!fits_i8(c.count) || c.args.size() != records)
        return false;
    out.push_back(c.mode == standin::ErrorMode::kReturns ? 1 : 0);
    out.push_back(static_cast<unsigned char>(static_cast<std::int8_t>(c.count)));
    for (const standin::Arg &a : c.args)
        if (!put_arg(out, a))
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
    for (const cases::HostCase &c : cases::all()) {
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
    std::printf("%zu seeds in %s\n", cases::all().size(), dir.c_str());
    return 0;
}
