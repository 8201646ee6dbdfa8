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
#include <string>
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

std::string temp_prefix = kTempPrefix;

// A folder whose names stand for open files and devices: replacing the
// file behind /proc/self/fd/1 would not write to the stream, and would
// lose the file. (The folder is canonical: no link, "." or ".." in it.)
bool names_streams(const fs::path &canonical_folder)
{
    const std::string f = sys::host_name(canonical_folder);
    for (const std::string top : {"/proc", "/dev"})
        if (f.compare(0, top.size(), top) == 0 && (f.size() == top.size() || f[top.size()] == '/'))
            return true;
    return false;
}

const char kStreamName[] = " a name in /proc or /dev (an open file or a device)";

// The name as given, made absolute but not normalised: "link/.." is the
// link's target's parent, which only the walk below can tell.
fs::path unresolved(const std::string &name, std::error_code &ec)
{
    const fs::path p = sys::path_of(name);
    if (p.is_absolute())
        return p;
    const fs::path cwd = fs::current_path(ec);
    return ec ? p : cwd / p;
}

// The file name leads to: every link on the way followed (the folders by
// sys::real_folder, which sees the links std::filesystem cannot, wine's;
// the last name here as long as it is a link std::filesystem sees, then
// by sys::look), ".", ".." and doubled separators resolved; then what the
// system says it is.
bool find(const std::string &name, sys::Found &found, std::string &refusal)
{
    std::error_code ec;
    fs::path cur = unresolved(name, ec);
    for (int hops = 0; !ec; ++hops) {
        if (hops == 40) {
            ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
            break;
        }
        const fs::path leaf = cur.filename();
        fs::path folder;
        if (leaf.empty() || leaf == "." || leaf == "..") {
            if (!sys::real_folder(cur, found.file))
                found.file = fs::weakly_canonical(cur, ec);
            break;
        }
        // A folder that is not there: as spelt (making the temporary, or
        // the look past a link, says what is wrong).
        if (!sys::real_folder(cur.parent_path(), folder))
            folder = fs::weakly_canonical(cur.parent_path(), ec);
        if (ec)
            break;
        if (names_streams(folder)) {
            refusal = std::string(found.linked ? ": is a link to" : ": is") + kStreamName +
                      kNotRegular;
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
    if (!sys::look(found, refusal))
        return false;
    // Past a link only the system's look saw (wine's): where it led.
    if (found.linked && names_streams(found.file.parent_path())) {
        refusal = std::string(": is a link to") + kStreamName + kNotRegular;
        return false;
    }
    return true;
}

// The named temporary being written, for the handler of a signal that
// ends the run (Ctrl-C, kill): it removes the file, then lets the signal
// do what it would have done. Only one output is open at a time.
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
}

std::string random_name()
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::mt19937 random = [] {
        auto seed = static_cast<std::uint32_t>(
            std::chrono::steady_clock::now().time_since_epoch().count());
        try {
            seed ^= std::random_device()();
        } catch (const std::exception &) {
            // no source of entropy here: the clock will do, as names are tried
        }
        return std::mt19937(seed);
    }();
    std::string name = temp_prefix;
    for (int i = 0; i < 6; ++i)
        name += letters[random() % 62];
    return name + kTempSuffix;
}

// A new temporary in folder, unnamed where the system can; never a file
// that is there.
std::FILE *create_temp(const fs::path &folder, const sys::Found &target, Output &out)
{
    bool unsupported = false;
    if (std::FILE *file = sys::create_unnamed(folder, target, unsupported)) {
        out.unnamed = true;
        return file;
    }
    if (!unsupported)
        return nullptr;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path p = folder / random_name();
        bool taken = false;
        if (std::FILE *file = sys::create_new(p, target, taken)) {
            out.temp = p;
            watch_temp(p);
            return file;
        }
        if (!taken)
            return nullptr;
    }
    return nullptr;
}

// Names an unnamed temporary, just before it is moved into place.
bool name_temp(Output &out)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path p = out.folder / random_name();
        watch_temp(p);
        bool taken = false;
        if (sys::name_unnamed(out.file, p, taken)) {
            out.temp = p;
            out.unnamed = false;
            return true;
        }
        temp_pending = 0;
        if (!taken)
            return false;
    }
    return false;
}

void remove_temp(const fs::path &temp)
{
    sys::remove_now(temp.c_str());
    temp_pending = 0;
}

} // namespace

void set_temp_prefix(const std::string &prefix) { temp_prefix = prefix; }

void remove_temporary_on_signals()
{
    for (int sig : {SIGINT, SIGTERM,
#if defined(SIGHUP)
                    SIGHUP, SIGQUIT, SIGPIPE,
#endif
#if defined(SIGBREAK)
                    SIGBREAK,
#endif
         })
        // What the user made harmless (nohup, trap '' TERM) stays so.
        if (std::signal(sig, remove_temp_and_reraise) == SIG_IGN)
            std::signal(sig, SIG_IGN);
}

namespace {

// The checks of open_output; found: what the name leads to.
bool check(const std::string &path, const std::vector<std::string> &inputs,
           const std::vector<std::string> &loaded, sys::Found &found, std::string &error)
{
    if (path.empty()) {
        error = "the output file name is empty";
        return false;
    }
    const char last = path.back();
    if (last == '/' || (fs::path::preferred_separator == '\\' && last == '\\')) {
        error = path + ": names a folder" + kNotRegular;
        return false;
    }

    std::string refusal;
    if (!find(path, found, refusal)) {
        error = path + refusal;
        return false;
    }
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
        for (const std::string &file : loaded) {
            sys::Id id;
            if (sys::id_of_input(file, id) && sys::same(found.id, id)) {
                error = path + ": is the running program or a library this run loads (" + file +
                        "); replacing it would break every later run; give another output file";
                return false;
            }
        }
        for (const sys::Id &mapped : sys::mapped_files())
            if (sys::same(found.id, mapped)) {
                error = path + ": is the running program or a library this run loads; "
                               "replacing it would break every later run; give another "
                               "output file";
                return false;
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
    return true;
}

} // namespace

bool check_output(const std::string &path, const std::vector<std::string> &inputs,
                  const std::vector<std::string> &loaded, std::filesystem::path &target,
                  std::string &error)
{
    sys::Found found;
    if (!check(path, inputs, loaded, found, error))
        return false;
    target = found.file;
    return true;
}

bool open_output(const std::string &path, const std::vector<std::string> &inputs,
                 const std::vector<std::string> &loaded, Output &out, std::string &error)
{
    out = Output();
    out.path = path;
    sys::Found found;
    if (!check(path, inputs, loaded, found, error))
        return false;
    out.target = found.file;
    const fs::path folder = out.target.parent_path();
    out.folder = folder;
    out.file = create_temp(folder, found, out);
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
    // A name only now, complete and on the disk, for the moment of the move.
    if (ok && out.unnamed && !name_temp(out)) {
        ok = false;
        why = last_error();
    }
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
