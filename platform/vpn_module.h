// VPN: the binding of the VPN module DLL_STUN.so from the program folder, its seven entries and the
// adapter flag that the main window sets and the worker reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <stop_token>
#include <string>

#include "platform/module_abi.h"

namespace ravel {

// The entries of a VPN module; any may be null.
struct VpnEntries {
    LogInVPNFn logIn = nullptr;
    LogOutVPNFn logOut = nullptr;
    GetStunClientIPAndNetmaskFn getAddress = nullptr;
    GetVPNStatusFn getStatus = nullptr;
    StartProxyFn startProxy = nullptr;
    InstallAdapterFn installAdapter = nullptr;
    IsVirtualAdapterInstalledFn isAdapterInstalled = nullptr;
};

// Size of the address buffer handed to GetStunClientIPAndNetmask.
inline constexpr int32_t kVpnAddressBufferSize = 100;

class VPN {
  public:
    // Loads "DLL_STUN.so" from the program folder (logs "VPN path[%s][%p] \n" and the entries). A module
    // that is missing, fails to load or fails os::IsTrustedCodeFile (a root client must not run code that
    // another user can change) leaves the object unavailable.
    VPN();
    // The same with the module at path (tools and tests).
    explicit VPN(const std::string& modulePath);
    // A VPN over entries given directly, as if a module had them (tests); loaded, no module handle.
    explicit VPN(const VpnEntries& entries);
    // Releases the module (logs "FreeLibrary[DLL_STUN.so] \n"). No entry may be running.
    ~VPN();
    VPN(const VPN&) = delete;
    VPN& operator=(const VPN&) = delete;

    // True when the module was loaded and has LogInVPN, LogOutVPN, GetStunClientIPAndNetmask,
    // GetVPNStatus, InstallAdapter and IsVirtualAdapterInstalled (StartProxy is optional). Logs the state.
    bool IsAvailable() const;
    // True when the module was loaded (m_bFlag).
    bool Loaded() const { return m_bFlag_ != 0; }
    const VpnEntries& Entries() const { return entries_; }

    // The entries, each a no-op with result 0 when the entry is missing. Any thread; the module's own
    // rules say what may run at once.
    int32_t LogInVPN(const std::string& group, const std::string& deviceKey, const std::string& password,
                     int32_t& connection, VpnMessageCallback callback) const;
    void LogOutVPN(int32_t waitMs) const;
    // Fills buffer (size bytes, terminated) with the address of connection; empty when the entry is missing.
    void GetStunClientIPAndNetmask(int32_t connection, char* buffer, int32_t size) const;
    int32_t GetVPNStatus() const;
    // Calls StartProxy(0, 0) and returns true; false with "m_StartProxy is NULL.\n" when it is missing.
    bool StartProxy() const;
    // The module's answer; 0 when the entry is missing.
    int32_t IsVirtualAdapterInstalled() const;

    // m_IsHaveAdapter (initially 1): set by the main window's adapter check, read by the worker (which
    // logs "m_IsHaveAdapter is [%d].\n"). Any thread.
    void SetHaveAdapter(int32_t have) { m_IsHaveAdapter_.store(have); }
    int32_t GetIsHaveAdapter() const;

    // The logout at program exit: when the module is available, LogOutVPN with 3000, then a 100 ms pause
    // (ended early by stop). Any thread.
    void LogoutAtExit(const std::stop_token& stop = {}) const;

  private:
    void Load(const std::string& path);

    int32_t m_bFlag_ = 1;
    std::atomic<int32_t> m_IsHaveAdapter_{1};
    VpnEntries entries_;
    void* module_ = nullptr;
};

// The process's VPN: made on first use from the program folder's module and kept until the process ends
// (never destroyed, so no exit-time order matters). Any thread.
VPN& TheVPN();

// Logs a message of the module ("Tandor Message:%s\n", level 2). The callback handed to LogInVPN; any
// thread, the module's own included.
void VpnMessageToLog(int32_t code, const char* text);

}  // namespace ravel
