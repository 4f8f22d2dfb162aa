// The host-name resolver the web API client uses: injected by the engine, getaddrinfo until it is.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ravel {

// Resolves a host name to its IPv4 addresses as dotted texts, best first; empty when the name does not
// resolve. Must be safe to call from any thread and must return within a bounded time.
using ResolveHostFn = std::function<std::vector<std::string>(std::string_view host)>;

// Installs the process-wide resolver (an empty function restores the default). Thread-safe; calls in
// progress finish with the resolver they started with.
void SetHostResolver(ResolveHostFn resolver);

// Resolves host with the installed resolver, or through getaddrinfo (AF_INET) when none is installed.
// A dotted IPv4 address is returned as it stands without asking anyone. Thread-safe.
std::vector<std::string> ResolveHost(std::string_view host);

// The default resolver: getaddrinfo with AF_INET, addresses in the order the system gives them,
// duplicates removed. Thread-safe.
std::vector<std::string> ResolveHostWithSystem(std::string_view host);

}  // namespace ravel
