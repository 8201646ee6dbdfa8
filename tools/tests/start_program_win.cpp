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
