// The network adapter list: the interfaces other than loopback, with address, gateway and DHCP server.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace ravel::os {

struct AdapterInfo {
    int index = 0;                             // the interface index
    std::string name;                          // the interface name
    std::string description;                   // the name, with " Virtual" for a virtual interface
    std::array<uint8_t, 8> hardwareAddress{};  // its first hardwareAddressLength bytes are used
    size_t hardwareAddressLength = 0;
    std::string ipAddress;   // first IPv4 address, dotted; "0.0.0.0" when none
    std::string ipMask;      // its mask, dotted; "0.0.0.0" when none
    std::string gateway;     // next hop of its default route; empty when none
    std::string dhcpServer;  // from the DHCP client's lease; empty when none
    bool up = false;         // administratively up with its carrier
};

// Reads the adapters of the calling thread's network namespace in interface-index order, loopback left
// out. An interface counts as virtual when the kernel names a link kind for it (veth, bridge, tun,
// wireguard ...), which physical network cards do not have. DHCP servers come from FindDhcpServer.
// Returns 0 or an errno value (out is then empty). Any thread.
int ReadAdapterList(std::vector<AdapterInfo>& out);

}  // namespace ravel::os
