// The process-wide NAT mode, one atomic integer.
#include "engine/nat/nat_mode.h"

#include <atomic>

namespace ravel {
namespace {
std::atomic<int> g_natMode{kNatModeNone};
}  // namespace

int GetNatMode() {
    return g_natMode.load();
}

void SetNatMode(int mode) {
    g_natMode.store(mode);
}

}  // namespace ravel
