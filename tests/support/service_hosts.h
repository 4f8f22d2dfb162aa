// Points the client's service host settings (the root key) at the reference service on loopback, so that
// a client program under test asks nothing but it.
#pragma once

#include <string>

#include "platform/utility.h"

namespace ravel::test {

// Every service host at first, except the .cn hosts and the echo's second line, which go to second when one
// is given (else to first too); the echo page on first's web port.
inline void PointServiceHostsAt(const std::string& first, const std::string& second = "") {
    CUtility::EnsureRegistryRoot();
    for (const char* name :
         {"HostFreeCom", "HostPaidCom", "HostAltLine", "HostNatServer", "HostYunServer", "HostPing",
          "HostWebCom", "HostWebCn", "HostProbe1", "HostProbe2", "HostProbe3", "HostProbe4"}) {
        CUtility::SetRegistryValue("", name, first);
    }
    for (const char* name : {"HostFreeCn", "HostPaidCn", "HostEchoSecondLine"}) {
        CUtility::SetRegistryValue("", name, second.empty() ? first : second);
    }
    CUtility::SetRegistryValue("", "IPEchoPage", "http://" + first + ":5353/client_ipinfo.php");
}

}  // namespace ravel::test
