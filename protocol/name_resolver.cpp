// The process-wide host-name resolver: an injected function, or the system resolver until one is set.
#include "protocol/name_resolver.h"

#include <memory>
#include <mutex>

#include "platform/linux/dns_query.h"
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
    if (host.empty()) {
        return {};
    }
    int error = 0;
    return os::SystemResolveIPv4(std::string(host), error);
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
