// Windows: CreateProcess with the folder, the two output files as inherited
// handles and a command line that the C run-time splits back into exactly
// the words given. No command interpreter is involved, so no word needs
// escaping for one.
#include "start_program.h"

#include <windows.h>

#include <cstdio>

namespace {

// One word of a command line as the C run-time's parser reads it back:
// in double quotes, a quote escaped by a backslash, and backslashes doubled
// only where they precede a quote.
std::string quote(const std::string &s)
{
    std::string q = "\"";
    std::size_t backslashes = 0;
    for (char c : s) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        q.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        q += c;
    }
    q.append(2 * backslashes, '\\');
    return q + "\"";
}

HANDLE inheritable(const std::string &path, DWORD access, DWORD disposition)
{
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                       disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

} // namespace

int start_program(const std::string &dir, const std::vector<std::string> &command,
                  const std::string &out, const std::string &err, const std::string &in)
{
    if (command.empty())
        return -1;
    std::string line;
    for (const std::string &word : command)
        line += (line.empty() ? "" : " ") + quote(word);

    const HANDLE in_h = inheritable(in.empty() ? "NUL" : in, GENERIC_READ, OPEN_EXISTING);
    const HANDLE out_h = inheritable(out, GENERIC_WRITE, CREATE_ALWAYS);
    const HANDLE err_h = inheritable(err, GENERIC_WRITE, CREATE_ALWAYS);
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in_h;
    si.hStdOutput = out_h;
    si.hStdError = err_h;
    PROCESS_INFORMATION pi = {};
    BOOL started = FALSE;
    if (in_h != INVALID_HANDLE_VALUE && out_h != INVALID_HANDLE_VALUE &&
        err_h != INVALID_HANDLE_VALUE)
        started = CreateProcessA(command[0].c_str(), &line[0], nullptr, nullptr, TRUE, 0, nullptr,
                                 dir.c_str(), &si, &pi);
    const DWORD start_error = GetLastError();
    for (HANDLE h : {in_h, out_h, err_h})
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    if (!started) {
        std::fprintf(stderr, "cannot start %s in %s: error %lu\n", command[0].c_str(), dir.c_str(),
                     static_cast<unsigned long>(start_error));
        return -1;
    }
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 1;
    if (!GetExitCodeProcess(pi.hProcess, &code))
        code = 1;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return static_cast<int>(code);
}

namespace {

bool under_wine()
{
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// Runs script in the build machine's shell, in folder dir, with the words
// after it as $0, $1, ...; under wine. Wine does not wait for a Unix
// program it starts, so the script's last act is to make the file mark
// (in dir), which this waits for and removes.
bool unix_shell(const std::string &dir, const std::string &script,
                const std::vector<std::string> &words, const std::string &mark)
{
    std::vector<std::string> command = {"/bin/sh", "-c", script + " && : >\"" + mark + "\""};
    command.insert(command.end(), words.begin(), words.end());
    start_program(dir, command, "NUL", "NUL");
    const std::string marked = dir + "\\" + mark;
    for (int i = 0; i < 500; ++i) {
        if (DeleteFileA(marked.c_str()))
            return true;
        Sleep(10);
    }
    return false;
}

} // namespace

// Under wine a Windows program cannot make a Unix link (CreateSymbolicLinkW
// reports success and makes nothing), while the links a user has are Unix
// ones; so the build machine's ln makes it.
bool make_symlink(const std::string &dir, const std::string &target, const std::string &name)
{
    if (under_wine())
        return unix_shell(dir, "ln -s \"$0\" \"$1\"", {target, name}, name + ".made");
    std::string windows_target = target;
    for (char &c : windows_target)
        if (c == '/')
            c = '\\';
    return CreateSymbolicLinkA((dir + "\\" + name).c_str(), windows_target.c_str(),
                               SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;
}

bool remove_link(const std::string &dir, const std::string &name)
{
    if (under_wine())
        return unix_shell(dir, "rm \"$0\"", {name}, name + ".gone");
    return DeleteFileA((dir + "\\" + name).c_str()) != 0;
}

std::string final_name(const std::string &path)
{
    const HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return "";
    char buf[4096];
    const DWORD n = GetFinalPathNameByHandleA(h, buf, sizeof buf, VOLUME_NAME_DOS);
    CloseHandle(h);
    if (n == 0 || n >= sizeof buf)
        return "";
    const std::string real(buf, n);
    return real.substr(real.find_last_of("\\/") + 1);
}
