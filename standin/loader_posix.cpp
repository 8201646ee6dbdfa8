// Loading on ELF platforms: the library's undefined services bind to the
// ones this executable exports.
#include "platform.h"

#include <dlfcn.h>

namespace standin {

Library::Library(const std::string &path)
{
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        error_ = dlerror();
        return;
    }
    void *sym = dlsym(handle_, "FnKalmanFil_GarchSt");
    if (!sym) {
        error_ = dlerror();
        return;
    }
    fn_ = reinterpret_cast<ExportFn>(sym);
}

Library::~Library()
{
    if (handle_)
        dlclose(handle_);
}

void call_export(ExportFn fn, void *result, void *args, std::int32_t count, std::uint32_t)
{
    fn(result, args, count);
}

// POSIX streams have no text mode.
void binary_stdout() {}

} // namespace standin
