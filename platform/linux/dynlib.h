// Loadable modules (X.so in the program folder) bound by full path, and their entry points.
#pragma once

#include <string>

namespace ravel::os {

// Loads the module at path (dlopen, RTLD_NOW | RTLD_LOCAL); null when it is missing or cannot load.
// Loading the same path again hands back the same module.
void* LoadModule(const std::string& path);

// The entry point name of a loaded module, or null.
void* ModuleEntry(void* module, const char* name);

// Gives up one load of a module (dlclose); the module goes once every load is given up. Only for modules
// that start no threads and register no handlers. A null module is ignored.
void UnloadModule(void* module);

}  // namespace ravel::os
