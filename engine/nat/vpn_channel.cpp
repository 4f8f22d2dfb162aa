// The VPN login and status check over the VPN module, the group change, the adapter values and the
// professional-edition VPN client probes.
#include "engine/nat/vpn_channel.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "engine/account/user.h"
#include "engine/net/current_server.h"
#include "platform/identity.h"
#include "platform/language.h"
#include "platform/linux/adapters.h"
#include "platform/linux/file_trust.h"
#include "platform/linux/hive.h"
#include "platform/linux/ini_file.h"
#include "platform/log.h"
#include "platform/text_encoding.h"
#include "platform/utility.h"
#include "platform/vpn_module.h"
#include "protocol/api_codec.h"
#include "protocol/ddns_server_api.h"
#include "protocol/http_transport.h"
#include "protocol/service_hosts.h"

namespace ravel {
namespace {

// Time limit, in milliseconds, of the setNatDdnsChannel.php request.
constexpr int kChangeGroupTimeoutMs = 6000;
constexpr const char* kStunClientRegDefault = "SOFTWARE\\pelorin\\quillet\\Server\\VpnClient";
constexpr const char* kTandorProgram = "DODaru";
// Size of the buffer that the Language.ini lookup writes into, terminator included.
constexpr size_t kRegistryPathChars = 512;

// Serialises PrepareVirtualNIC's write and VirtualNICName's read of gVirtualNICName, which may
// happen on different threads.
std::mutex gNicLock;
std::string gVirtualNICName;  // guarded by gNicLock

// Copies text into buffer (size bytes), cut and terminated.
void CopyOut(std::string_view text, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) {
        return;
    }
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

std::string VpnClientKey() {
    return CUtility::GetRegistryRoot() + "\\" + reg::kVpnClientKey;
}

}  // namespace

int VpnLogin(CUser& user, int32_t& status, int32_t& connection, char* address, size_t size,
             const VpnLoginOptions& options) {
    // Null option members fall back to the process-wide module and clock, so a caller can
    // substitute both.
    const VPN& vpn = options.vpn != nullptr ? *options.vpn : TheVPN();
    Clock& clock = options.clock != nullptr ? *options.clock : DefaultClock();
    // The address is emptied first, so every failure return leaves an empty, terminated string.
    CopyOut("", address, size);
    if (!vpn.IsAvailable()) {
        RAVEL_LOG(CUser, 2, "vpn is not available.\n");
        return 0;
    }
    const std::string deviceKey = options.deviceKey.empty() ? getClientKey(true) : options.deviceKey;
    const auto wGroup = Utf8ToWire(user.GetChannelName());
    const auto wKey = Utf8ToWire(deviceKey);
    // Fails before any login attempt, so there is nothing to log out of.
    if (!wGroup || !wKey) {
        RAVEL_LOG(CUser, 2, "CUser::VpnLogin group or device key not representable in the wire encoding\n");
        return 0;
    }
    // The digest input is the secret followed by the wire-encoded device key; the digest is
    // registered with the log so it can be masked there.
    const std::string password = Md5Hex(std::string(kVpnLoginSecret) + *wKey);
    log::AddSecret(password);
    const int32_t result = vpn.LogInVPN(*wGroup, *wKey, password, connection, VpnMessageToLog);
    RAVEL_LOG(CUser, 2, "after LogInVPN group[%s] result[%d]\n", wGroup->c_str(), result);
    // Any LogInVPN result other than 1 fails at once, without a logout.
    if (result != 1) {
        return 0;
    }

    // The deadline is computed once from the clock. With the defaults (limit 60000 ms, poll 800
    // ms) there are roughly 75 polls before the logout.
    const Clock::TimePoint deadline = Clock::Later(clock.Now(), options.limit);
    for (;;) {
        status = vpn.GetVPNStatus();
        if (options.onStatus) {
            options.onStatus(status);
        }
        // NO_LINK and TIMED_OUT fail at once without a logout, CONNECTED leaves the loop, and
        // every other status keeps polling.
        if (status == VPN_STATUS_NO_LINK || status == VPN_STATUS_TIMED_OUT) {
            return 0;
        }
        if (status == VPN_STATUS_CONNECTED) {
            break;
        }
        // Stop and deadline are checked after each poll, so onStatus has already seen the last
        // status. Giving up here logs out, leaving no connection half open.
        if (options.stop.stop_requested() || clock.Now() >= deadline) {
            RAVEL_LOG(CUser, 2, "CUser::VpnLogin no connection (status[%d], %s), logging out\n", status,
                      options.stop.stop_requested() ? "stop requested" : "time limit reached");
            vpn.LogOutVPN(0);
            return 0;
        }
        // A wait hook, when set, replaces the clock's sleep; either one returning false means the
        // stop ended the wait.
        const bool waited = options.wait ? options.wait(options.stop, options.pollInterval)
                                         : clock.SleepFor(options.stop, options.pollInterval);
        if (!waited) {
            RAVEL_LOG(CUser, 2, "CUser::VpnLogin stop requested while connecting, logging out\n");
            vpn.LogOutVPN(0);
            return 0;
        }
    }

    char vpnAddress[kVpnAddressBufferSize] = {};
    // The module writes into a zeroed fixed buffer, and strnlen bounds the text even when no
    // terminator fits.
    vpn.GetStunClientIPAndNetmask(connection, vpnAddress, kVpnAddressBufferSize);
    const std::string_view text(vpnAddress, strnlen(vpnAddress, sizeof vpnAddress));
    if (!CUtility::IsValidIPv4(text)) {
        RAVEL_LOG(CUser, 2, "CUser::VpnLogin the module's address [%.*s] is not dotted IPv4, logging out\n",
                  static_cast<int>(text.size()), text.data());
        vpn.LogOutVPN(0);
        return 0;
    }
    // The address reaches the caller and the account only after it has passed the IPv4 check.
    CopyOut(text, address, size);
    user.SetVpnAddress(text);

    // The language text names the settings key, with a built-in default. Only the exact value "2"
    // of UsePPTP makes success depend on StartProxy; the VPN stays logged in when StartProxy
    // fails.
    const std::string clientKey = LoadLanguageText("KERNEL", "StunClientReg", kStunClientRegDefault);
    if (os::HiveRead(clientKey, reg::kUsePPTP).value_or(std::string()) == "2") {
        return vpn.StartProxy() ? 1 : 0;
    }
    return 1;
}

int CheckNatNomalAndNatMobileStatus(int32_t& status, int32_t& connection, VPN* vpn) {
    const VPN& module = vpn != nullptr ? *vpn : TheVPN();
    // An unavailable module counts as usable; status and connection are left as they were.
    if (!module.IsAvailable()) {
        return 1;
    }
    status = module.GetVPNStatus();
    RAVEL_LOG(CUser, 2, "CUser::CheckNatNomalAndNatMobileStatus Tandor Status[%d] \n", status);
    // Only VPN_STATUS_LOST leads to the 3000 logout and connection 0; every other status returns
    // 1.
    if (status != VPN_STATUS_LOST) {
        return 1;
    }
    module.LogOutVPN(3000);
    connection = 0;
    return 0;
}

int NextVpnChannel(std::string_view channelName) {
    // Channels swap in pairs, 1 with 2 and 3 with 4; for example "pl_ddns3" asks for 4. Any other
    // name asks for 0, and a successful change then renames the channel "pl_ddns0".
    if (channelName == "pl_ddns1") {
        return 2;
    }
    if (channelName == "pl_ddns2") {
        return 1;
    }
    if (channelName == "pl_ddns3") {
        return 4;
    }
    if (channelName == "pl_ddns4") {
        return 3;
    }
    return 0;
}

bool ChangeVPNGroup(CUser& user, const std::stop_token& stop) {
    const int channel = NextVpnChannel(user.GetChannelName());
    const auto wUser = Utf8ToWire(user.GetUserName());
    const auto wPassword = Utf8ToWire(user.GetPassword());
    if (!wUser || !wPassword) {
        RAVEL_LOG(CUser, 2, "ChangeVPNGroup user name or password not representable in the wire encoding\n");
        return false;
    }
    // PassPhrase is MD5 of the wire-encoded user name followed by the wire-encoded password.
    // MD5STR covers the user name, channel, passphrase, pType and salt, concatenated in that
    // order.
    const std::string passPhrase = Md5Hex(*wUser + *wPassword);
    log::AddSecret(passPhrase);
    // "tdpro" only inside the professional edition's process, otherwise empty; the same value goes
    // into both the URL and the signature.
    const std::string pType = IsTdproProcess() ? "tdpro" : "";
    const std::string md5str =
        Md5Hex(*wUser + std::to_string(channel) + passPhrase + pType + std::string(kSignatureSalt));
    const std::string head = "http://" + GetCurrentServerAddress() + ":" + std::to_string(kServicePort) +
                             "/setNatDdnsChannel.php?username=" + EncodeParamValue(*wUser) +
                             "&channel=" + std::to_string(channel) + "&PassPhrase=";
    const std::string tail = "&pType=" + pType + "&MD5STR=" + md5str;
    // The logged URL has the passphrase replaced by "***"; the real passphrase is sent only in the
    // request.
    const std::string shown = head + "***" + tail;
    RAVEL_LOG(CUser, 2, "ChangeVPNGroup url:%s\n", shown.c_str());
    const std::string reply = HttpGet(head + passPhrase + tail, kChangeGroupTimeoutMs,
                                      MainHostName(CUtility::IsVu(), false), {}, stop);
    // Success is "Result:00" anywhere in the reply. Any other reply is converted from the wire
    // code page to UTF-8 for the log, and logged as empty when that conversion fails.
    if (reply.find("Result:00") == std::string::npos) {
        const std::string shownReply =
            ConvertEncodingLossy(reply, CUtility::GetWireCodePage(), "UTF-8").value_or(std::string());
        RAVEL_LOG(CUser, 2, "ChangeVPNGroup:%s\n", shownReply.c_str());
        return false;
    }
    user.SetChannelName("pl_ddns" + std::to_string(channel));
    return true;
}

void PrepareVirtualNIC() {
    const std::string deviceId =
        CUtility::GetRegistryValue(reg::kVpnClientKey, reg::kDeviceID).value_or(std::string());
    // Only an existing DeviceID of exactly "pllan01" keeps the Pelorin values; any other value, or
    // none, writes the Ravel set.
    const bool pelorin = deviceId == "pllan01";
    const std::string name = pelorin ? "Pelorin" : "Ravel";
    const std::string key = VpnClientKey();
    CUtility::EnsureRegistryRoot();
    const bool written = os::HiveWriteMany({
        {key, reg::kDeviceID, pelorin ? "pllan01" : "ravel01"},
        {key, reg::kVirtualNICID, name},
        {key, reg::kMutexName, pelorin ? "TapWriteQueue" : "ravelTapWriteQueue"},
    });
    // A failed write is only logged; the name is still recorded below.
    if (!written) {
        RAVEL_LOG(CUser, 2, "PrepareVirtualNIC: the adapter values could not be written\n");
    }
    std::lock_guard held(gNicLock);
    gVirtualNICName = name;
}

std::string VirtualNICName() {
    std::lock_guard held(gNicLock);
    return gVirtualNICName;
}

bool IsTandorPro(std::string& adapterName) {
    adapterName.clear();
    // 0 means no process with that name was found.
    const int pid = CUtility::GetProcessidFromName(kTandorProgram);
    if (pid == 0) {
        RAVEL_LOG(CUser, 2, "IsTandorPro GetProcessidFromName False [%d]\n", errno);
        return false;
    }
    std::string path;
    if (!CUtility::GetProcessFilePathByPId(pid, path)) {
        RAVEL_LOG(CUser, 2, "IsTandorPro GetProcessFilePathByPId False [%d]\n", errno);
        return false;
    }
    RAVEL_LOG(CUser, 2, "IsTandorPro %s\n", path.c_str());
    // A program another user can change could steer a client that runs as root: only a trusted one counts.
    if (!os::IsTrustedCodeFile(path)) {
        RAVEL_LOG(CUser, 2, "IsTandorPro program [%s] not trusted (owner or mode)\n", path.c_str());
        return false;
    }
    // Uses the last occurrence of the program name; everything before it becomes the folder, so
    // "/opt/td/DODaru" gives "/opt/td/Language.ini".
    const size_t at = path.rfind(kTandorProgram);
    if (at == std::string::npos) {
        RAVEL_LOG(CUser, 2, "IsTandorPro program path [%s] does not name %s\n", path.c_str(), kTandorProgram);
        return false;
    }
    const std::string iniPath = path.substr(0, at) + "Language.ini";
    RAVEL_LOG(CUser, 2, "IsTandorPro %s\n", iniPath.c_str());
    char registryPath[kRegistryPathChars] = {};
    size_t read = 0;
    // An ini file that fails the check, or has no value, leaves registryPath empty, and the
    // function returns false below.
    if (os::IsTrustedCodeFile(iniPath)) {
        read =
            os::GetProfileString("Registry", "RegistryPath", "", registryPath, sizeof registryPath, iniPath);
    }
    if (registryPath[0] == '\0') {
        RAVEL_LOG(CUser, 2, "IsTandorPro GetPrivateProfileString Error [%d][%d]\n", static_cast<int>(read),
                  errno);
        return false;
    }
    const std::string pType = os::HiveRead(registryPath, "pType").value_or(std::string());
    if (pType != "tdpro") {
        RAVEL_LOG(CUser, 2, "IsTandorPro Get pType [%s] \n", pType.c_str());
        return false;
    }
    // DeviceID is read under "VpnClient" of the key named by the ini, not under this client's own
    // settings root.
    const std::string deviceId =
        os::HiveRead(std::string(registryPath) + "\\" + reg::kVpnClientKey, reg::kDeviceID).value_or("");
    std::string name;
    if (deviceId == "pllan01") {
        name = "Pelorin";
    } else if (deviceId == "ravel01") {
        name = "Ravel";
    } else if (deviceId == "plaid01") {
        name = "PLAid";
    } else {
        RAVEL_LOG(CUser, 2, "IsTandorPro Get Network Adaptor Empty \n");
        return false;
    }
    RAVEL_LOG(CUser, 2, "IsTandorPro Get Network Adaptor Name[%s] \n", name.c_str());
    adapterName = name;
    return true;
}

bool GetTandorProIp(const std::string& adapterName, std::string& address) {
    address.clear();
    std::vector<os::AdapterInfo> adapters;
    if (const int rc = os::ReadAdapterList(adapters); rc != 0) {
        RAVEL_LOG(CUser, 2, "GetTandorProIp GetAdaptersInfo() error:%d\n", rc);
        return false;
    }
    // Checked after the list is read, so a read failure is logged even for an empty name; an empty
    // name gives false.
    if (adapterName.empty()) {
        return false;
    }
    for (const auto& adapter : adapters) {
        // Names match by substring, in interface order; an adapter whose name matches but whose
        // address fails the test is skipped.
        if (adapter.name.find(adapterName) == std::string::npos) {
            continue;
        }
        const std::string& ip = adapter.ipAddress;
        if (ip.size() > 3 && ip.compare(0, 3, "10.") == 0 && CUtility::IsValidIPv4(ip)) {
            address = ip;
            return true;
        }
    }
    return false;
}

}  // namespace ravel
