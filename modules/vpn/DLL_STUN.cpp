// The VPN module DLL_STUN.so: the seven entries of the VPN module over a tunnel link that is set up
// outside this system (for example a WireGuard link). The link is named by the value "LinkName" under the
// settings key "VpnClient", else by "VirtualNICID" there. A login only records who logged in; the state
// reported is the link's, read at every call. One mutex guards the login; the module starts no threads.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/linux/link_state.h"
#include "platform/log.h"
#include "platform/module_abi.h"
#include "platform/utility.h"

#define RAVEL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

constexpr const char* kLinkNameValue = "LinkName";
constexpr const char* kConnectTimeoutValue = "ConnectTimeout";
constexpr int kDefaultConnectTimeoutSeconds = 30;
constexpr int kMaxConnectTimeoutSeconds = 3600;

// The login: recorded by LogInVPN, forgotten by LogOutVPN.
struct Login {
    int32_t connection = 0;  // 0: no login
    std::string link;        // the link followed, named when the login was made
    SteadyTime since;        // when the login was made
    std::chrono::seconds timeout{kDefaultConnectTimeoutSeconds};
    bool wasUp = false;  // the link has been seen up with an address since the login
    bool lost = false;   // it was seen up, then without carrier, address or link: reported until a new login
};

std::mutex gLock;
Login gLogin;                 // guarded by gLock
int32_t gLastConnection = 0;  // guarded by gLock

std::string VpnClientValue(const char* name) {
    return ravel::CUtility::GetKeyRegistryValue(ravel::CUtility::GetRegistryRoot(), ravel::reg::kVpnClientKey,
                                                name)
        .value_or(std::string());
}

// The link the module follows: "LinkName", else "VirtualNICID".
std::string LinkName() {
    std::string name = VpnClientValue(kLinkNameValue);
    return name.empty() ? VpnClientValue(ravel::reg::kVirtualNICID) : name;
}

// "ConnectTimeout" in seconds, 1 to 3600; 30 when missing or out of range.
std::chrono::seconds ConnectTimeout() {
    const std::string text = VpnClientValue(kConnectTimeoutValue);
    char* end = nullptr;
    const long seconds = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || end == nullptr || *end != '\0' || seconds < 1 ||
        seconds > kMaxConnectTimeoutSeconds) {
        return std::chrono::seconds(kDefaultConnectTimeoutSeconds);
    }
    return std::chrono::seconds(seconds);
}

bool Ready(const ravel::os::LinkState& state) {
    return state.exists && state.up && !state.ipv4.empty();
}

// The status of the login from the link's state now. gLock held.
int32_t StatusNolock() {
    if (gLogin.connection == 0) {
        return VPN_STATUS_NONE;
    }
    if (gLogin.lost) {
        return VPN_STATUS_LOST;
    }
    const ravel::os::LinkState state = ravel::os::ReadLinkState(gLogin.link);
    if (Ready(state)) {
        gLogin.wasUp = true;
        return VPN_STATUS_CONNECTED;
    }
    if (gLogin.wasUp) {
        gLogin.lost = true;
        RAVEL_LOG(Ravel, 2, "DLL_STUN link[%s] lost (exists[%d] up[%d] address[%s])\n", gLogin.link.c_str(),
                  state.exists ? 1 : 0, state.up ? 1 : 0, state.ipv4.c_str());
        return VPN_STATUS_LOST;
    }
    if (!state.exists) {
        return VPN_STATUS_NO_LINK;
    }
    if (std::chrono::steady_clock::now() - gLogin.since >= gLogin.timeout) {
        return VPN_STATUS_TIMED_OUT;
    }
    return VPN_STATUS_CONNECTING;
}

}  // namespace

RAVEL_EXPORT int32_t LogInVPN(const char* group, const char* deviceKey, const char* /*password*/,
                              int32_t* connection, VpnMessageCallback callback) {
    if (group == nullptr || *group == '\0' || deviceKey == nullptr || *deviceKey == '\0' ||
        connection == nullptr) {
        RAVEL_LOG(Ravel, 2, "DLL_STUN LogInVPN: empty group or device key\n");
        return 0;
    }
    std::string message;
    try {
        const std::string link = LinkName();
        const std::chrono::seconds timeout = ConnectTimeout();
        {
            std::lock_guard held(gLock);
            gLastConnection = gLastConnection >= INT32_MAX - 1 ? 1 : gLastConnection + 1;
            gLogin = Login{gLastConnection, link, std::chrono::steady_clock::now(), timeout, false, false};
            *connection = gLastConnection;
        }
        message = "login to group [" + std::string(group) + "] over link [" + link + "], connect timeout " +
                  std::to_string(timeout.count()) + " s";
    } catch (...) {
        return 0;
    }
    RAVEL_LOG(Ravel, 2, "DLL_STUN LogInVPN %s\n", message.c_str());
    if (callback != nullptr) {
        callback(0, message.c_str());
    }
    return 1;
}

RAVEL_EXPORT int32_t LogOutVPN(int32_t* /*waitMs*/) {
    std::lock_guard held(gLock);
    gLogin = Login{};
    return 0;
}

RAVEL_EXPORT int32_t GetStunClientIPAndNetmask(int32_t connection, char* buffer, int32_t size) {
    if (buffer == nullptr || size <= 0) {
        return 0;
    }
    buffer[0] = '\0';
    try {
        std::lock_guard held(gLock);
        if (gLogin.connection == 0 || connection != gLogin.connection || gLogin.lost) {
            return 0;
        }
        const std::string address = ravel::os::ReadLinkState(gLogin.link).ipv4;
        const size_t copied = std::min(address.size(), static_cast<size_t>(size) - 1);
        std::memcpy(buffer, address.data(), copied);
        buffer[copied] = '\0';
        return static_cast<int32_t>(copied);
    } catch (...) {
        return 0;
    }
}

RAVEL_EXPORT int32_t GetVPNStatus(int32_t /*reserved*/) {
    try {
        std::lock_guard held(gLock);
        return StatusNolock();
    } catch (...) {
        return VPN_STATUS_NONE;
    }
}

RAVEL_EXPORT int32_t StartProxy(int32_t /*first*/, int32_t /*second*/) {
    RAVEL_LOG(Ravel, 2, "DLL_STUN StartProxy: the tunnel is set up outside this module, nothing to start\n");
    return 0;
}

RAVEL_EXPORT int32_t InstallAdapter(void) {
    RAVEL_LOG(Ravel, 2, "DLL_STUN InstallAdapter: the tunnel link is set up outside this module\n");
    return 0;
}

RAVEL_EXPORT int32_t IsVirtualAdapterInstalled(void) {
    try {
        return ravel::os::ReadLinkState(LinkName()).exists ? 1 : 0;
    } catch (...) {
        return 0;
    }
}
