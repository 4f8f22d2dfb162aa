// The DHCP server of an interface, from the lease files its DHCP client left: systemd-networkd's and
// NetworkManager's key=value leases, and dhclient's lease blocks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ravel::os {

// The server of a key=value lease text (line "SERVER_ADDRESS=a.b.c.d"); empty when none or not a dotted
// IPv4 address. The last such line counts.
std::string ParseKeyValueLease(std::string_view text);

// The server identifier ("option dhcp-server-identifier a.b.c.d;") of the last "lease { ... }" block of
// a dhclient lease text whose "interface" is interfaceName; empty when none. Comments (#) are skipped;
// a block without an interface statement matches any interface.
std::string ParseDhclientLeases(std::string_view text, std::string_view interfaceName);

// The lease folders searched, in order: $RAVEL_DHCP_LEASE_DIR alone when set (tests), otherwise
// /run/systemd/netif/leases, /var/lib/NetworkManager, /var/lib/dhcp and /var/lib/dhclient.
std::vector<std::string> LeaseFolders();

// The DHCP server of the interface (index and name): in each folder, first the key=value lease named by
// the index (networkd), then the files ending in ".lease" or ".leases": key=value ones whose name ends in
// "-<name>.lease" (NetworkManager), dhclient ones with a block for the interface; of the files of one
// folder, the one changed last wins. The first folder with an answer counts. Empty when none is found.
std::string FindDhcpServer(int interfaceIndex, std::string_view interfaceName);

}  // namespace ravel::os
