// The forwarding servers whose address a NAT account without client or a cloud-client account publishes.
#include <algorithm>
#include <string>
#include <vector>

#include "base/text_util.h"
#include "engine/nat/nat_channels.h"
#include "engine/probe/name_resolution.h"
#include "platform/log.h"
#include "platform/utility.h"
#include "protocol/service_hosts.h"

namespace ravel {
namespace {

// The dotted IPv4 addresses of host, through the name cache; anything else the cache may hold is left out.
std::vector<std::string> ResolveForwardingServer(ServiceHost which, const char* operation) {
    const std::string host = GetServiceHost(which);
    std::vector<std::string> list;
    GetDNSAddressesFromNameCache(host, list, true);
    std::erase_if(list, [](const std::string& a) { return !CUtility::IsValidIPv4(a); });
    if (list.empty()) {
        RAVEL_LOG(CUser, 2, "%s\tno address for %s\n", operation, host.c_str());
    }
    return list;
}

}  // namespace

void GetNATServerIP(std::string& address) {
    address.clear();
    const std::vector<std::string> list = ResolveForwardingServer(ServiceHost::NatServer, "GetNATServerIP");
    const std::string user = CUtility::GetAccountUserName();
    const std::string stored = CUtility::GetRegistryValue(user, reg::kNATServerIPBak).value_or("");
    const std::string_view last = TrimSpaces(stored);
    if (!last.empty() && std::find(list.begin(), list.end(), last) != list.end()) {
        address = last;
        return;
    }
    if (list.empty()) {
        return;
    }
    address = list[static_cast<size_t>(CUtility::RandomBelow(static_cast<int>(list.size())))];
    CUtility::SetRegistryValue(user, reg::kNATServerIPBak, address);
}

void GetYunNATServerIP(std::string& address) {
    address.clear();
    const std::vector<std::string> list =
        ResolveForwardingServer(ServiceHost::YunServer, "GetYunNATServerIP");
    if (!list.empty()) {
        address = list[static_cast<size_t>(CUtility::RandomBelow(static_cast<int>(list.size())))];
    }
    CheckNatProxy();
}

}  // namespace ravel
