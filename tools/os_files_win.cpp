// Windows: files are told apart by volume serial number and file index;
// the temporary is created with CREATE_NEW (it never takes over an existing
// name) and MoveFileExW with MOVEFILE_REPLACE_EXISTING puts it in place,
// replacing the old file (rename() does not replace on Windows).
//
// A symbolic link is written through, as on POSIX: the output is opened
// as CreateFileW opens it, following links, and the file it turns out to
// be (GetFinalPathNameByHandleW) is the one replaced, so the link stays.
// Under wine that is the only way to see a Unix link at all: wine reports
// no reparse point for one. Names of the real file are kept in UTF-8
// (Output::target and Output::temp), as the ANSI code page may not spell
// them.
#include "os_files.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstring>

namespace os_files {

namespace {

// Names arrive in the ANSI code page, as the C run-time gives argv; the
// names of real files found on the way are kept in UTF-8.
std::wstring wide(const std::string &s, UINT code_page = CP_ACP)
{
    const int n = MultiByteToWideChar(code_page, 0, s.c_str(), -1, nullptr, 0);
    if (n <= 0)
        return std::wstring();
    std::wstring w(std::size_t(n), L'\0');
    MultiByteToWideChar(code_page, 0, s.c_str(), -1, &w[0], n);
    w.resize(std::size_t(n - 1));
    return w;
}

std::string narrow(const std::wstring &w, UINT code_page)
{
    const int n = WideCharToMultiByte(code_page, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return std::string();
    std::string s(std::size_t(n), '\0');
    WideCharToMultiByte(code_page, 0, w.c_str(), -1, &s[0], n, nullptr, nullptr);
    s.resize(std::size_t(n - 1));
    return s;
}

// The file an open handle is, as a full name ("\\?\C:\dir\file"): past
// every link on the way. Empty if the system will not say.
std::wstring final_path(HANDLE h)
{
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetFinalPathNameByHandleW(h, &buf[0], DWORD(buf.size()), VOLUME_NAME_DOS);
        if (n == 0)
            return std::wstring();
        if (n < buf.size()) {
            buf.resize(n);
            return buf;
        }
        buf.resize(n);
    }
}

// Whether nothing at all has the name. Under wine a Unix link that leads
// nowhere is invisible to every call that looks (attributes, directory
// listing, open), yet a move onto the name replaces it. Creating the name
// anew fails if anything holds it; the file so made goes again at once.
bool name_is_free(const std::wstring &name)
{
    const HANDLE h = CreateFileW(name.c_str(), DELETE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return true;
    }
    const DWORD e = GetLastError();
    return e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS;
}

std::string words_of(DWORD code)
{
    char *text = nullptr;
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<char *>(&text), 0, nullptr);
    std::string s = n && text ? std::string(text, n) : "error " + std::to_string(code);
    if (text)
        LocalFree(text);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '.' || s.back() == ' '))
        s.pop_back();
    return s;
}

struct Id {
    DWORD volume, high, low;
};

bool id_of(HANDLE h, Id &id)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info))
        return false;
    id = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
    return true;
}

bool id_of(const std::string &path, Id &id)
{
    if (path == "-")
        return id_of(GetStdHandle(STD_INPUT_HANDLE), id);
    const HANDLE h = CreateFileW(wide(path).c_str(), 0,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    const bool ok = id_of(h, id);
    CloseHandle(h);
    return ok;
}

bool same(const Id &a, const Id &b)
{
    return a.volume == b.volume && a.high == b.high && a.low == b.low;
}

std::string folder_of(const std::string &path)
{
    const std::size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos)
        return path.size() >= 2 && path[1] == ':' ? path.substr(0, 2) + "." : ".";
    return path.substr(0, slash + 1);
}

std::string name_of(const std::string &path)
{
    const std::size_t slash = path.find_last_of("/\\:");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

std::string last_error() { return words_of(GetLastError()); }

bool open_output(const std::string &path, const std::vector<std::string> &inputs, Output &out,
                 std::string &error)
{
    out = Output();
    out.path = path;
    if (path.empty()) {
        error = "the output file name is empty";
        return false;
    }

    const std::wstring wpath = wide(path);
    out.target = narrow(wpath, CP_UTF8);
    const char *const dangling = ": a symbolic link that leads to no file; name the file itself";
    // A file that appears or goes while it is looked at is looked at again.
    for (int attempt = 0;; ++attempt) {
        // The link's own attributes on Windows; the target's under wine.
        const DWORD attributes = GetFileAttributesW(wpath.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            error = path + ": is a folder, not a regular file; the output must be a regular file";
            return false;
        }
        const HANDLE h = CreateFileW(wpath.c_str(), 0,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD e = GetLastError();
            if (e != ERROR_FILE_NOT_FOUND)
                break; // no such folder and the like: making the temporary says why
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
                error = path + dangling;
                return false;
            }
            if (name_is_free(wpath))
                break;
            if (attempt == 2) {
                error = path + dangling;
                return false;
            }
            continue;
        }
        // Devices (NUL, CON, COM1, ...) open as character files, not disk files.
        const DWORD type = GetFileType(h);
        Id id{};
        const bool have_id = id_of(h, id);
        const std::wstring real = type == FILE_TYPE_DISK ? final_path(h) : std::wstring();
        CloseHandle(h);
        if (type != FILE_TYPE_DISK) {
            error = path + ": is a device, not a regular file; the output must be a regular file "
                           "(leave out -o, or give -o -, for standard output)";
            return false;
        }
        for (const std::string &input : inputs) {
            Id in{};
            if (have_id && id_of(input, in) && same(id, in)) {
                error = path + ": is the input " + (input == "-" ? "(standard input)" : input) +
                        "; writing it would destroy the data; give another output file";
                return false;
            }
        }
        if (!real.empty()) {
            out.target = narrow(real, CP_UTF8);
        } else if (attributes == INVALID_FILE_ATTRIBUTES ||
                   (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            // Perhaps a link, whose file the system will not name:
            // replacing the name would replace the link.
            error = path + ": is a symbolic link or junction; name the file it leads to";
            return false;
        }
        break;
    }

    // A fresh name beside the destination; CREATE_NEW fails rather than
    // open a file that is there already, so try again with the next one.
    const std::string stem = folder_of(out.target) + "~" + name_of(out.target) + ".";
    HANDLE t = INVALID_HANDLE_VALUE;
    DWORD failure = 0;
    for (unsigned n = 0; n < 1000 && t == INVALID_HANDLE_VALUE; ++n) {
        const std::string name = stem + std::to_string(GetCurrentProcessId()) + "-" +
                                 std::to_string(GetTickCount() + n) + ".tmp";
        t = CreateFileW(wide(name, CP_UTF8).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
        failure = GetLastError();
        if (t != INVALID_HANDLE_VALUE)
            out.temp = name;
        else if (failure != ERROR_FILE_EXISTS && failure != ERROR_ALREADY_EXISTS)
            break;
    }
    if (t == INVALID_HANDLE_VALUE) {
        const std::string folder = out.target == narrow(wpath, CP_UTF8)
                                       ? folder_of(path)
                                       : narrow(wide(folder_of(out.target), CP_UTF8), CP_ACP);
        error = path + ": cannot write in " + folder + ": " + words_of(failure);
        return false;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(t), _O_WRONLY | _O_BINARY);
    out.file = fd >= 0 ? _fdopen(fd, "wb") : nullptr;
    if (!out.file) {
        error = path + ": cannot write: " + std::strerror(errno);
        if (fd >= 0)
            _close(fd);
        else
            CloseHandle(t);
        discard(out);
        return false;
    }
    return true;
}

namespace sys {

bool sync(std::FILE *file) { return _commit(_fileno(file)) == 0; }

// Replaces target with temp. While another program has the target open,
// or is itself moving a file onto it, the move is refused for a moment
// (access denied, sharing violation): it is tried again for about a second.
bool move_over(const std::string &temp, const std::string &target)
{
    const std::wstring from = wide(temp, CP_UTF8), to = wide(target, CP_UTF8);
    for (int attempt = 0;; ++attempt) {
        if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return true;
        const DWORD e = GetLastError();
        if (attempt == 50 || (e != ERROR_ACCESS_DENIED && e != ERROR_SHARING_VIOLATION))
            return false;
        Sleep(20);
    }
}

void remove_temp(const std::string &temp) { DeleteFileW(wide(temp, CP_UTF8).c_str()); }

// Nothing watches for the temporary on Windows.
void forget_temp() {}

} // namespace sys

bool stdout_is_one_of(const std::vector<std::string> &inputs)
{
    const HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
    Id id{};
    if (h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK || !id_of(h, id))
        return false;
    for (const std::string &input : inputs) {
        Id in{};
        if (input != "-" && id_of(input, in) && same(id, in))
            return true;
    }
    return false;
}

std::string program_path()
{
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, &buf[0], DWORD(buf.size()));
        if (n == 0)
            return "";
        if (n < buf.size()) {
            buf.resize(n);
            break;
        }
        buf.resize(buf.size() * 2);
    }
    const int len = WideCharToMultiByte(CP_ACP, 0, buf.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (len <= 0)
        return "";
    std::string s(std::size_t(len), '\0');
    WideCharToMultiByte(CP_ACP, 0, buf.c_str(), -1, &s[0], len, nullptr, nullptr);
    s.resize(std::size_t(len - 1));
    return s;
}

} // namespace os_files
