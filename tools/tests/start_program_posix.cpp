// The build machine's shell runs the command: every word single-quoted.
#include "start_program.h"

#include <cstdlib>

namespace {

std::string quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

} // namespace

int start_program(const std::string &dir, const std::vector<std::string> &command,
                  const std::string &out, const std::string &err, const std::string &in)
{
    std::string cmd = "cd " + quote(dir) + " &&";
    for (const std::string &word : command)
        cmd += " " + quote(word);
    cmd += " >" + quote(out) + " 2>" + quote(err) + " <" + quote(in.empty() ? "/dev/null" : in);
    return std::system(cmd.c_str());
}
