// The IPv4 addresses of the interfaces that are up, through getifaddrs.
#include "platform/linux/interface_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>

namespace ravel::os {

int ReadUpIPv4Addresses(std::vector<std::string>& out) {
    // out is cleared first, so on failure it is empty and the errno from getifaddrs is returned.
    out.clear();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return errno;
    }
    for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        // Skips entries with no address and entries of any family other than IPv4.
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_UP) == 0 ||
            (a->ifa_flags & IFF_LOOPBACK) != 0) {
            continue;
        }
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) {
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) {
            out.emplace_back(text);
        }
    }
    ::freeifaddrs(list);
    return 0;
}

}  // namespace ravel::os
