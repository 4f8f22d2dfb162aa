// Line classification: two lines' view of the machine's address, the carrier's router a few hops out, and
// the carrier page.
#include "engine/probe/network_nat.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base/ipv4.h"
#include "base/text_encoding.h"
#include "engine/net/current_server.h"
#include "engine/probe/name_resolution.h"
#include "engine/probe/outside_address.h"
#include "engine/probe/ping.h"
#include "platform/linux/lan_state.h"
#include "platform/log.h"
#include "protocol/http_transport.h"
#include "protocol/service_hosts.h"

namespace ravel {
namespace {

// Longest reply text written into a log line.
constexpr int kLoggedReply = 200;

// The carrier names of FindCarrierName, in the order they are asked for (UTF-8 here, searched in GBK).
constexpr std::array<const char*, 3> kCarrierNames = {"铁通", "移动", "长城宽带"};

// One parameterless address query to server. The address the reply tells, or empty.
std::string QueryAddress(const std::string& server, const NetworkNatOptions& options) {
    if (options.stop.stop_requested()) {
        return {};
    }
    const std::string url = "http://" + server + ":5353/client_getIP.php?";
    const std::string reply = HttpGet(url, options.timeoutMs, {}, {}, options.stop);
    RAVEL_LOG(Ravel, 2, "Query:%s %.*s\n", url.c_str(),
              static_cast<int>(std::min<size_t>(reply.size(), kLoggedReply)), reply.c_str());
    return GetIPReplyAddress(reply);
}

// The addresses of the second-line echo host, at most kMaxSecondLineAddresses.
std::vector<std::string> SecondLineAddresses() {
    const std::string host = GetServiceHost(ServiceHost::EchoSecondLine);
    std::vector<std::string> list;
    if (IsDottedIPv4(host)) {
        list.push_back(host);
    } else if (!host.empty()) {
        RobustResolveDNSName(host, list, true);
    }
    if (list.size() > kMaxSecondLineAddresses) {
        list.resize(kMaxSecondLineAddresses);
    }
    return list;
}

// True when the GBK text name starts at a character of page.
bool ContainsGbk(std::string_view page, std::string_view name) {
    if (name.empty()) {
        return false;
    }
    for (size_t i = 0; i + name.size() <= page.size();) {
        if (page.compare(i, name.size(), name) == 0) {
            return true;
        }
        const auto lead = static_cast<unsigned char>(page[i]);
        i += (lead >= 0x81 && lead <= 0xFE) ? 2 : 1;
    }
    return false;
}

}  // namespace

int FindCarrierName(std::string_view page) {
    page = page.substr(0, kCarrierPageLimit);
    for (size_t i = 0; i < kCarrierNames.size(); ++i) {
        const std::optional<std::string> gbk = ConvertEncoding(kCarrierNames[i], "UTF-8", "GBK");
        if (gbk && ContainsGbk(page, *gbk)) {
            return static_cast<int>(i) + 1;
        }
    }
    return 0;
}

bool IsCarrierPrivateHop(std::string_view address) {
    if (!IsDottedIPv4(address)) {
        return false;
    }
    // IsDottedIPv4 guarantees two leading parts of one to three digits each.
    unsigned parts[2] = {0, 0};
    size_t i = 0;
    for (unsigned& part : parts) {
        for (; address[i] != '.'; ++i) {
            part = part * 10 + static_cast<unsigned>(address[i] - '0');
        }
        ++i;
    }
    return parts[0] == 10 || (parts[0] == 172 && parts[1] >= 16 && parts[1] <= 31);
}

int IsNetworkNAT(CPing& ping, const NetworkNatOptions& options, LineFindings* findings) {
    LineFindings local;
    LineFindings& found = findings != nullptr ? *findings : local;
    found = LineFindings{};
    found.first = QueryAddress(GetCurrentServerAddress(), options);
    const std::vector<std::string> secondLine =
        options.stop.stop_requested() ? std::vector<std::string>{} : SecondLineAddresses();
    for (const std::string& address : secondLine) {
        found.second = QueryAddress(address, options);
        if (!found.second.empty() || options.stop.stop_requested()) {
            break;
        }
    }
    RAVEL_LOG(Ravel, 2, "IsNetworkNAT IP:%s,%s\n", found.first.c_str(), found.second.c_str());
    if (!found.first.empty() && !found.second.empty() && found.first != found.second) {
        return kLineTranslated;
    }
    if (options.stop.stop_requested()) {
        return kLineDirect;
    }

    found.ttl = os::IsLanConnected() ? 3 : 2;
    std::string hop;
    ping.Ping(GetServiceHost(ServiceHost::PingHost), static_cast<uint8_t>(found.ttl), &hop);
    if (IsDottedIPv4(hop)) {
        found.hop = hop;
    }
    RAVEL_LOG(Ravel, 3, "IsNetworkNAT hop %d:%s\n", found.ttl, found.hop.c_str());
    if (IsCarrierPrivateHop(found.hop)) {
        return kLineTranslated;
    }
    if (options.stop.stop_requested()) {
        return kLineDirect;
    }

    const std::string page =
        HttpGet(GetServiceHost(ServiceHost::IPEchoPage), options.timeoutMs, {}, {}, options.stop);
    found.carrier = FindCarrierName(page);
    RAVEL_LOG(Ravel, 3, "IsNetworkNAT page of %zu bytes, carrier %d\n", page.size(), found.carrier);
    return found.carrier != 0 ? kLineCarrierMarked : kLineDirect;
}

}  // namespace ravel
