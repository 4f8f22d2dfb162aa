// NAT channel data of the logged-in account: the mapping table in the account's "NatMapInfo" section, the
// hooks through which the proxy supervisor takes part, and the forwarding servers whose address a NAT
// account publishes. The account's own steps are members of CUser (user.h), implemented here beside them:
//   _ParseNATDomains, _ParseNATMobileDomains, _ParseNATYunDomains  the channel data after a login
//   ClearNatState                                                   a successful login's first NAT step
//   GetDomainNamesText, CheckGroupType                              the names text, the group check
#pragma once

#include <functional>
#include <string>

#include "engine/nat/nat_lists.h"
#include "engine/nat/nat_mode.h"

namespace ravel {

// What the proxy supervisor lets this code do with the cloud-client proxy. Either may be empty.
struct NatProxyHooks {
    std::function<void()> endProxy;     // end the running proxy, if any (run by CUser::ClearNatState)
    std::function<void()> checkAndRun;  // CheckAndRunYunParseProgram (run by GetYunNATServerIP)
};

// Installs the hooks (empty ones remove them). Any thread; a hook runs on the caller's thread of the
// operation that uses it, without any lock of this code held.
void SetNatProxyHooks(NatProxyHooks hooks);
// Run the installed endProxy or checkAndRun hook; nothing when none is installed. Any thread.
void EndNatProxy();
void CheckNatProxy();

// The mapping table: the first ten records of the process's "NatMapInfo" section (TheUserSegments()),
// copied out. All zero when the process has no section set or the section has no data area. Writes from
// this process are whole (under one lock), so a reader here never sees half of one. Any thread.
NatMapTable ReadNatMapTable();

// Replaces the mapping table in the section in one step. False (logged) when the process has no section
// set or the section has no data area. Any thread.
bool WriteNatMapTable(const NatMapTable& table);

// The server the NAT requests and the group check go to: the current server address, or, before any
// login has set one, the service's main .com host name ("vu" chooses the paid or free one). Any thread.
std::string NatRequestServer();

// The NAT forwarding server address to publish for a NAT_NO_CLIENT account: the name of root setting
// "HostNatServer" resolved through the name cache; the account's "NATServerIPBak" when it is still one of
// the addresses, else one address drawn at random (CUtility::RandomBelow) and stored as "NATServerIPBak".
// Only dotted IPv4 addresses count. address is empty when nothing resolves ("NATServerIPBak" then stays).
// Blocks at most as long as a name lookup. Any thread but the account lock must not be held.
void GetNATServerIP(std::string& address);

// The cloud-client forwarding server address to publish for a NAT_YUN_CLIENT account: the name of root
// setting "HostYunServer" resolved the same way, one address drawn at random (nothing stored); then the
// proxy check hook runs (CheckAndRunYunParseProgram). address is empty when nothing resolves. As above.
void GetYunNATServerIP(std::string& address);

}  // namespace ravel
