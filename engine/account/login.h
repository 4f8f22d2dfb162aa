// Login and server selection around CUser::Login: the calls login makes into other parts (NAT state, the
// desktop side), the phone-verification result, resolving the server names, the NoCache marker and the
// engine's host resolver.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

namespace ravel {

// What login calls outside the account engine. Each empty member keeps its default.
struct LoginHooks {
    // Clears the NAT state (mode, channel, mapping table, proxy) before a successful login stores its
    // values. Default: nothing.
    std::function<void()> clearNatState;
    // The NAT step of a successful login (not after a phone verification) for rank '4', '5' or '6'.
    // Default: nothing. The stop token is the login's.
    std::function<void(char rank, const std::stop_token& stop)> natStep;
    // True when another process (the desktop side) holds the account's "UIMessageEvent" section open, so
    // that a phone verification can be answered. Default: the process has a section set whose
    // "UIMessageEvent" has a data area.
    std::function<bool()> desktopSideHolds;
};

// Installs the hooks (empty members: the defaults). Any thread; a login in progress keeps the hooks it
// started with.
void SetLoginHooks(LoginHooks hooks);

// The phone-verification result: 0 pending, 1 verified, any other value failed. Set by the shared-message
// thread's handlers of WM_RAVEL_VERIFYSUCCESS (1) and WM_RAVEL_VERIFYFAILED (2); it keeps its value for the
// rest of the process, so a later "05" reply proceeds at once. Any thread.
void SetVerificationResult(int32_t result);
int32_t GetVerificationResult();

// Resolves every name (a dotted IPv4 address stands for itself; others through the name cache,
// GetDNSAddressesFromNameCache) and puts each address found once into list, in random order (list is
// emptied first). Returns the number of addresses. Bounded by the name lookups' time-outs. Any thread.
int ResolveServerNames(const std::vector<std::string>& names, std::vector<std::string>& list);

// The NoCache marker: an empty file "NoCache" in the state folder; while it exists the next login request
// carries the current time.
inline constexpr const char* kNoCacheFile = "NoCache";
// True when the marker existed; it is removed (only one caller can see it). Any thread.
bool ConsumeNoCache();
// Creates the marker. False when it cannot be written. Any thread.
bool CreateNoCache();

// Installs, once per process, the engine's resolver (the name cache, GetDNSAddressesFromNameCache) as the
// web API client's host resolver. Login calls it; start-up calls it too. Any thread.
void InstallEngineHostResolver();

}  // namespace ravel
