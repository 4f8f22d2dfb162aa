// Connects the engine's parts for the process-wide account: login calls the NAT steps and asks whether a
// desktop side can answer a phone verification; the NAT steps and the proxy supervisor call each other.
#pragma once

#include "engine/nat/proxy_supervisor.h"

namespace ravel {

// Wires login, the NAT steps and a new proxy supervisor (made with proxyOptions) of the process-wide
// account CUser::Instance(), and installs the engine's host resolver. Call once at start-up from the
// program's main thread, after the section set is opened, before any thread of the engine starts; a second
// call replaces the supervisor (ending its proxy).
void InstallEngine(const YunProxyOptions& proxyOptions);

// Ends the proxy and removes the hooks and the supervisor. Call at exit, after the engine's threads have
// been stopped.
void UninstallEngine();

}  // namespace ravel
