// POSIX: files are told apart by device and inode; a new file is made with
// O_CREAT | O_EXCL, so it never takes over an existing name, and rename(2)
// puts it in place atomically.
#include "os_files.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

#include <fcntl.h>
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

void prepare() { std::signal(SIGXFSZ, SIG_IGN); }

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

std::FILE *create_new(const fs::path &p, const Found &target, bool &taken)
{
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
    const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    taken = fd < 0 && errno == EEXIST;
    std::FILE *file = fd >= 0 && fchmod(fd, mode) == 0 ? fdopen(fd, "wb") : nullptr;
    if (fd >= 0 && !file) {
        const int e = errno;
        close(fd);
        unlink(p.c_str());
        errno = e;
    }
    return file;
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
