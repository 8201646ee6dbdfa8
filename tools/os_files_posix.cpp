// POSIX: files are told apart by device and inode; names are resolved with
// std::filesystem; the temporary comes from mkstemps (O_CREAT | O_EXCL, so
// it never takes over an existing name) and rename(2) puts it in place.
#include "os_files.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace os_files {

namespace {

sys::Id id_of(const struct stat &st)
{
    sys::Id id;
    id.volume = static_cast<unsigned long long>(st.st_dev);
    id.index = static_cast<unsigned long long>(st.st_ino);
    return id;
}

sys::Kind kind_of(mode_t mode)
{
    return S_ISREG(mode)                    ? sys::Kind::regular
           : S_ISDIR(mode)                  ? sys::Kind::folder
           : S_ISCHR(mode) || S_ISBLK(mode) ? sys::Kind::device
           : S_ISFIFO(mode)                 ? sys::Kind::pipe
           : S_ISSOCK(mode)                 ? sys::Kind::socket
                                            : sys::Kind::other;
}

// A folder whose names stand for open files and devices: replacing the
// file behind /proc/self/fd/1 would not write to the stream, and would
// lose the file.
bool names_streams(const fs::path &canonical_folder)
{
    for (const char *top : {"/proc", "/dev"}) {
        const std::string f = canonical_folder.string();
        const std::size_t n = std::strlen(top);
        if (f.compare(0, n, top) == 0 && (f.size() == n || f[n] == '/'))
            return true;
    }
    return false;
}

// The temporary being written, for the handler of a signal that ends the
// run (Ctrl-C, kill): it removes the file, then lets the signal do what it
// would have done. Only one output is open at a time.
char pending_temp[PATH_MAX];
volatile std::sig_atomic_t temp_pending = 0;

extern "C" void remove_temp_and_reraise(int sig)
{
    if (temp_pending)
        unlink(pending_temp);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void watch_temp(const std::string &temp)
{
    if (temp.size() >= sizeof pending_temp)
        return;
    std::memcpy(pending_temp, temp.c_str(), temp.size() + 1);
    temp_pending = 1;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
        std::signal(sig, remove_temp_and_reraise);
}

} // namespace

std::string last_error() { return std::strerror(errno); }

void prepare() { std::signal(SIGXFSZ, SIG_IGN); }

namespace sys {

bool same(const Id &a, const Id &b) { return a.volume == b.volume && a.index == b.index; }

bool find(const std::string &name, Found &found, std::string &refusal)
{
    std::error_code ec;
    fs::path cur = fs::absolute(name, ec);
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
                      " a name in /proc or /dev (an open file or a device), not a regular file; "
                      "the output must be a regular file (leave out -o, or give -o -, for "
                      "standard output)";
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
    struct stat st;
    if (stat(found.file.c_str(), &st) != 0) {
        if (errno == ENOENT && !found.linked)
            return true;
        refusal = found.linked ? ": a symbolic link that leads to no file (" + last_error() +
                                     "); name the file itself"
                               : ": cannot write: " + last_error();
        return false;
    }
    found.kind = kind_of(st.st_mode);
    found.id = id_of(st);
    return true;
}

bool id_of_input(const std::string &input, Id &id)
{
    struct stat st;
    if ((input == "-" ? fstat(0, &st) : stat(input.c_str(), &st)) != 0)
        return false;
    id = id_of(st);
    return true;
}

std::vector<Id> open_streams()
{
    std::vector<Id> ids;
    for (int fd = 0; fd < 1024; ++fd) {
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
            ids.push_back(id_of(st));
    }
    return ids;
}

bool id_of_stdout(Id &id)
{
    struct stat st;
    if (fstat(1, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    id = id_of(st);
    return true;
}

// A file nobody may write is read-only by its owner's choice, even for
// root, whom access() lets through.
bool may_replace(const Found &target)
{
    struct stat st;
    if (stat(target.file.c_str(), &st) == 0 && (st.st_mode & 0222) == 0) {
        errno = EACCES;
        return false;
    }
    return access(target.file.c_str(), W_OK) == 0;
}

bool is_mine(const fs::path &file)
{
    struct stat st;
    return lstat(file.c_str(), &st) == 0 && st.st_uid == geteuid();
}

std::FILE *create_temp(const fs::path &folder, const Found &target, fs::path &temp)
{
    std::string name = (folder / (std::string(kTempPrefix) + "XXXXXX" + kTempSuffix)).string();
    const int fd = mkstemps(&name[0], int(sizeof kTempSuffix - 1));
    if (fd < 0)
        return nullptr;
    temp = name;
    watch_temp(name);
    // The new file gets the old one's permissions, or those a new file gets.
    struct stat st;
    mode_t mode;
    if (target.kind == Kind::regular && stat(target.file.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
    } else {
        mode = umask(0);
        umask(mode);
        mode = 0666 & ~mode;
    }
    std::FILE *file = fchmod(fd, mode) == 0 ? fdopen(fd, "wb") : nullptr;
    if (!file) {
        const int e = errno;
        close(fd);
        remove_temp(temp);
        temp.clear();
        errno = e;
    }
    return file;
}

bool sync(std::FILE *file) { return fsync(fileno(file)) == 0; }

bool move_over(const fs::path &temp, const fs::path &target)
{
    return std::rename(temp.c_str(), target.c_str()) == 0;
}

void remove_temp(const fs::path &temp)
{
    unlink(temp.c_str());
    temp_pending = 0;
}

void forget_temp() { temp_pending = 0; }

std::string display(const fs::path &p) { return p.string(); }

} // namespace sys

std::string program_path()
{
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    if (n <= 0 || std::size_t(n) >= sizeof buf)
        return "";
    return std::string(buf, std::size_t(n));
}

} // namespace os_files
