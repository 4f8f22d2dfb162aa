// Loadable modules over dlopen.
#include "platform/linux/dynlib.h"

#include <dlfcn.h>

namespace ravel::os {

void* LoadModule(const std::string& path) {
    // RTLD_NOW binds every symbol at load, so an unresolved one fails here; RTLD_LOCAL keeps the
    // module's symbols from later loads.
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* ModuleEntry(void* module, const char* name) {
    return module != nullptr ? dlsym(module, name) : nullptr;
}

}  // namespace ravel::os

namespace ravel::os {

void UnloadModule(void* module) {
    if (module != nullptr) {
        dlclose(module);
    }
}

}  // namespace ravel::os
