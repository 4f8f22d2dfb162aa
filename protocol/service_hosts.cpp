// The table of configurable hosts and their lookup through the root settings.
#include "protocol/service_hosts.h"

#include "base/text_util.h"
#include "platform/utility.h"

namespace ravel {

// The function-local static is built once, on the first call; C++ makes that first construction
// safe across threads.
const std::vector<ServiceHostSetting>& ServiceHostSettings() {
    // Each row holds the enum value, the name of its root setting, and the default; IPEchoPage's
    // default is a full URL, not a bare host.
    static const std::vector<ServiceHostSetting> kTable = {
        {ServiceHost::FreeCom, "HostFreeCom", "ddns.pelorin.com"},
        {ServiceHost::FreeCn, "HostFreeCn", "ddns.pelorin.cn"},
        {ServiceHost::PaidCom, "HostPaidCom", "vipddns.pelorin.com"},
        {ServiceHost::PaidCn, "HostPaidCn", "vipddns.pelorin.cn"},
        {ServiceHost::AltLine, "HostAltLine", "ttddns.pelorin.com"},
        {ServiceHost::EchoSecondLine, "HostEchoSecondLine", "echo2.pelorin.com"},
        {ServiceHost::NatServer, "HostNatServer", "natsvr.pelorin.com"},
        {ServiceHost::YunServer, "HostYunServer", "yunsvr.pelorin.com"},
        {ServiceHost::WebCom, "HostWebCom", "www.pelorin.com"},
        {ServiceHost::WebCn, "HostWebCn", "www.pelorin.cn"},
        {ServiceHost::PingHost, "HostPing", "www.baidu.com"},
        {ServiceHost::Probe1, "HostProbe1", "www.baidu.com"},
        {ServiceHost::Probe2, "HostProbe2", "www.qq.com"},
        {ServiceHost::Probe3, "HostProbe3", "www.163.com"},
        {ServiceHost::Probe4, "HostProbe4", "www.sina.com.cn"},
        {ServiceHost::IPEchoPage, "IPEchoPage", "http://www.pelorin.com/client_ipinfo.php"},
    };
    return kTable;
}

std::string GetServiceHost(ServiceHost host) {
    for (const auto& row : ServiceHostSettings()) {
        if (row.host == host) {
            // The setting is read on every call, so a changed value takes effect at the next
            // lookup.
            const std::string value = CUtility::GetRootRegistryValue(row.valueName);
            const std::string_view trimmed = TrimSpaces(value);
            // Example: a setting of "  h  " gives "h", and an empty or all-space setting gives the
            // row's default.
            return trimmed.empty() ? std::string(row.defaultValue) : std::string(trimmed);
        }
    }
    // An enum value with no row in the table gives the empty text.
    return {};
}

// paid and cn pick one of the four main rows: paid with cn gives PaidCn, and neither gives
// FreeCom.
std::string MainHostName(bool paid, bool cn) {
    if (paid) {
        return GetServiceHost(cn ? ServiceHost::PaidCn : ServiceHost::PaidCom);
    }
    return GetServiceHost(cn ? ServiceHost::FreeCn : ServiceHost::FreeCom);
}

std::vector<std::string> ProbeHosts() {
    // Always four names in the fixed order Probe1 to Probe4, each resolved through its own
    // setting.
    return {GetServiceHost(ServiceHost::Probe1), GetServiceHost(ServiceHost::Probe2),
            GetServiceHost(ServiceHost::Probe3), GetServiceHost(ServiceHost::Probe4)};
}

}  // namespace ravel
