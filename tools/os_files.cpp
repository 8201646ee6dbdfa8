// The part of writing an output that is the same on every system: flush,
// close and move the temporary into place, or remove it.
#include "os_files.h"

#include <cerrno>
#include <cstring>

namespace os_files {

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
    sys::forget_temp();
    out.temp.clear();
    return true;
}

void discard(Output &out)
{
    if (out.file)
        std::fclose(out.file);
    out.file = nullptr;
    if (!out.temp.empty())
        sys::remove_temp(out.temp);
    out.temp.clear();
}

} // namespace os_files
