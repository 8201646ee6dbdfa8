// Loading on ELF platforms: the library's undefined services bind to the
// ones this executable exports.
#include "platform.h"

#include <dlfcn.h>

namespace standin {

ExportFn load_export(const std::string &path, std::string &error)
{
    void *lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        error = dlerror();
        return nullptr;
    }
    void *sym = dlsym(lib, "FnKalmanFil_GarchSt");
    if (!sym) {
        error = dlerror();
        dlclose(lib);
        return nullptr;
    }
    return reinterpret_cast<ExportFn>(sym);
}

// POSIX streams have no text mode.
void binary_stdout() {}

} // namespace standin
