// Binding an account's login servers to one network adapter with host routes, releasing those routes,
// and the test whether a VPN address conflicts with the machine's own addresses.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/adapters.h"

namespace ravel {

class CUser;

// The adapter list an account reads on first need and keeps for its lifetime (an adapter added later is
// not seen until the program starts again). Any thread.
class AdapterCache {
  public:
    // The cached list, read on the first call; null when the read failed or found no adapter (it is
    // tried again next time).
    std::shared_ptr<const std::vector<os::AdapterInfo>> Get();

  private:
    std::mutex lock_;
    std::shared_ptr<const std::vector<os::AdapterInfo>> list_;
};

// The adapter cache of an account, kept in its adapterInfo and made on first use. Any thread.
std::shared_ptr<AdapterCache> AccountAdapters(CUser& user);

// The interface index of the adapter that the account's "NetworkCardNum" setting names (its position in
// the adapter list, counting from 1; values below 1 other than 0 and -1 name the first adapter); -1 for
// an empty user name, a failed adapter read, a setting of 0, -1, missing or not a number, or a position
// beyond the list.
int GetBindedAdaptorIndex(AdapterCache& cache, std::string_view userName);

// Adds the host route to address through the adapter interfaceIndex: next hop its gateway, else its DHCP
// server, else the link itself; metric the interface's (1 when the system version cannot be read). Returns 0
// when added, otherwise the errno value (EEXIST when it is there already, EPERM without the privilege to
// change routes).
int _AddRouteTable(AdapterCache& cache, std::string_view address, int interfaceIndex);

// Login, before its server loop: binds every server of the list to the account's adapter (routes in
// list order) and records the adapter in m_CurSvrIpAndAdaptor. Nothing happens for an empty user name or
// list, or when the account has no binding. The first call in a process first removes the routes that
// clients which ended without removing theirs left behind.
void BindServersToAdaptor(AdapterCache& cache, std::string_view userName,
                          const std::vector<std::string>& servers);

// Login, before binding: drops from servers every address that the routing table already sends through
// a host route on another adapter than the account's. Nothing changes without a binding.
void RemoveAdaptorBindedAddress(AdapterCache& cache, std::vector<std::string>& servers,
                                std::string_view userName);

// Login, after its request: deletes the routes of every server of the list but answeringServer (all of
// them when it is empty).
void RemoveOtherServerRoutes(const std::vector<std::string>& servers, std::string_view answeringServer);

// Deletes the first host route to address that this process added, on any interface. Returns 0,
// kRouteNotFound (2) when there is none, kRouteNoMemory (8), or the routing table's errno value.
int DeleteHostRoute(std::string_view address);

// Removes the host routes that clients which were killed left behind (ours, owned by no live process).
// Returns how many were removed. Program start-up calls it; BindServersToAdaptor does once per process.
int RemoveRoutesOfEndedClients();

// True when the first address of some adapter, other than the VPN adapter itself, lies in the VPN
// address's private range: "10." for a 10.x address, "172.16." for a 172.x one. Any other VPN address
// is never a conflict. The adapter list is read afresh; no adapter at all is a failed read (false). Any
// thread.
bool HaveIPConflict(std::string_view vpnAddress);

}  // namespace ravel
