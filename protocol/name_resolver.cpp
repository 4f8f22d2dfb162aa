// The process-wide host-name resolver: an injected function, or getaddrinfo (AF_INET) until one is set.
#include "protocol/name_resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "platform/utility.h"

namespace ravel {
namespace {

// The installed resolver; calls copy the pointer under the lock and run the function outside it.
std::mutex g_resolverLock;
std::shared_ptr<const ResolveHostFn> g_resolver;

}  // namespace

void SetHostResolver(ResolveHostFn resolver) {
    std::shared_ptr<const ResolveHostFn> next;
    if (resolver) {
        next = std::make_shared<const ResolveHostFn>(std::move(resolver));
    }
    std::lock_guard guard(g_resolverLock);
    g_resolver = std::move(next);
}

std::vector<std::string> ResolveHostWithSystem(std::string_view host) {
    std::vector<std::string> out;
    if (host.empty()) {
        return out;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string name(host);
    if (getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0) {
        return out;
    }
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET || ai->ai_addr == nullptr) {
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr &&
            std::find(out.begin(), out.end(), text) == out.end()) {
            out.emplace_back(text);
        }
    }
    freeaddrinfo(list);
    return out;
}

std::vector<std::string> ResolveHost(std::string_view host) {
    if (IsDottedIPv4(host)) {
        return {std::string(host)};
    }
    std::shared_ptr<const ResolveHostFn> resolver;
    {
        std::lock_guard guard(g_resolverLock);
        resolver = g_resolver;
    }
    return resolver ? (*resolver)(host) : ResolveHostWithSystem(host);
}

}  // namespace ravel
