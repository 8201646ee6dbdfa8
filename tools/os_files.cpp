// The policy for an output, the same on every system (os_files.h): decide
// on the file a name leads to, compare it with everything the run reads or
// writes, write a temporary of a short name beside it, sync, rename.
#include "os_files.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

namespace fs = std::filesystem;

namespace os_files {

namespace {

const char kNotRegular[] = ", not a regular file; the output must be a regular file (leave out "
                           "-o, or give -o -, for standard output)";

const char *kind_words(sys::Kind k)
{
    switch (k) {
    case sys::Kind::folder: return "a folder";
    case sys::Kind::device: return "a device";
    case sys::Kind::pipe: return "a pipe";
    case sys::Kind::socket: return "a socket";
    default: return "not a regular file";
    }
}

// A temporary this program made: the prefix, 6 letters or digits, the suffix.
// (The name in the system's own characters: wide ones on Windows.)
bool temp_form(const fs::path::string_type &name)
{
    const std::size_t p = sizeof kTempPrefix - 1, s = sizeof kTempSuffix - 1;
    if (name.size() != p + 6 + s)
        return false;
    for (std::size_t i = 0; i < p; ++i)
        if (name[i] != fs::path::value_type(kTempPrefix[i]))
            return false;
    for (std::size_t i = 0; i < s; ++i)
        if (name[p + 6 + i] != fs::path::value_type(kTempSuffix[i]))
            return false;
    for (std::size_t i = p; i < p + 6; ++i) {
        const auto c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

// Temporaries of this program in folder that a killed run left: of the
// form, regular files, this user's, unchanged for an hour (a run writes
// its temporary within moments of making it). Nothing else is touched.
void remove_stale_temps(const fs::path &folder)
{
    std::error_code ec;
    const auto now = fs::file_time_type::clock::now();
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path p = it->path();
        std::error_code e;
        if (!temp_form(p.filename().native()) || !fs::is_regular_file(fs::symlink_status(p, e)))
            continue;
        const auto when = fs::last_write_time(p, e);
        if (!e && now - when > std::chrono::hours(1) && sys::is_mine(p))
            fs::remove(p, e);
    }
}

} // namespace

bool open_output(const std::string &path, const std::vector<std::string> &inputs, Output &out,
                 std::string &error)
{
    out = Output();
    out.path = path;
    if (path.empty()) {
        error = "the output file name is empty";
        return false;
    }
    const char last = path.back();
    if (last == '/' || (fs::path::preferred_separator == '\\' && last == '\\')) {
        error = path + ": names a folder" + kNotRegular;
        return false;
    }

    sys::Found found;
    std::string refusal;
    if (!sys::find(path, found, refusal)) {
        error = path + refusal;
        return false;
    }
    out.target = found.file;
    if (found.kind != sys::Kind::absent && found.kind != sys::Kind::regular) {
        error = path + ": is " + kind_words(found.kind) + kNotRegular;
        return false;
    }

    if (found.kind == sys::Kind::regular) {
        for (const std::string &input : inputs) {
            sys::Id in;
            if (sys::id_of_input(input, in) && sys::same(found.id, in)) {
                error = path + ": is the input " + (input == "-" ? "(standard input)" : input) +
                        "; writing it would destroy the data; give another output file";
                return false;
            }
        }
        for (const sys::Id &open : sys::open_streams())
            if (sys::same(found.id, open)) {
                error = path + ": is a file this run has open (standard output or error, or "
                               "a descriptor it was started with); writing it would lose what "
                               "goes there; give another output file";
                return false;
            }
        // Renaming over a file needs only the folder's permission; a file
        // its owner made read-only is left alone, as writing in place would.
        if (!sys::may_replace(found)) {
            error = path + ": cannot write: " + last_error();
            return false;
        }
    }

    const fs::path folder = out.target.parent_path();
    remove_stale_temps(folder);
    out.file = sys::create_temp(folder, found, out.temp);
    if (!out.file) {
        const std::string why = last_error();
        // The folder as the user spelt it, unless a link led elsewhere.
        const std::string given = fs::path(path).parent_path().string();
        error = path + ": cannot write in " +
                (found.linked ? sys::display(folder) : given.empty() ? "." : given) + ": " + why;
        out.temp.clear();
        return false;
    }
    return true;
}

bool commit(Output &out, std::string &error)
{
    bool ok = std::fflush(out.file) == 0 && !std::ferror(out.file) && sys::sync(out.file);
    std::string why = ok ? "" : std::strerror(errno);
    if (std::fclose(out.file) != 0 && ok) {
        ok = false;
        why = std::strerror(errno);
    }
    out.file = nullptr;
    if (ok && !sys::move_over(out.temp, out.target)) {
        ok = false;
        why = last_error();
    }
    if (!ok) {
        error = out.path + ": cannot write: " + why;
        discard(out);
        return false;
    }
    sys::forget_temp();
    out.temp.clear();
    return true;
}

void discard(Output &out)
{
    if (out.file)
        std::fclose(out.file);
    out.file = nullptr;
    if (!out.temp.empty())
        sys::remove_temp(out.temp);
    out.temp.clear();
}

bool stdout_is_one_of(const std::vector<std::string> &inputs)
{
    sys::Id out;
    if (!sys::id_of_stdout(out))
        return false;
    for (const std::string &input : inputs) {
        sys::Id in;
        if (sys::id_of_input(input, in) && sys::same(out, in))
            return true;
    }
    return false;
}

} // namespace os_files
