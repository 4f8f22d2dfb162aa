// One link's state through getifaddrs: its flags from the link entry, its first IPv4 address.
#include "platform/linux/link_state.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace ravel::os {

LinkState ReadLinkState(std::string_view name) {
    LinkState state;
    if (name.empty() || name.size() >= IFNAMSIZ) {
        return state;
    }
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return state;
    }
    for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_name == nullptr || name != a->ifa_name) {
            continue;
        }
        // Every entry of a link carries the link's flags; the link itself is listed even without addresses.
        state.exists = true;
        state.up = (a->ifa_flags & IFF_UP) != 0 && (a->ifa_flags & IFF_RUNNING) != 0;
        if (state.ipv4.empty() && a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
            char text[INET_ADDRSTRLEN] = {};
            if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) {
                state.ipv4 = text;
            }
        }
    }
    ::freeifaddrs(list);
    return state;
}

}  // namespace ravel::os
