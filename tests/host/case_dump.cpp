// Runs the whole case table through a deliverable and writes what every call
// did, result elements as their exact bit patterns, one line per case. The
// Linux i386 build writes the file; the other builds compare against it, so
// "same bits on every platform" is checked on the real binaries; only a NaN
// may differ in sign and payload from the other build's NaN.
//
//   case_dump LIBRARY --write FILE     write the table's outcome to FILE
//   case_dump LIBRARY --compare FILE   compare with FILE (the committed outcomes)
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host_cases.h"
#include "outcome_line.h"
#include "standin.h"

namespace {

bool read_lines(const char *path, std::vector<std::string> &lines)
{
    std::FILE *f = std::fopen(path, "rb");
    if (!f)
        return false;
    std::string cur;
    for (int ch; (ch = std::fgetc(f)) != EOF;) {
        if (ch == '\n') {
            lines.push_back(cur);
            cur.clear();
        } else if (ch != '\r') {
            cur += static_cast<char>(ch);
        }
    }
    if (!cur.empty())
        lines.push_back(cur);
    std::fclose(f);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4 || (std::strcmp(argv[2], "--write") != 0 && std::strcmp(argv[2], "--compare") != 0)) {
        std::fprintf(stderr, "usage: %s LIBRARY --write|--compare FILE\n", argv[0]);
        return 2;
    }
    const standin::Host host(argv[1]);
    if (!host.ok()) {
        std::fprintf(stderr, "%s: cannot load: %s\n", argv[1], host.load_error().c_str());
        return 1;
    }

    std::vector<std::string> mine;
    for (const cases::HostCase &c : cases::all())
        mine.push_back(cases::outcome_line(c, host.call(c.args, c.count, c.mode, c.storage)));

    if (std::strcmp(argv[2], "--write") == 0) {
        std::FILE *f = std::fopen(argv[3], "wb");
        if (!f) {
            std::fprintf(stderr, "%s: cannot write\n", argv[3]);
            return 1;
        }
        for (const std::string &line : mine)
            std::fprintf(f, "%s\n", line.c_str());
        if (std::fclose(f) != 0) {
            std::fprintf(stderr, "%s: write failed\n", argv[3]);
            return 1;
        }
        std::printf("wrote %zu cases to %s\n", mine.size(), argv[3]);
        return 0;
    }

    std::vector<std::string> theirs;
    if (!read_lines(argv[3], theirs)) {
        std::printf("%s: cannot read the committed outcomes\n", argv[3]);
        return 1;
    }
    int differ = 0;
    if (theirs.size() != mine.size()) {
        std::printf("reference has %zu cases, this build %zu\n", theirs.size(), mine.size());
        ++differ;
    }
    for (std::size_t i = 0; i < mine.size() && i < theirs.size(); ++i) {
        if (!cases::same_outcome(mine[i], theirs[i])) {
            std::printf("case %zu differs:\n  here:      %s\n  reference: %s\n", i,
                        mine[i].c_str(), theirs[i].c_str());
            ++differ;
        }
    }
    if (differ)
        return 1;
    std::printf("%zu cases, same outcome and bits (any NaN for a NaN) as %s\n", mine.size(), argv[3]);
    return 0;
}
