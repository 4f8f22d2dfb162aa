// The adapter list from rtnetlink: links, their first IPv4 addresses and default routes, plus the DHCP
// server from the lease files.
#include "platform/linux/adapters.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <net/if.h>
#include <netlink/cache.h>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/linux/dhcp_leases.h"
#include "platform/linux/netlink_handles.h"
#include "platform/linux/netlink_routes.h"

namespace ravel::os {
namespace {

using nl::Cache;
using nl::Sock;

std::string Ipv4Text(const void* bytes) {
    char text[INET_ADDRSTRLEN] = {};
    // An address that inet_ntop cannot convert gives an empty string.
    return inet_ntop(AF_INET, bytes, text, sizeof text) != nullptr ? std::string(text) : std::string();
}

std::string MaskText(int prefixLength) {
    // Out-of-range prefixes are clamped to 0–32. Zero is handled separately because shifting a
    // 32-bit value by 32 is undefined. Prefix 24 gives ~0u << 8, which is 255.255.255.0.
    const int bits = std::clamp(prefixLength, 0, 32);
    const uint32_t mask = bits == 0 ? 0u : htonl(~0u << (32 - bits));
    return Ipv4Text(&mask);
}

int Translate(int nlError) {
    // libnl returns negative codes, so the code is negated before matching NLE_ values. Every
    // unlisted error maps to EIO.
    switch (-nlError) {
        case NLE_NOMEM:
            return kRouteNoMemory;
        case NLE_PERM:
        case NLE_NOACCESS:
            return EPERM;
        default:
            return EIO;
    }
}

}  // namespace

int ReadAdapterList(std::vector<AdapterInfo>& out) {
    // Cleared first, so every early return leaves out empty.
    out.clear();
    Sock sock(nl_socket_alloc());
    if (!sock) {
        return kRouteNoMemory;
    }
    if (const int rc = nl_connect(sock.get(), NETLINK_ROUTE); rc < 0) {
        return Translate(rc);
    }
    nl_cache* rawLinks = nullptr;
    if (const int rc = rtnl_link_alloc_cache(sock.get(), AF_UNSPEC, &rawLinks); rc < 0) {
        return Translate(rc);
    }
    // Each raw cache is wrapped as soon as it is allocated, before the next call that can return
    // early.
    Cache links(rawLinks);
    nl_cache* rawAddrs = nullptr;
    if (const int rc = rtnl_addr_alloc_cache(sock.get(), &rawAddrs); rc < 0) {
        return Translate(rc);
    }
    Cache addrs(rawAddrs);
    std::vector<RouteEntry> routes;
    // A failure to list routes fails the whole adapter list, and its code is returned as is.
    if (const int rc = ListRoutes(routes); rc != 0) {
        return rc;
    }

    std::vector<AdapterInfo> list;
    for (nl_object* obj = nl_cache_get_first(links.get()); obj != nullptr; obj = nl_cache_get_next(obj)) {
        auto* link = reinterpret_cast<rtnl_link*>(obj);
        const unsigned flags = rtnl_link_get_flags(link);
        if ((flags & IFF_LOOPBACK) != 0) {
            continue;
        }
        AdapterInfo info;
        info.index = rtnl_link_get_ifindex(link);
        const char* name = rtnl_link_get_name(link);
        info.name = name != nullptr ? name : "";
        const char* kind = rtnl_link_get_type(link);
        info.description = info.name;
        // Any link with a type from rtnl_link_get_type is marked " Virtual", which
        // AdapterAddressListText uses to skip it.
        if (kind != nullptr && *kind != '\0') {
            info.description += " Virtual";
        }
        if (nl_addr* hw = rtnl_link_get_addr(link)) {
            info.hardwareAddressLength = std::min<size_t>(nl_addr_get_len(hw), info.hardwareAddress.size());
            const auto* bytes = static_cast<const uint8_t*>(nl_addr_get_binary_addr(hw));
            std::copy(bytes, bytes + info.hardwareAddressLength, info.hardwareAddress.begin());
        }
        // An adapter counts as up only when it is both administratively up and running.
        info.up = (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0;
        list.push_back(std::move(info));
    }
    // The list is sorted by interface index, so the fingerprint and the address list follow index
    // order, not cache order.
    std::sort(list.begin(), list.end(),
              [](const AdapterInfo& a, const AdapterInfo& b) { return a.index < b.index; });

    for (auto& info : list) {
        // First address: the first primary IPv4 address in the kernel's order, else the first secondary.
        std::string secondary;
        std::string secondaryMask;
        for (nl_object* obj = nl_cache_get_first(addrs.get()); obj != nullptr; obj = nl_cache_get_next(obj)) {
            auto* addr = reinterpret_cast<rtnl_addr*>(obj);
            nl_addr* local = rtnl_addr_get_local(addr);
            if (rtnl_addr_get_family(addr) != AF_INET || rtnl_addr_get_ifindex(addr) != info.index ||
                local == nullptr || nl_addr_get_len(local) != 4) {
                continue;
            }
            const std::string text = Ipv4Text(nl_addr_get_binary_addr(local));
            const std::string mask = MaskText(rtnl_addr_get_prefixlen(addr));
            if ((rtnl_addr_get_flags(addr) & IFA_F_SECONDARY) == 0) {
                info.ipAddress = text;
                info.ipMask = mask;
                break;
            }
            if (secondary.empty()) {
                secondary = text;
                secondaryMask = mask;
            }
        }
        if (info.ipAddress.empty()) {
            info.ipAddress = secondary.empty() ? "0.0.0.0" : secondary;
            info.ipMask = secondaryMask.empty() ? "0.0.0.0" : secondaryMask;
        }
        // Gateway: the next hop of the interface's default route with the lowest metric.
        const RouteEntry* best = nullptr;
        for (const auto& r : routes) {
            if (r.prefixLength == 0 && r.interfaceIndex == info.index && !r.gateway.empty() &&
                (best == nullptr || r.metric < best->metric)) {
                best = &r;
            }
        }
        if (best != nullptr) {
            info.gateway = best->gateway;
        }
        info.dhcpServer = FindDhcpServer(info.index, info.name);
    }
    // out is filled only after every step has succeeded.
    out = std::move(list);
    return 0;
}

}  // namespace ravel::os
