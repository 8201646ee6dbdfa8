// The build machine's shell runs the command: every word single-quoted.
#include "start_program.h"

#include <climits>
#include <cstdlib>

#include <unistd.h>

namespace {

// A single quote cannot appear inside single quotes, so each one closes the string, adds an
// escaped quote and reopens it: it's becomes 'it'\''s'.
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
    // The redirections belong to the command after cd, so relative out, err and in paths resolve
    // inside dir.
    cmd += " >" + quote(out) + " 2>" + quote(err) + " <" + quote(in.empty() ? "/dev/null" : in);
    // This is a wait status, not the exit code, so test it only against zero.
    return std::system(cmd.c_str());
}

bool make_symlink(const std::string &dir, const std::string &target, const std::string &name)
{
    // A relative target is resolved from dir, where the link sits.
    return symlink(target.c_str(), (dir + "/" + name).c_str()) == 0;
}

bool remove_link(const std::string &dir, const std::string &name)
{
    return unlink((dir + "/" + name).c_str()) == 0;
}

std::string final_name(const std::string &path)
{
    char buf[PATH_MAX];
    if (!realpath(path.c_str(), buf))
        return "";
    const std::string real = buf;
    // /a/b.txt gives b.txt.
    return real.substr(real.find_last_of('/') + 1);
}
