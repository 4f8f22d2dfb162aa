// The connected state: an interface other than loopback, up, with an IPv4 address.
#include "platform/linux/lan_state.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace ravel::os {

bool IsLanConnected() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return false;
    }
    bool connected = false;
    for (const ifaddrs* entry = list; entry != nullptr && !connected; entry = entry->ifa_next) {
        const unsigned flags = entry->ifa_flags;
        connected = entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET &&
                    (flags & IFF_LOOPBACK) == 0 && (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0;
    }
    ::freeifaddrs(list);
    return connected;
}

}  // namespace ravel::os
