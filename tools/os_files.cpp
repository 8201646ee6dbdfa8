// The policy for an output, the same on every system (os_files.h): decide
// on the file a name leads to, compare it with everything the run reads or
// writes, write a temporary of a short name beside it, sync, rename.
#include "os_files.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <csignal>
#include <cstring>
#include <exception>
#include <random>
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
// form, regular files, this user's, unchanged for an hour. Nothing else is
// touched. (A live run whose temporary is that old, waiting on a slow
// input, then fails at the end with the system's reason; no file is lost.)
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

// A folder whose names stand for open files and devices: replacing the
// file behind /proc/self/fd/1 would not write to the stream, and would
// lose the file. (The folder is canonical: no link, "." or ".." in it.)
bool names_streams(const fs::path &canonical_folder)
{
    const std::string f = canonical_folder.generic_u8string();
    for (const std::string top : {"/proc", "/dev"})
        if (f.compare(0, top.size(), top) == 0 && (f.size() == top.size() || f[top.size()] == '/'))
            return true;
    return false;
}

// The file name leads to: every link on the way followed (as far as
// std::filesystem sees them; wine's are left to sys::look), ".", ".." and
// doubled separators resolved; then what the system says it is.
bool find(const std::string &name, sys::Found &found, std::string &refusal)
{
    std::error_code ec;
    fs::path cur = fs::absolute(sys::path_of(name), ec);
    for (int hops = 0; !ec; ++hops) {
        if (hops == 40) {
            ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
            break;
        }
        const fs::path leaf = cur.filename();
        if (leaf.empty() || leaf == "." || leaf == "..") {
            found.file = fs::weakly_canonical(cur, ec);
            break;
        }
        const fs::path folder = fs::weakly_canonical(cur.parent_path(), ec);
        if (ec)
            break;
        if (names_streams(folder)) {
            refusal = std::string(found.linked ? ": is a link to" : ": is") +
                      " a name in /proc or /dev (an open file or a device)" + kNotRegular;
            return false;
        }
        found.file = folder / leaf;
        std::error_code absent; // a name that is not there is no link
        if (!fs::is_symlink(fs::symlink_status(found.file, absent)))
            break;
        const fs::path link = fs::read_symlink(found.file, ec);
        cur = link.is_absolute() ? link : folder / link;
        found.linked = true;
    }
    if (ec) {
        refusal = ": cannot write: " + ec.message();
        return false;
    }
    return sys::look(found, refusal);
}

// The temporary being written, for the handler of a signal that ends the
// run (Ctrl-C, kill): it removes the file, then lets the signal do what it
// would have done. Only one output is open at a time.
fs::path::value_type pending_temp[4096];
volatile std::sig_atomic_t temp_pending = 0;

extern "C" void remove_temp_and_reraise(int sig)
{
    if (temp_pending)
        sys::remove_now(pending_temp);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void watch_temp(const fs::path &temp)
{
    const fs::path::string_type &name = temp.native();
    if (name.size() >= sizeof pending_temp / sizeof pending_temp[0])
        return;
    std::memcpy(pending_temp, name.c_str(), (name.size() + 1) * sizeof pending_temp[0]);
    temp_pending = 1;
    for (int sig : {SIGINT, SIGTERM,
#if defined(SIGHUP)
                    SIGHUP, SIGQUIT, SIGPIPE,
#endif
#if defined(SIGBREAK)
                    SIGBREAK,
#endif
         })
        std::signal(sig, remove_temp_and_reraise);
}

// A new temporary of the form in folder; never a file that is there.
std::FILE *create_temp(const fs::path &folder, const sys::Found &target, fs::path &temp)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    auto seed = static_cast<std::uint32_t>(
        std::chrono::steady_clock::now().time_since_epoch().count() ^
        reinterpret_cast<std::uintptr_t>(&temp));
    try {
        seed ^= std::random_device()();
    } catch (const std::exception &) {
        // no source of entropy here: the clock will do, as names are tried
    }
    std::mt19937 random(seed);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = kTempPrefix;
        for (int i = 0; i < 6; ++i)
            name += letters[random() % 62];
        const fs::path p = folder / (name + kTempSuffix);
        bool taken = false;
        if (std::FILE *file = sys::create_new(p, target, taken)) {
            temp = p;
            watch_temp(p);
            return file;
        }
        if (!taken)
            return nullptr;
    }
    return nullptr;
}

void remove_temp(const fs::path &temp)
{
    sys::remove_now(temp.c_str());
    temp_pending = 0;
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
    if (!find(path, found, refusal)) {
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
                error = path + ": is a file this run has open (a standard stream, or a "
                               "descriptor it was started with); writing it would lose what "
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
    out.file = create_temp(folder, found, out.temp);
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
    temp_pending = 0;
    out.temp.clear();
    return true;
}

void discard(Output &out)
{
    if (out.file)
        std::fclose(out.file);
    out.file = nullptr;
    if (!out.temp.empty())
        remove_temp(out.temp);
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
