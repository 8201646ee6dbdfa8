// Windows: files are told apart by volume serial number and file index
// (FILE_ID_INFO); the temporary is created with CREATE_NEW (it never takes
// over an existing name) and MoveFileExW with MOVEFILE_REPLACE_EXISTING
// puts it in place (rename() does not replace on Windows).
//
// A name is resolved by opening it, as CreateFileW follows links, and
// asking the handle which file it is (GetFinalPathNameByHandleW): under
// wine that is the only way to see a Unix link at all, as neither wine nor
// std::filesystem reports one. Names arrive in the ANSI code page, as the
// C run-time gives argv; the real files' names are kept wide.
#include "os_files.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace fs = std::filesystem;

namespace os_files {

namespace {

std::wstring wide(const std::string &s)
{
    const int n = MultiByteToWideChar(CP_ACP, 0, s.c_str(), -1, nullptr, 0);
    if (n <= 0)
        return std::wstring();
    std::wstring w(std::size_t(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, s.c_str(), -1, &w[0], n);
    w.resize(std::size_t(n - 1));
    return w;
}

std::string narrow(const std::wstring &w)
{
    const int n = WideCharToMultiByte(CP_ACP, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return std::string();
    std::string s(std::size_t(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, w.c_str(), -1, &s[0], n, nullptr, nullptr);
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

// A disk file's identity. A standard stream that wine made from a Unix
// descriptor reports its index (the inode) and no volume.
bool id_of(HANDLE h, sys::Id &id)
{
    if (h == INVALID_HANDLE_VALUE || h == nullptr || GetFileType(h) != FILE_TYPE_DISK)
        return false;
    FILE_ID_INFO fi;
    FILE_STANDARD_INFO si;
    FILE_BASIC_INFO bi;
    if (GetFileInformationByHandleEx(h, FileIdInfo, &fi, sizeof fi)) {
        std::memcpy(&id.index, fi.FileId.Identifier, 8);
        std::memcpy(&id.index_high, fi.FileId.Identifier + 8, 8);
        id.volume = fi.VolumeSerialNumber;
    } else {
        BY_HANDLE_FILE_INFORMATION info;
        if (!GetFileInformationByHandle(h, &info))
            return false;
        id.index = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
        id.volume = info.dwVolumeSerialNumber;
    }
    id.volume_known = id.volume != 0;
    if (GetFileInformationByHandleEx(h, FileStandardInfo, &si, sizeof si))
        id.size = static_cast<unsigned long long>(si.EndOfFile.QuadPart);
    if (GetFileInformationByHandleEx(h, FileBasicInfo, &bi, sizeof bi))
        id.mtime = bi.LastWriteTime.QuadPart;
    return true;
}

// Wine's names for a file: Unix from Windows, Windows from Unix (the
// result on the process heap). These and the module list are looked up in
// kernel32 by name: null where the system has no such call (off wine).
using UnixName = char *(__cdecl *)(const wchar_t *);
using DosName = wchar_t *(__cdecl *)(const char *);
template <class F> F kernel32_call(const char *name)
{
    const HMODULE k = GetModuleHandleW(L"kernel32.dll");
    return k ? reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(k, name))) : nullptr;
}

HANDLE open_to_look(const std::wstring &name)
{
    return CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

std::wstring lower(std::wstring s)
{
    for (wchar_t &c : s)
        c = wchar_t(towlower(c));
    return s;
}

} // namespace

std::string last_error() { return words_of(GetLastError()); }

void prepare() {}

namespace sys {

bool same(const Id &a, const Id &b)
{
    if (a.index != b.index || a.index_high != b.index_high)
        return false;
    if (a.volume_known && b.volume_known)
        return a.volume == b.volume;
    return a.size == b.size && a.mtime == b.mtime;
}

// "\\?\C:\dir\file" is C:\dir\file with normalisation switched off; the
// name is resolved here anyway, part by part.
fs::path path_of(const std::string &name)
{
    const std::wstring w = wide(name);
    if (w.size() >= 7 && w.compare(0, 4, L"\\\\?\\") == 0 && w[5] == L':' && w[6] == L'\\')
        return w.substr(4);
    return w;
}

bool look(Found &found, std::string &refusal)
{
    const std::wstring name = found.file.wstring();
    const char *const dangling = ": a symbolic link that leads to no file; name the file itself";
    // A file that appears or goes while it is looked at is looked at again.
    for (int attempt = 0;; ++attempt) {
        // The link's own attributes on Windows; the target's under wine.
        const DWORD attributes = GetFileAttributesW(name.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            found.kind = Kind::folder;
            return true;
        }
        const HANDLE h = open_to_look(name);
        if (h == INVALID_HANDLE_VALUE) {
            if (GetLastError() != ERROR_FILE_NOT_FOUND)
                return true; // no such folder and the like: making the temporary says why
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
                refusal = dangling;
                return false;
            }
            if (name_is_free(name))
                return true;
            if (attempt == 2) {
                refusal = dangling;
                return false;
            }
            continue;
        }
        // Devices (NUL, CON, COM1, ...) open as character files, not disk files.
        const bool disk = GetFileType(h) == FILE_TYPE_DISK;
        const bool have_id = disk && id_of(h, found.id);
        const std::wstring real = disk ? final_path(h) : std::wstring();
        CloseHandle(h);
        if (!disk) {
            found.kind = Kind::device;
            return true;
        }
        if (real.empty() || !have_id) {
            if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
                // Perhaps a link, whose file the system will not name:
                // replacing the name would replace the link.
                refusal = ": is a symbolic link or junction; name the file it leads to";
                return false;
            }
        } else {
            // Past a link wine hides, or one on Windows.
            const std::wstring plain = real.compare(0, 4, L"\\\\?\\") == 0 ? real.substr(4) : real;
            found.linked = found.linked || lower(plain) != lower(name);
            found.file = real;
        }
        found.kind = Kind::regular;
        return true;
    }
}

bool id_of_input(const std::string &input, Id &id)
{
    if (input == "-")
        return id_of(GetStdHandle(STD_INPUT_HANDLE), id);
    const HANDLE h = open_to_look(wide(input));
    if (h == INVALID_HANDLE_VALUE)
        return false;
    const bool ok = id_of(h, id);
    CloseHandle(h);
    return ok;
}

std::vector<Id> open_streams()
{
    std::vector<Id> ids;
    for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        Id id;
        if (id_of(GetStdHandle(which), id))
            ids.push_back(id);
    }
    // Under wine, the files open in wine's server (the shell's descriptors
    // when the session began with this run), each opened by its name in
    // /proc/self/fd.
    static const DosName dos_name = kernel32_call<DosName>("wine_get_dos_file_name");
    wchar_t *fds = dos_name ? dos_name("/proc/self/fd") : nullptr;
    if (!fds)
        return ids;
    const std::wstring folder = fds;
    HeapFree(GetProcessHeap(), 0, fds);
    WIN32_FIND_DATAW entry;
    const HANDLE list = FindFirstFileW((folder + L"\\*").c_str(), &entry);
    if (list == INVALID_HANDLE_VALUE)
        return ids;
    do {
        const std::wstring n = entry.cFileName;
        if (n.empty() || n.find_first_not_of(L"0123456789") != std::wstring::npos)
            continue;
        const HANDLE h = open_to_look(folder + L"\\" + n);
        Id id;
        // Opened through /proc, a file tells another volume than by its own
        // name: its index, size and time say which it is.
        if (h != INVALID_HANDLE_VALUE && id_of(h, id)) {
            id.volume_known = false;
            ids.push_back(id);
        }
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    } while (FindNextFileW(list, &entry));
    FindClose(list);
    return ids;
}

std::vector<Id> mapped_files()
{
    std::vector<Id> ids;
    using Enum = BOOL(WINAPI *)(HANDLE, HMODULE *, DWORD, DWORD *);
    static const Enum enum_modules = kernel32_call<Enum>("K32EnumProcessModules");
    std::vector<HMODULE> modules(1024);
    DWORD bytes = 0;
    if (!enum_modules ||
        !enum_modules(GetCurrentProcess(), modules.data(), DWORD(modules.size() * sizeof(HMODULE)),
                      &bytes))
        modules.assign(1, nullptr); // the program's own file at least
    else
        modules.resize(std::min<std::size_t>(modules.size(), bytes / sizeof(HMODULE)));
    for (HMODULE m : modules) {
        std::wstring name(MAX_PATH, L'\0');
        const DWORD n = GetModuleFileNameW(m, &name[0], DWORD(name.size()));
        if (n == 0 || n >= name.size())
            continue;
        name.resize(n);
        const HANDLE h = open_to_look(name);
        Id id;
        if (h != INVALID_HANDLE_VALUE && id_of(h, id))
            ids.push_back(id);
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
    return ids;
}

std::string host_name(const fs::path &p)
{
    static const UnixName unix_name = kernel32_call<UnixName>("wine_get_unix_file_name");
    if (char *u = unix_name ? unix_name(p.c_str()) : nullptr) {
        std::string s = u;
        HeapFree(GetProcessHeap(), 0, u);
        return s;
    }
    return p.generic_string();
}

namespace {

// The folder as the system has it, past every link (under wine the only
// way to see Unix links): open it and ask the handle.
bool final_folder(const fs::path &folder, fs::path &real)
{
    const DWORD a = GetFileAttributesW(folder.c_str());
    if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY))
        return false;
    const HANDLE h = open_to_look(folder.wstring());
    if (h == INVALID_HANDLE_VALUE)
        return false;
    const std::wstring f = final_path(h);
    CloseHandle(h);
    if (f.empty()) {
        real = folder;
        return true;
    }
    real = f.compare(0, 4, L"\\\\?\\") == 0 ? f.substr(4) : f;
    return true;
}

} // namespace

bool real_folder(const fs::path &folder, fs::path &real)
{
    // Component by component, as Windows would otherwise drop "x\.." by
    // its spelling: ".." goes up from where the folder so far really is.
    fs::path cur = folder.root_path();
    for (const fs::path &part : folder.relative_path()) {
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (!final_folder(cur, cur))
                return false;
            if (cur.has_relative_path())
                cur = cur.parent_path();
        } else {
            cur /= part;
        }
    }
    return final_folder(cur, real);
}

bool id_of_stdout(Id &id) { return id_of(GetStdHandle(STD_OUTPUT_HANDLE), id); }

bool may_replace(const Found &target)
{
    const DWORD a = GetFileAttributesW(target.file.c_str());
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    return true;
}

std::FILE *create_unnamed(const fs::path &, const Found &, bool &unsupported)
{
    unsupported = true;
    return nullptr;
}

bool name_unnamed(std::FILE *, const fs::path &, bool &taken)
{
    taken = false;
    return false;
}

std::FILE *create_new(const fs::path &p, const Found &, bool &taken)
{
    const HANDLE t = CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD e = GetLastError();
    taken = t == INVALID_HANDLE_VALUE && (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS);
    if (t == INVALID_HANDLE_VALUE)
        return nullptr;
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(t), _O_WRONLY | _O_BINARY);
    std::FILE *file = fd >= 0 ? _fdopen(fd, "wb") : nullptr;
    if (!file) {
        if (fd >= 0)
            _close(fd);
        else
            CloseHandle(t);
        DeleteFileW(p.c_str());
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return file;
}

bool sync(std::FILE *file) { return _commit(_fileno(file)) == 0; }

// Replaces target with temp. While another program has the target open,
// or is itself moving a file onto it, the move is refused for a moment
// (access denied, sharing violation): it is tried again for about a second.
bool move_over(const fs::path &temp, const fs::path &target)
{
    for (int attempt = 0;; ++attempt) {
        if (MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return true;
        const DWORD e = GetLastError();
        if (attempt == 50 || (e != ERROR_ACCESS_DENIED && e != ERROR_SHARING_VIOLATION))
            return false;
        Sleep(20);
    }
}

void remove_now(const wchar_t *name) { DeleteFileW(name); }

std::string display(const fs::path &p)
{
    const std::wstring w = p.wstring();
    return narrow(w.compare(0, 4, L"\\\\?\\") == 0 ? w.substr(4) : w);
}

} // namespace sys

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
    return narrow(buf);
}

} // namespace os_files
