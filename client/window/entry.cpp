// The window module's C entries (see client/window_module_abi.h).
#include "client/window_module_abi.h"

extern "C" __attribute__((visibility("default"))) uint32_t RavelWindowModuleVersion() {
    return ravel::kWindowModuleAbiVersion;
}

extern "C" __attribute__((visibility("default"))) ravel::IMainWindowView* RavelCreateMainWindowView(
    uint32_t /*abiVersion*/, const RavelWindowHost* /*host*/) {
    return nullptr;
}
