// The VPN module binding: loading by full path with the trust check, the entries and their log lines.
#include "platform/vpn_module.h"

#include "base/stop_wait.h"
#include "platform/linux/dynlib.h"
#include "platform/linux/file_trust.h"
#include "platform/linux/paths.h"
#include "platform/log.h"

namespace ravel {
namespace {

// Load refuses any path of this many bytes or more before the trust check or any load, and clears
// m_bFlag_.
constexpr size_t kModulePathBytes = 1024;  // the name buffer the path is formed in
// The wait value LogoutAtExit hands to LogOutVPN.
constexpr int32_t kExitLogoutWaitMs = 3000;
constexpr std::chrono::milliseconds kExitPause{100};

// Casts the untyped address that os::ModuleEntry returns for name to the entry's function-pointer
// type Fn, so each VpnEntries field is set by one call.
template <class Fn>
Fn Entry(void* module, const char* name) {
    return reinterpret_cast<Fn>(os::ModuleEntry(module, name));
}

}  // namespace

// "/" and VPN_MODULE_FILE are joined as adjacent string literals, so VPN_MODULE_FILE has to be a
// literal for this to compile.
VPN::VPN() : VPN(os::ProgramDir() + "/" VPN_MODULE_FILE) {}

VPN::VPN(const std::string& modulePath) {
    Load(modulePath);
}

// m_bFlag_ keeps its initial 1 and module_ stays null, so Loaded is true and the destructor
// unloads nothing.
VPN::VPN(const VpnEntries& entries) : entries_(entries) {}

void VPN::Load(const std::string& path) {
    if (path.size() >= kModulePathBytes) {
        RAVEL_LOG(Ravel, 2, "VPN path too long, module not loaded\n");
        m_bFlag_ = 0;
        return;
    }
    // A file that fails the trust check never reaches LoadModule, so module_ stays null and the
    // null check below clears m_bFlag_.
    if (os::IsTrustedCodeFile(path)) {
        module_ = os::LoadModule(path);
    } else {
        RAVEL_LOG(Ravel, 2, "VPN module [%s] missing or not trusted (owner or mode), not loaded\n",
                  path.c_str());
    }
    // Logged after every attempt that passed the length check, with a null [%p] when nothing was
    // loaded.
    RAVEL_LOG(Ravel, 2, "VPN path[%s][%p] \n", path.c_str(), module_);
    if (module_ == nullptr) {
        m_bFlag_ = 0;
        return;
    }
    // Each name is looked up on its own; a lookup that comes back null leaves only that field
    // null, and IsAvailable and each wrapper check their fields.
    entries_.logIn = Entry<LogInVPNFn>(module_, VPN_LOGIN_ENTRY);
    entries_.logOut = Entry<LogOutVPNFn>(module_, VPN_LOGOUT_ENTRY);
    entries_.getAddress = Entry<GetStunClientIPAndNetmaskFn>(module_, VPN_ADDRESS_ENTRY);
    entries_.getStatus = Entry<GetVPNStatusFn>(module_, VPN_STATUS_ENTRY);
    entries_.startProxy = Entry<StartProxyFn>(module_, VPN_START_PROXY_ENTRY);
    entries_.installAdapter = Entry<InstallAdapterFn>(module_, VPN_INSTALL_ADAPTER_ENTRY);
    entries_.isAdapterInstalled = Entry<IsVirtualAdapterInstalledFn>(module_, VPN_ADAPTER_INSTALLED_ENTRY);
    RAVEL_LOG(Ravel, 2,
              "LogInVPN[%p] LogOutVPN[%p] GetStunClientIPAndNetmask[%p] GetVPNStatus[%p] m_StartProxy[%p] "
              "m_InstallAdapter[%p] m_IsVirtualAdapterInstalled[%p]\n",
              reinterpret_cast<void*>(entries_.logIn), reinterpret_cast<void*>(entries_.logOut),
              reinterpret_cast<void*>(entries_.getAddress), reinterpret_cast<void*>(entries_.getStatus),
              reinterpret_cast<void*>(entries_.startProxy), reinterpret_cast<void*>(entries_.installAdapter),
              reinterpret_cast<void*>(entries_.isAdapterInstalled));
}

VPN::~VPN() {
    if (module_ != nullptr) {
        // The entries are cleared before the unload, so the object keeps no pointer into the
        // released module.
        entries_ = VpnEntries{};
        os::UnloadModule(module_);
        RAVEL_LOG(Ravel, 2, "FreeLibrary[DLL_STUN.so] \n");
    }
}

bool VPN::IsAvailable() const {
    RAVEL_LOG(Ravel, 2,
              "m_bFlag [%d] LogInVPN[%p] LogOutVPN[%p] GetStunClientIPAndNetmask[%p] GetVPNStatus[%p] "
              "m_StartProxy[%p] m_InstallAdapter[%p] m_IsVirtualAdapterInstalled[%p]\n",
              m_bFlag_, reinterpret_cast<void*>(entries_.logIn), reinterpret_cast<void*>(entries_.logOut),
              reinterpret_cast<void*>(entries_.getAddress), reinterpret_cast<void*>(entries_.getStatus),
              reinterpret_cast<void*>(entries_.startProxy), reinterpret_cast<void*>(entries_.installAdapter),
              reinterpret_cast<void*>(entries_.isAdapterInstalled));
    // startProxy is not part of this test; StartProxy reports its own absence.
    return m_bFlag_ == 1 && entries_.logIn != nullptr && entries_.logOut != nullptr &&
           entries_.getAddress != nullptr && entries_.getStatus != nullptr &&
           entries_.installAdapter != nullptr && entries_.isAdapterInstalled != nullptr;
}

int32_t VPN::LogInVPN(const std::string& group, const std::string& deviceKey, const std::string& password,
                      int32_t& connection, VpnMessageCallback callback) const {
    // A missing entry gives 0 without a call, and connection keeps the caller's value.
    if (entries_.logIn == nullptr) {
        return 0;
    }
    return entries_.logIn(group.c_str(), deviceKey.c_str(), password.c_str(), &connection, callback);
}

void VPN::LogOutVPN(int32_t waitMs) const {
    if (entries_.logOut != nullptr) {
        // The module gets a pointer to a local copy, so anything it writes back through it is
        // dropped.
        int32_t value = waitMs;
        (void)entries_.logOut(&value);
    }
}

void VPN::GetStunClientIPAndNetmask(int32_t connection, char* buffer, int32_t size) const {
    if (buffer == nullptr || size <= 0) {
        return;
    }
    // The buffer starts empty, so a missing entry or a module that writes nothing leaves "".
    buffer[0] = '\0';
    if (entries_.getAddress != nullptr) {
        (void)entries_.getAddress(connection, buffer, size);
        buffer[size - 1] = '\0';  // whatever the module wrote, the text ends inside the buffer
    }
}

int32_t VPN::GetVPNStatus() const {
    // The module's status entry is always called with argument 0.
    return entries_.getStatus != nullptr ? entries_.getStatus(0) : 0;
}

bool VPN::StartProxy() const {
    if (entries_.startProxy == nullptr) {
        RAVEL_LOG(Ravel, 2, "m_StartProxy is NULL.\n");
        return false;
    }
    (void)entries_.startProxy(0, 0);
    // The entry's own result is ignored; true only means the entry existed and was called.
    return true;
}

int32_t VPN::IsVirtualAdapterInstalled() const {
    return entries_.isAdapterInstalled != nullptr ? entries_.isAdapterInstalled() : 0;
}

int32_t VPN::GetIsHaveAdapter() const {
    // One atomic load, so the logged value is the value returned.
    const int32_t have = m_IsHaveAdapter_.load();
    RAVEL_LOG(Ravel, 2, "m_IsHaveAdapter is [%d].\n", have);
    return have;
}

void VPN::LogoutAtExit(const std::stop_token& stop) const {
    if (!IsAvailable()) {
        return;
    }
    // Runs only when IsAvailable holds; the 100 ms pause after it ends early once stop is
    // requested.
    LogOutVPN(kExitLogoutWaitMs);
    (void)SleepUnlessStopped(stop, kExitPause);
}

VPN& TheVPN() {
    // The first caller builds the object, and concurrent first calls wait for that single
    // construction, as for any function-local static; it is never deleted, so the module is never
    // unloaded.
    static VPN* const vpn = new VPN();  // NOLINT(cppcoreguidelines-owning-memory): kept to the process end
    return *vpn;
}

void VpnMessageToLog(int32_t /*code*/, const char* text) {
    // The code is ignored, and a null text is logged as empty.
    RAVEL_LOG(Ravel, 2, "Tandor Message:%s\n", text != nullptr ? text : "");
}

}  // namespace ravel
