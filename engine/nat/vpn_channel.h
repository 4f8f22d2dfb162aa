// The VPN path of NAT users and NAT_NO_CLIENT accounts: the VPN login over the VPN module, its status
// check, the group change at the service, the adapter values the module reads, and the separately
// installed professional-edition VPN client with its adapter address. The worker calls these.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "base/clock.h"

namespace ravel {

class CUser;
class VPN;

// The VPN login's secret, put before the device key in the login password's digest.
inline constexpr const char* kVpnLoginSecret = "Tq7#mZ!x$4k";

// What VpnLogin waits with. Empty members take the defaults.
struct VpnLoginOptions {
    VPN* vpn = nullptr;      // the module binding; null: TheVPN()
    Clock* clock = nullptr;  // the clock of the bound; null: DefaultClock()
    // One wait between two status polls; returns false when the stop ended it. Default: clock->SleepFor.
    std::function<bool(const std::stop_token&, Clock::Duration)> wait;
    std::stop_token stop;                          // ends the polling at once
    std::chrono::milliseconds pollInterval{800};   // between two polls
    std::chrono::milliseconds limit{60000};        // polling ends after this long without a result
    std::string deviceKey;                         // empty: getClientKey(true)
    std::function<void(int32_t status)> onStatus;  // told each status polled (tools); may be empty
};

// The VPN login: logs into the group named by the account's channelName with the VPN device key and the
// password MD5(kVpnLoginSecret + device key), texts in the wire encoding; polls GetVPNStatus every
// pollInterval (each status stored in status) until 2 (connected), 3 or 5 (failed, result 0). Connected:
// the VPN address (at most size - 1 bytes, terminated) goes into address and the account's vpnAddress;
// then, when "UsePPTP" is "2" under the VPN client's key (Language.ini "KERNEL"/"StunClientReg"), the
// result is 1 only when the module has StartProxy. Returns 1 on success, 0 on failure. Polling without a
// result for options.limit, or a stop request, logs out (LogOutVPN 0) and gives 0; an address that is not
// dotted IPv4 logs out, is not stored and gives 0. connection receives the module's connection value.
// Never holds the account lock while calling the module or waiting. The worker's thread.
int VpnLogin(CUser& user, int32_t& status, int32_t& connection, char* address, size_t size,
             const VpnLoginOptions& options = {});

// The wait pass's check: 1 while the VPN is usable (also when the module is unavailable), 0 when the
// module reports it lost (status 6: LogOutVPN 3000 and connection set to 0). status receives the status.
// vpn null: TheVPN(). Any thread.
int CheckNatNomalAndNatMobileStatus(int32_t& status, int32_t& connection, VPN* vpn = nullptr);

// The channel number a group change asks for: "pl_ddns1" 2, "pl_ddns2" 1, "pl_ddns3" 4, "pl_ddns4" 3,
// any other name 0. Pure.
int NextVpnChannel(std::string_view channelName);

// The group change after an address conflict: asks the current server (setNatDdnsChannel.php, 6000 ms,
// Host the service's main host name) for the next channel, signed as the service expects; on a reply
// containing "Result:00" sets channelName to "pl_ddns<channel>" and returns true. Otherwise logs the reply
// and returns false, channelName unchanged. The logged URL shows "PassPhrase=***". stop ends the request.
// Not holding the account lock. The worker's thread.
bool ChangeVPNGroup(CUser& user, const std::stop_token& stop = {});

// Writes the adapter values under the settings key "VpnClient" before a VPN login: "DeviceID",
// "VirtualNICID" and "MutexName" as "pllan01"/"Pelorin"/"TapWriteQueue" when "DeviceID" is "pllan01",
// else "ravel01"/"Ravel"/"ravelTapWriteQueue", in one write; the adapter name is also kept process-wide
// (VirtualNICName). Any thread.
void PrepareVirtualNIC();
// The adapter name PrepareVirtualNIC chose last; empty before. Any thread.
std::string VirtualNICName();

// The professional-edition VPN client: true when the process "DODaru" runs from a program file that
// passes os::IsTrustedCodeFile, its folder's Language.ini (trusted the same way) names in
// "Registry"/"RegistryPath" a settings key whose "pType" is "tdpro", and that key's "VpnClient"/"DeviceID"
// maps to an adapter name ("pllan01" "Pelorin", "ravel01" "Ravel", "plaid01" "PLAid"), which goes into
// adapterName. False (logged) otherwise; adapterName is then empty. Any thread.
bool IsTandorPro(std::string& adapterName);

// The address of the professional edition's adapter: the first adapter, in interface order, whose name
// contains adapterName and whose address begins with "10." and is dotted IPv4. False when none (address is
// then empty) or the list cannot be read. Reads the calling thread's network namespace. Any thread.
bool GetTandorProIp(const std::string& adapterName, std::string& address);

}  // namespace ravel
