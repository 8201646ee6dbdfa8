// POSIX: files are told apart by device and inode; the temporary comes
// from mkstemp (O_CREAT | O_EXCL, so it never takes over an existing
// name) and rename(2) puts it in place atomically.
#include "os_files.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <csignal>

#include <sys/stat.h>
#include <unistd.h>

namespace os_files {

namespace {

struct Id {
    dev_t dev;
    ino_t ino;
};

bool same(const struct stat &a, const Id &b) { return a.st_dev == b.dev && a.st_ino == b.ino; }

// The file an input names; "-" is standard input.
bool stat_input(const std::string &input, struct stat &st)
{
    return input == "-" ? fstat(0, &st) == 0 : stat(input.c_str(), &st) == 0;
}

// What a file that is not a regular one is, for a message.
const char *kind_of(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISFIFO(mode))
        return "a pipe";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a regular file";
}

std::string folder_of(const std::string &path)
{
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string &path)
{
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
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

bool under(const std::string &path, const char *folder)
{
    return path.compare(0, std::strlen(folder), folder) == 0;
}

// Whether the name, or a link on the way from it, is in /dev or /proc.
bool leads_to_open_file(std::string path)
{
    for (int hops = 0; hops < 40; ++hops) {
        if (under(path, "/dev/") || under(path, "/proc/"))
            return true;
        char buf[PATH_MAX];
        const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
        if (n <= 0)
            return false;
        const std::string link(buf, std::size_t(n));
        path = link[0] == '/' ? link : folder_of(path) + "/" + link;
    }
    return false;
}

} // namespace

std::string last_error() { return std::strerror(errno); }

bool open_output(const std::string &path, const std::vector<std::string> &inputs, Output &out,
                 std::string &error)
{
    out = Output();
    out.path = path;
    if (path.empty()) {
        error = "the output file name is empty";
        return false;
    }

    // A link is written through: its target is the file that is replaced,
    // and the link stays a link.
    out.target = path;
    struct stat st;
    bool exists = lstat(path.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) {
        error = path + ": cannot write: " + last_error();
        return false;
    }
    if (exists && S_ISLNK(st.st_mode)) {
        // /dev/stdout and the like lead through /proc to a file this
        // process (or its shell) has open: replacing that file would not
        // write to the stream, and would lose the file.
        if (leads_to_open_file(path)) {
            error = path + ": is a link to an open file or a device, not a regular file; the "
                           "output must be a regular file (leave out -o, or give -o -, for "
                           "standard output)";
            return false;
        }
        char resolved[PATH_MAX];
        if (!realpath(path.c_str(), resolved)) {
            error = path + ": a symbolic link that leads to no file (" + last_error() +
                    "); name the file itself";
            return false;
        }
        out.target = resolved;
        exists = stat(out.target.c_str(), &st) == 0;
        if (!exists) {
            error = path + ": cannot write: " + last_error();
            return false;
        }
    }
    if (exists && !S_ISREG(st.st_mode)) {
        error = path + ": is " + std::string(kind_of(st.st_mode)) +
                ", not a regular file; the output must be a regular file (leave out -o, or "
                "give -o -, for standard output)";
        return false;
    }

    if (exists) {
        for (const std::string &input : inputs) {
            struct stat in;
            if (stat_input(input, in) && same(st, Id{in.st_dev, in.st_ino})) {
                error = path + ": is the input " + (input == "-" ? "(standard input)" : input) +
                        "; writing it would destroy the data; give another output file";
                return false;
            }
        }
    }

    // Renaming over a file needs only the folder's permission; a file its
    // owner made read-only is left alone, as writing it in place would be.
    if (exists && access(out.target.c_str(), W_OK) != 0) {
        error = path + ": cannot write: " + last_error();
        return false;
    }

    std::string temp = folder_of(out.target) + "/." + name_of(out.target) + ".XXXXXX";
    const int fd = mkstemp(&temp[0]);
    if (fd < 0) {
        error = path + ": cannot write in " + folder_of(out.target) + ": " + last_error();
        return false;
    }
    out.temp = temp;
    watch_temp(temp);
    // The new file gets the old one's permissions, or those a new file gets.
    mode_t mode;
    if (exists) {
        mode = st.st_mode & 07777;
    } else {
        mode = umask(0);
        umask(mode);
        mode = 0666 & ~mode;
    }
    out.file = fchmod(fd, mode) == 0 ? fdopen(fd, "wb") : nullptr;
    if (!out.file) {
        error = path + ": cannot write: " + last_error();
        close(fd);
        discard(out);
        return false;
    }
    return true;
}

namespace sys {

bool sync(std::FILE *file) { return fsync(fileno(file)) == 0; }

bool move_over(const std::string &temp, const std::string &target)
{
    return std::rename(temp.c_str(), target.c_str()) == 0;
}

void remove_temp(const std::string &temp)
{
    unlink(temp.c_str());
    temp_pending = 0;
}

void forget_temp() { temp_pending = 0; }

} // namespace sys

bool stdout_is_one_of(const std::vector<std::string> &inputs)
{
    struct stat st;
    if (fstat(1, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    for (const std::string &input : inputs) {
        struct stat in;
        if (stat_input(input, in) && same(st, Id{in.st_dev, in.st_ino}))
            return true;
    }
    return false;
}

std::string program_path()
{
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    if (n <= 0 || std::size_t(n) >= sizeof buf)
        return "";
    return std::string(buf, std::size_t(n));
}

} // namespace os_files
