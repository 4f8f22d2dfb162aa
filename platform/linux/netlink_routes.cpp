// The IPv4 routing table through libnl-route-3. Requests are sent with an error handler of our own, so
// the kernel's errno comes back as it is rather than through libnl's coarser error codes.
#include "platform/linux/netlink_routes.h"

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <netlink/errno.h>
#include <netlink/handlers.h>
#include <netlink/netlink.h>
#include <netlink/route/nexthop.h>
#include <netlink/route/route.h>
#include <netlink/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/linux/netlink_handles.h"

namespace ravel::os {
namespace {

using nl::Addr;
using nl::Cache;
using nl::Cb;
using nl::Msg;
using nl::Route;
using nl::Sock;

// libnl's error codes as errno values (the one place they are translated).
int FromNlError(int nlError) {
    switch (nlError < 0 ? -nlError : nlError) {
        case 0:
            return 0;
        case NLE_NOMEM:
            return kRouteNoMemory;
        case NLE_EXIST:
            return EEXIST;
        case NLE_OBJ_NOTFOUND:
            return kRouteNotFound;
        case NLE_PERM:
            return EPERM;
        case NLE_NOACCESS:
            return EACCES;
        case NLE_INVAL:
        case NLE_RANGE:
            return EINVAL;
        case NLE_NODEV:
            return ENODEV;
        case NLE_NOADDR:
            return EADDRNOTAVAIL;
        case NLE_AF_NOSUPPORT:
        case NLE_OPNOTSUPP:
            return EOPNOTSUPP;
        case NLE_BAD_SOCK:
            return ENOTSOCK;
        case NLE_AGAIN:
            return EAGAIN;
        case NLE_INTR:
            return EINTR;
        case NLE_BUSY:
            return EBUSY;
        default:
            return EIO;
    }
}

// A connected rtnetlink socket in the calling thread's network namespace.
int OpenSocket(Sock& sock) {
    sock.reset(nl_socket_alloc());
    if (!sock) {
        return kRouteNoMemory;
    }
    return FromNlError(nl_connect(sock.get(), NETLINK_ROUTE));
}

std::string AddrText(nl_addr* addr) {
    if (addr == nullptr || nl_addr_get_family(addr) != AF_INET || nl_addr_get_len(addr) != 4) {
        return {};
    }
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, nl_addr_get_binary_addr(addr), text, sizeof text) == nullptr) {
        return {};
    }
    return text;
}

// A dotted IPv4 address as a libnl address with prefixLength; null for text that is not one.
Addr MakeAddr(std::string_view text, int prefixLength) {
    const std::string copy(text);
    in_addr bin{};
    if (copy.empty() || copy.size() > 15 || inet_pton(AF_INET, copy.c_str(), &bin) != 1) {
        return nullptr;
    }
    Addr addr(nl_addr_build(AF_INET, &bin, sizeof bin));
    if (addr) {
        nl_addr_set_prefixlen(addr.get(), prefixLength);
    }
    return addr;
}

int OnError(sockaddr_nl* /*peer*/, nlmsgerr* err, void* arg) {
    *static_cast<int*>(arg) = err->error < 0 ? -err->error : err->error;
    return NL_STOP;
}

int OnAck(nl_msg* /*msg*/, void* arg) {
    *static_cast<int*>(arg) = 0;
    return NL_STOP;
}

// Sends a request and waits for the kernel's answer: 0 or its errno value.
int Request(nl_sock* sock, nl_msg* msg) {
    const int sent = nl_send_auto(sock, msg);
    if (sent < 0) {
        return FromNlError(sent);
    }
    Cb socketCb(nl_socket_get_cb(sock));  // a reference of its own, put back when done
    Cb cb(socketCb ? nl_cb_clone(socketCb.get()) : nullptr);
    if (!cb) {
        return kRouteNoMemory;
    }
    int result = EIO;
    nl_cb_err(cb.get(), NL_CB_CUSTOM, OnError, &result);
    nl_cb_set(cb.get(), NL_CB_ACK, NL_CB_CUSTOM, OnAck, &result);
    const int rc = nl_recvmsgs(sock, cb.get());
    if (rc < 0 && result == EIO) {
        return FromNlError(rc);
    }
    return result;
}

// The route object for a host or listed route with one next hop.
Route BuildRoute(const RouteEntry& entry, uint8_t scope) {
    Route route(rtnl_route_alloc());
    Addr dst = MakeAddr(entry.destination, entry.prefixLength);
    if (!route || !dst) {
        return nullptr;
    }
    rtnl_route_set_family(route.get(), AF_INET);
    rtnl_route_set_dst(route.get(), dst.get());
    rtnl_route_set_table(route.get(), RT_TABLE_MAIN);
    rtnl_route_set_type(route.get(), RTN_UNICAST);
    rtnl_route_set_protocol(route.get(), entry.protocol);
    rtnl_route_set_priority(route.get(), entry.metric);
    rtnl_route_set_scope(route.get(), scope);
    rtnl_nexthop* nh = rtnl_route_nh_alloc();
    if (nh == nullptr) {
        return nullptr;
    }
    rtnl_route_nh_set_ifindex(nh, entry.interfaceIndex);
    if (!entry.gateway.empty()) {
        Addr gw = MakeAddr(entry.gateway, 32);
        if (!gw) {
            rtnl_route_nh_free(nh);
            return nullptr;
        }
        rtnl_route_nh_set_gateway(nh, gw.get());
    }
    rtnl_route_add_nexthop(route.get(), nh);  // the route owns nh now
    return route;
}

}  // namespace

int ListRoutes(std::vector<RouteEntry>& routes) {
    routes.clear();
    Sock sock;
    if (const int rc = OpenSocket(sock); rc != 0) {
        return rc;
    }
    nl_cache* raw = nullptr;
    if (const int rc = rtnl_route_alloc_cache(sock.get(), AF_INET, 0, &raw); rc < 0) {
        return FromNlError(rc);
    }
    Cache cache(raw);
    for (nl_object* obj = nl_cache_get_first(cache.get()); obj != nullptr; obj = nl_cache_get_next(obj)) {
        auto* route = reinterpret_cast<rtnl_route*>(obj);
        if (rtnl_route_get_family(route) != AF_INET || rtnl_route_get_table(route) != RT_TABLE_MAIN ||
            rtnl_route_get_type(route) != RTN_UNICAST) {
            continue;
        }
        RouteEntry entry;
        nl_addr* dst = rtnl_route_get_dst(route);
        entry.destination = AddrText(dst);
        if (entry.destination.empty()) {
            entry.destination = "0.0.0.0";  // the default route carries no destination bytes
        }
        entry.prefixLength = dst != nullptr ? static_cast<int>(nl_addr_get_prefixlen(dst)) : 0;
        entry.metric = rtnl_route_get_priority(route);
        entry.protocol = rtnl_route_get_protocol(route);
        if (rtnl_route_get_nnexthops(route) > 0) {
            rtnl_nexthop* nh = rtnl_route_nexthop_n(route, 0);
            entry.interfaceIndex = rtnl_route_nh_get_ifindex(nh);
            entry.gateway = AddrText(rtnl_route_nh_get_gateway(nh));
        }
        routes.push_back(std::move(entry));
    }
    return 0;
}

int AddHostRoute(std::string_view destination, int interfaceIndex, std::string_view gateway,
                 uint32_t metric) {
    if (interfaceIndex <= 0 || !MakeAddr(destination, 32) || (!gateway.empty() && !MakeAddr(gateway, 32))) {
        return EINVAL;
    }
    RouteEntry entry;
    entry.destination = destination;
    entry.prefixLength = 32;
    entry.interfaceIndex = interfaceIndex;
    entry.gateway = gateway;
    entry.metric = metric;
    entry.protocol = kRavelRouteProtocol;
    // Through a gateway the route reaches beyond the link; without one the host is on the link itself.
    Route route = BuildRoute(entry, gateway.empty() ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE);
    if (!route) {
        return kRouteNoMemory;
    }
    Sock sock;
    if (const int rc = OpenSocket(sock); rc != 0) {
        return rc;
    }
    nl_msg* raw = nullptr;
    if (const int rc = rtnl_route_build_add_request(route.get(), NLM_F_EXCL, &raw); rc < 0) {
        return FromNlError(rc);
    }
    Msg msg(raw);
    return Request(sock.get(), msg.get());
}

int DeleteRoute(const RouteEntry& routeEntry) {
    // Scope "nowhere" matches a route of any scope, as "ip route del" does.
    Route route = BuildRoute(routeEntry, RT_SCOPE_NOWHERE);
    if (!route) {
        return MakeAddr(routeEntry.destination, routeEntry.prefixLength) ? kRouteNoMemory : EINVAL;
    }
    Sock sock;
    if (const int rc = OpenSocket(sock); rc != 0) {
        return rc;
    }
    nl_msg* raw = nullptr;
    if (const int rc = rtnl_route_build_del_request(route.get(), 0, &raw); rc < 0) {
        return FromNlError(rc);
    }
    Msg msg(raw);
    const int rc = Request(sock.get(), msg.get());
    return rc == ESRCH || rc == ENOENT ? kRouteNotFound : rc;
}

int InterfaceMetric(int interfaceIndex, uint32_t& metric) {
    std::vector<RouteEntry> routes;
    if (const int rc = ListRoutes(routes); rc != 0) {
        return rc;
    }
    bool found = false;
    uint32_t best = 1;
    for (const auto& r : routes) {
        if (r.prefixLength == 0 && r.interfaceIndex == interfaceIndex && (!found || r.metric < best)) {
            best = r.metric;
            found = true;
        }
    }
    metric = best;
    return 0;
}

}  // namespace ravel::os
