// The state of one network link by name: whether it exists, is up with its carrier, and its first IPv4
// address.
#pragma once

#include <string>
#include <string_view>

namespace ravel::os {

struct LinkState {
    bool exists = false;  // a link of that name is in the namespace
    bool up = false;      // administratively up and running (its carrier is on)
    std::string ipv4;     // its first IPv4 address in the kernel's order, dotted; empty when none
};

// Reads the link named name in the calling thread's network namespace (getifaddrs). A name that is empty
// or longer than an interface name can be, or a list that cannot be read, gives a state with exists
// false. Any thread.
LinkState ReadLinkState(std::string_view name);

}  // namespace ravel::os
