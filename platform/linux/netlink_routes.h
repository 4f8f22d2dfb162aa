// The IPv4 routing table over rtnetlink (libnl-route-3): list routes, add and delete host routes with a
// chosen interface, next hop and metric, and read an interface's metric.
//
// Every call opens its own netlink socket, so it works on the network namespace of the calling thread
// and any thread may call it. Results are 0 for success or a positive errno value; kRouteNotFound and
// kRouteNoMemory keep the numbers the callers test.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ravel::os {

// The protocol number our host routes carry (from the range no routing daemon has claimed; see
// docs/platform.md), so that routes left by a client that was killed can be found at the next start.
inline constexpr uint8_t kRavelRouteProtocol = 157;

inline constexpr int kRouteNotFound = 2;
inline constexpr int kRouteNoMemory = 8;

// One IPv4 unicast route of the main table.
struct RouteEntry {
    std::string destination;  // dotted address of the destination network or host
    int prefixLength = 0;     // 32 for a host route; 0 for a default route
    int interfaceIndex = 0;   // the interface of its (first) next hop; 0 when none
    std::string gateway;      // the next hop's gateway, empty for a route on the link
    uint32_t metric = 0;      // the route's priority
    uint8_t protocol = 0;     // who added it (kRavelRouteProtocol for ours)
};

// The IPv4 unicast routes of the main table, in the kernel's order. Returns 0 or an error.
int ListRoutes(std::vector<RouteEntry>& routes);

// Adds the host route destination/32 through interfaceIndex with next hop gateway (empty: on the link)
// and metric, marked with kRavelRouteProtocol. Returns 0 when added; EEXIST when the same route exists;
// another errno value otherwise (EPERM without the privilege to change routes, ENETUNREACH when the
// gateway cannot be reached through that interface, EINVAL for an address that is not dotted IPv4).
int AddHostRoute(std::string_view destination, int interfaceIndex, std::string_view gateway, uint32_t metric);

// Deletes exactly the listed route (as ListRoutes gave it). Returns 0, kRouteNotFound when it is gone,
// or another errno value.
int DeleteRoute(const RouteEntry& route);

// The metric of an interface: the priority of its default route (the lowest when it has several), 1
// when it has none. Returns 0 or an error (then metric is untouched).
int InterfaceMetric(int interfaceIndex, uint32_t& metric);

}  // namespace ravel::os
