// The service's host names and the outside hosts the client talks to: each a root setting of our own
// with a built-in default, read anew at every call (the table in docs/platform.md lists them).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ravel {

// Every configurable host. The order is the order of the table in docs/platform.md.
enum class ServiceHost {
    FreeCom,         // free accounts' main host, .com form
    FreeCn,          // free accounts' main host, .cn form
    PaidCom,         // paid accounts' main host, .com form
    PaidCn,          // paid accounts' main host, .cn form
    AltLine,         // login host of the alternative carrier line ("Lines" = "tietong")
    EchoSecondLine,  // address-echo server on a second carrier line
    NatServer,       // NAT channel forwarding server
    YunServer,       // cloud-client forwarding server
    WebCom,          // the service's web site, .com form (fixed pages, the notice page)
    WebCn,           // the service's web site, .cn form
    PingHost,        // well-known public web host pinged to find the carrier's router
    Probe1,          // the four probe hosts of the router test, in their fixed order
    Probe2,
    Probe3,
    Probe4,
    IPEchoPage,  // public page that names the visitor's carrier (a URL, not a host name)
};

struct ServiceHostSetting {
    ServiceHost host;
    const char* valueName;     // root setting that overrides the default
    const char* defaultValue;  // built-in default
};

// The table of every configurable host, in ServiceHost order.
const std::vector<ServiceHostSetting>& ServiceHostSettings();

// The host's root setting with surrounding blanks removed, or its built-in default when the setting is
// missing or blank. Read anew at every call. Any thread.
std::string GetServiceHost(ServiceHost host);

// The service's main host name in its .com (cn false) or .cn form, paid or free variant.
std::string MainHostName(bool paid, bool cn = false);

// The four probe hosts in their fixed order.
std::vector<std::string> ProbeHosts();

}  // namespace ravel
