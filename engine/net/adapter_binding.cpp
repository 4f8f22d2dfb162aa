// Adapter binding, host routes of the login servers, and the VPN address conflict test.
#include "engine/net/adapter_binding.h"

#include <algorithm>
#include <cerrno>
#include <map>

#include "base/text_util.h"
#include "engine/account/user.h"
#include "engine/net/current_server.h"
#include "engine/net/route_owners.h"
#include "platform/linux/kernel_version.h"
#include "platform/linux/netlink_routes.h"
#include "platform/log.h"
#include "platform/utility.h"

namespace ravel {
namespace {

// Guards the sweep of routes left by ended clients, so BindServersToAdaptor runs it at most once
// per process however many logins bind.
std::once_flag g_sweepOnce;

// A gateway text that names a next hop.
bool IsUsableHop(std::string_view address) {
    // Rejects an empty text, the all-zeros and all-ones addresses, and anything that is not a
    // dotted IPv4 address, so such a gateway or DHCP server never becomes the next hop.
    return !address.empty() && address != "0.0.0.0" && address != "255.255.255.255" && IsDottedIPv4(address);
}

}  // namespace

// The list is set at most once and never replaced, so every pointer handed out after the first
// good read refers to the same list and stays valid for as long as the caller holds it.
std::shared_ptr<const std::vector<os::AdapterInfo>> AdapterCache::Get() {
    {
        std::lock_guard guard(lock_);
        if (list_) {
            return list_;
        }
    }
    // Read without the lock held; two first callers may both read, and the first result stays. A list
    // without any adapter counts as a failed read, as the system reports it: nothing is kept, so an
    // adapter that comes up later is seen at the next call.
    auto list = std::make_shared<std::vector<os::AdapterInfo>>();
    // A nonzero result from ReadAdapterList is a failed read; the fresh list is dropped with it.
    if (os::ReadAdapterList(*list) != 0 || list->empty()) {
        return nullptr;
    }
    std::lock_guard guard(lock_);
    // Keeps the list that was stored first, so a second concurrent reader returns that one and its
    // own copy is freed.
    if (!list_) {
        list_ = std::move(list);
    }
    return list_;
}

std::shared_ptr<AdapterCache> AccountAdapters(CUser& user) {
    auto account = user.Lock();
    // The pointer form of any_cast yields null when adapterInfo is empty or holds another type; in
    // both cases a new cache replaces whatever was stored.
    if (auto* cache = std::any_cast<std::shared_ptr<AdapterCache>>(&account->adapterInfo)) {
        return *cache;
    }
    auto cache = std::make_shared<AdapterCache>();
    account->adapterInfo = cache;
    return cache;
}

int GetBindedAdaptorIndex(AdapterCache& cache, std::string_view userName) {
    if (userName.empty()) {
        return -1;
    }
    const auto adapters = cache.Get();
    if (!adapters) {
        return -1;
    }
    // A missing setting becomes the empty string and goes through the same number test as any
    // other text.
    const std::string value =
        CUtility::GetRegistryValue(userName, reg::kNetworkCardNum).value_or(std::string());
    RAVEL_LOG(CUser, 2, "GetBindedAdaptorIndex registry value:%s\n", value.c_str());
    const long long n = AtoI(value);
    // 0 and -1 mean that no adapter is bound.
    if (n == 0 || n == -1) {
        return -1;
    }
    // Worked example: a setting of "3" gives position 3 and returns the index of the third adapter
    // in the list; "-5" gives position 1, the first adapter.
    const size_t position = n > 1 ? static_cast<size_t>(n) : 1;
    if (position > adapters->size()) {
        return -1;
    }
    // The result is the adapter's interface index, not its position in the list.
    return (*adapters)[position - 1].index;
}

int _AddRouteTable(AdapterCache& cache, std::string_view address, int interfaceIndex) {
    std::string nextHop;
    std::string dhcpServer;
    // When the list cannot be read or no adapter has this index, nextHop stays empty and the route
    // goes over the link itself.
    if (const auto adapters = cache.Get()) {
        for (const auto& adapter : *adapters) {
            if (adapter.index != interfaceIndex) {
                continue;
            }
            // The DHCP server is kept only for the log line, even when the gateway becomes the
            // next hop.
            dhcpServer = adapter.dhcpServer;
            if (IsUsableHop(adapter.gateway)) {
                nextHop = adapter.gateway;
            } else if (IsUsableHop(adapter.dhcpServer)) {
                nextHop = adapter.dhcpServer;
            }
            // Only the first adapter with a matching index is used.
            break;
        }
    }
    // Linux counts as a system newer than major version 5: the route takes the interface's metric. When
    // the version cannot be read, the metric is 1.
    uint32_t metric = 1;
    int major = 0;
    std::string release;
    if (os::KernelVersion(major, release)) {
        RAVEL_LOG(CUser, 2, "Windows Version:%d %s\n", major, release.c_str());
        // When the metric cannot be read, no route is added and the error is returned as it
        // stands.
        if (const int rc = os::InterfaceMetric(interfaceIndex, metric); rc != 0) {
            RAVEL_LOG(CUser, 2, "_AddRouteTable interface metric error:%d\n", rc);
            return rc;
        }
    }
    const std::string ip(address);
    RAVEL_LOG(CUser, 2, "dwForwardMetric1:%d\n", static_cast<int>(metric));
    RAVEL_LOG(CUser, 2, "_AddRouteTable IP:%s Gateway:%s ", ip.c_str(), dhcpServer.c_str());
    // AddOwnedHostRoute records this process as the route's owner, so a later sweep by another
    // client leaves the route in place.
    const int rc = AddOwnedHostRoute(address, interfaceIndex, nextHop, metric);
    RAVEL_LOG(CUser, 2, "return:%d\n", rc);
    return rc;
}

void BindServersToAdaptor(AdapterCache& cache, std::string_view userName,
                          const std::vector<std::string>& servers) {
    if (userName.empty() || servers.empty()) {
        return;
    }
    const int index = GetBindedAdaptorIndex(cache, userName);
    RAVEL_LOG(CUser, 2, "AdaptorIndex:%d\n", index);
    if (index == -1) {
        return;
    }
    // The sweep runs only once a binding is known to exist, and before this process adds routes of
    // its own.
    std::call_once(g_sweepOnce, [] { (void)RemoveRoutesOfEndedClients(); });
    // Setting an index above 0 also arranges for the current server's route to be removed at
    // process end.
    m_CurSvrIpAndAdaptor.SetAdaptorIndex(index);
    for (const auto& server : servers) {
        (void)_AddRouteTable(cache, server, index);  // a route that cannot be added leaves normal routing
    }
}

void RemoveAdaptorBindedAddress(AdapterCache& cache, std::vector<std::string>& servers,
                                std::string_view userName) {
    if (userName.empty()) {
        RAVEL_LOG(CUser, 2, "RemoveAdaptorBindedAddress: sPassport == NULL || *sPassport == '");
        return;
    }
    const int index = GetBindedAdaptorIndex(cache, userName);
    if (index == -1) {
        RAVEL_LOG(CUser, 2, "RemoveAdaptorBindedAddress: nAdaptorIndexOfGivenPassport == -1 return\n");
        return;
    }
    std::vector<os::RouteEntry> routes;
    if (const int rc = os::ListRoutes(routes); rc != 0) {
        RAVEL_LOG(CUser, 2, "RemoveAdaptorBindedAddress routing table error:%d\n", rc);
        return;
    }
    // One entry per destination; a later route to the same destination replaces an earlier one.
    std::map<std::string, int> hostRoutes;
    for (const auto& r : routes) {
        // Only /32 host routes count; routes to wider networks never remove a server.
        if (r.prefixLength == 32) {
            hostRoutes[r.destination] = r.interfaceIndex;
        }
    }
    // Worked example: with the bound index 5 and the host route for server A on interface 3, A is
    // dropped; a host route for B on interface 5 keeps B.
    for (const auto& [destination, interfaceIndex] : hostRoutes) {
        if (interfaceIndex == index) {
            continue;
        }
        // Only the first copy is erased, so a server listed twice keeps one copy.
        const auto it = std::find(servers.begin(), servers.end(), destination);
        if (it != servers.end()) {
            RAVEL_LOG(CUser, 2, "RemoveAdaptorBindedAddress remove:%s\n", destination.c_str());
            servers.erase(it);
        }
    }
}

void RemoveOtherServerRoutes(const std::vector<std::string>& servers, std::string_view answeringServer) {
    for (const auto& server : servers) {
        if (server != answeringServer) {
            (void)DeleteHostRoute(server);
        }
    }
}

int DeleteHostRoute(std::string_view address) {
    const int rc = DeleteOwnedHostRoute(address, 0);
    // Not finding the route is the common case and is not logged.
    if (rc != os::kRouteNotFound) {
        const std::string ip(address);
        RAVEL_LOG(CUser, 2, "DeleteIpForwardEntry:%s Result:%d\n", ip.c_str(), rc);
    }
    return rc;
}

int RemoveRoutesOfEndedClients() {
    const int removed = RemoveStaleHostRoutes();
    if (removed != 0) {
        RAVEL_LOG(CUser, 2, "RemoveRoutesOfEndedClients removed:%d\n", removed);
    }
    // A table that cannot be read (-1 from the sweep) counts as nothing removed.
    return removed < 0 ? 0 : removed;
}

bool HaveIPConflict(std::string_view vpnAddress) {
    const std::string vpn(vpnAddress);
    RAVEL_LOG(CUser, 2, "HaveIPConflict sIP = %s\n", vpn.c_str());
    if (vpn.empty()) {
        RAVEL_LOG(CUser, 2, "IsIPConflict sIP error\n");
        return false;
    }
    std::vector<os::AdapterInfo> adapters;
    int rc = os::ReadAdapterList(adapters);
    if (rc == 0 && adapters.empty()) {
        rc = ENODATA;  // no adapter at all: the system reports that as a failed read
    }
    if (rc != 0) {
        RAVEL_LOG(CUser, 2, "GetAdaptersInfo() error:%d\n", rc);
        return false;
    }
    std::string_view prefix;
    if (vpn.starts_with("10.")) {
        prefix = "10.";
    } else if (vpn.starts_with("172.")) {
        prefix = "172.16.";
    } else {
        RAVEL_LOG(CUser, 2, "IsIPConflict sIP is wrong,sIP = [%s]\n", vpn.c_str());
        return false;
    }
    for (const auto& adapter : adapters) {
        const std::string& ip = adapter.ipAddress;
        // The match is on the exact text of the adapter's address.
        if (ip == vpn) {
            continue;  // the VPN adapter itself
        }
        // The address must be longer than the prefix, so an adapter whose address is just "10."
        // never counts.
        if (ip.size() > prefix.size() && ip.starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

}  // namespace ravel
