// Our host routes and the processes that own them. Each process that adds a route records it in its own
// owner file in the state folder ("hostroutes/<pid>.owner") and holds a lock on that file while it lives;
// a file whose lock is free belongs to a process that has ended. So a starting client can remove the
// routes a killed client left, without touching those of another client that runs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ravel {

// Adds the host route (see AddHostRoute) and records this process as its owner. The route is added even
// when the owner file cannot be written; this process then still knows it as its own. Returns as
// AddHostRoute.
int AddOwnedHostRoute(std::string_view destination, int interfaceIndex, std::string_view gateway,
                      uint32_t metric);

// Deletes the first route (in the kernel's order) that this process added to destination, on
// interfaceIndex, or on any interface when interfaceIndex is 0 or less, and forgets it. Returns 0,
// kRouteNotFound when there is none, or the error of the routing table.
int DeleteOwnedHostRoute(std::string_view destination, int interfaceIndex);

// Deletes every host route with our protocol number that no live process owns, and the owner files of
// processes that have ended. Returns the number of routes deleted, or -1 when the routing table cannot be
// read.
int RemoveStaleHostRoutes();

// The routes of an owner file text: lines "a.b.c.d <interface index>"; other lines are skipped. Reads at
// most the given text.
std::vector<std::pair<std::string, int>> ParseOwnerRecord(std::string_view text);

}  // namespace ravel
