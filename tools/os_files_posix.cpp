// POSIX: files are told apart by device and inode; the temporary is made
// with O_TMPFILE where the system has it (no name until linkat gives it
// one), else with O_CREAT | O_EXCL, so it never takes over an existing
// name; rename(2) puts it in place atomically. What the process has open
// and mapped is read from /proc/self.
#include "os_files.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/resource.h>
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

} // namespace

std::string last_error() { return std::strerror(errno); }

void prepare()
{
    for (int fd = 0; fd < 3; ++fd)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            const int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (null >= 0 && null != fd) { // a lower one was closed too, and took it
                dup2(null, fd);
                close(null);
            }
        }
    std::signal(SIGXFSZ, SIG_IGN);
}

namespace sys {

bool same(const Id &a, const Id &b) { return a.volume == b.volume && a.index == b.index; }

fs::path path_of(const std::string &name) { return name; }

bool look(Found &found, std::string &refusal)
{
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
    auto add = [&ids](int fd) {
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
            ids.push_back(id_of(st));
    };
    // Every descriptor, however high; where /proc is missing, every one up
    // to the limit on their number.
    std::error_code ec;
    fs::directory_iterator it("/proc/self/fd", ec), end;
    if (!ec) {
        for (; !ec && it != end; it.increment(ec)) {
            char *rest = nullptr;
            const std::string name = it->path().filename().string();
            const long fd = std::strtol(name.c_str(), &rest, 10);
            if (rest && !*rest && fd >= 0 && fd <= INT_MAX)
                add(int(fd));
        }
        if (!ec)
            return ids;
        ids.clear();
    }
    struct rlimit lim;
    const rlim_t top = getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                           ? lim.rlim_cur
                           : rlim_t(1) << 20;
    for (rlim_t fd = 0; fd < top && fd <= rlim_t(INT_MAX); ++fd)
        add(int(fd));
    return ids;
}

std::vector<Id> mapped_files()
{
    std::vector<Id> ids;
    struct stat st;
    if (stat("/proc/self/exe", &st) == 0)
        ids.push_back(id_of(st));
    // Lines of "address perms offset dev inode path"; the path (from the
    // first '/') is looked at, as a file system may report another device
    // here than stat does.
    std::ifstream maps("/proc/self/maps");
    std::string line, last;
    while (std::getline(maps, line)) {
        const std::size_t slash = line.find('/');
        if (slash == std::string::npos)
            continue;
        const std::string name = line.substr(slash);
        if (name == last)
            continue;
        last = name;
        if (stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            ids.push_back(id_of(st));
    }
    return ids;
}

std::string host_name(const fs::path &p) { return p.string(); }

bool real_folder(const fs::path &folder, fs::path &real)
{
    std::error_code ec;
    real = fs::canonical(folder, ec);
    return !ec;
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

namespace {

// The permissions of the file a temporary replaces; those a new file gets
// come from the umask, as open() applies it.
bool replaced_mode(const Found &target, mode_t &mode)
{
    struct stat st;
    if (target.kind != Kind::regular || stat(target.file.c_str(), &st) != 0)
        return false;
    mode = st.st_mode & 07777;
    return true;
}

std::FILE *as_file(int fd, const Found &target, const char *name)
{
    mode_t mode;
    std::FILE *file = fd >= 0 && (!replaced_mode(target, mode) || fchmod(fd, mode) == 0)
                          ? fdopen(fd, "wb")
                          : nullptr;
    if (fd >= 0 && !file) {
        const int e = errno;
        close(fd);
        if (name)
            unlink(name);
        errno = e;
    }
    return file;
}

} // namespace

std::FILE *create_unnamed(const fs::path &folder, const Found &target, bool &unsupported)
{
#if defined(O_TMPFILE)
    const int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    // Kernels and file systems without such files say so in these ways.
    unsupported = fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL ||
                             errno == ENOENT);
    if (fd >= 0 && access("/proc/self/fd", X_OK) != 0) { // no way to name it then
        close(fd);
        unsupported = true;
        return nullptr;
    }
    return as_file(fd, target, nullptr);
#else
    (void)folder;
    (void)target;
    unsupported = true;
    return nullptr;
#endif
}

bool name_unnamed(std::FILE *file, const fs::path &p, bool &taken)
{
    const std::string self = "/proc/self/fd/" + std::to_string(fileno(file));
    const bool ok = linkat(AT_FDCWD, self.c_str(), AT_FDCWD, p.c_str(), AT_SYMLINK_FOLLOW) == 0;
    taken = !ok && errno == EEXIST;
    return ok;
}

std::FILE *create_new(const fs::path &p, const Found &target, bool &taken)
{
    const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    taken = fd < 0 && errno == EEXIST;
    return as_file(fd, target, p.c_str());
}

bool sync(std::FILE *file) { return fsync(fileno(file)) == 0; }

bool move_over(const fs::path &temp, const fs::path &target)
{
    return std::rename(temp.c_str(), target.c_str()) == 0;
}

void remove_now(const char *name) { unlink(name); }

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
