// Outside address detection: own addresses, the UDP address echo, the web API's address query, Lanconn and
// the one-hop check.
#include "engine/probe/outside_address.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>

#include "base/ipv4.h"
#include "engine/account/user.h"
#include "engine/net/current_server.h"
#include "platform/linux/interface_addresses.h"
#include "platform/linux/udp_exchange.h"
#include "platform/log.h"
#include "platform/text_encoding.h"
#include "protocol/ddns_server_api.h"

namespace ravel {

namespace {

// Longest dotted IPv4 address text.
constexpr size_t kMaxAddressText = 15;
// The largest echo datagram read; the rest of a longer one is dropped.
constexpr size_t kEchoDatagram = 1024;

// Process-wide Lanconn flag. It starts at 1, so the first GetMyOutIP call goes to the network.
// GetMyOutIP stores 0 only when the detected address equals the machine's own public address, and
// SetLanconn can overwrite it.
std::atomic<int> g_lanconn{1};

// The clock reading of the last echo re-check, as a count of Clock::Duration; kNoRecheck before the first
// check.
constexpr Clock::Duration::rep kNoRecheck = std::numeric_limits<Clock::Duration::rep>::min();
// Stored as a raw tick count so it fits in a std::atomic. CheckPublicNatIpStatusPing
// compare-exchanges it, and ResetEchoRecheckTime puts kNoRecheck back.
std::atomic<Clock::Duration::rep> g_lastRecheck{kNoRecheck};

// An injected address list takes precedence over the interfaces. If reading the interfaces fails,
// the error is logged and the list is still returned.
std::vector<std::string> OwnAddresses(const DetectionOptions& options) {
    if (options.ownAddresses) {
        return options.ownAddresses();
    }
    std::vector<std::string> list;
    if (const int err = os::ReadUpIPv4Addresses(list); err != 0) {
        RAVEL_LOG(CUser, 2, "GetLocalPublicIP getifaddrs failed[%s]\n", std::strerror(err));
    }
    return list;
}

}  // namespace

std::string EchoReplyAddress(std::string_view datagram) {
    const size_t nul = datagram.find('\0');
    const std::string_view text = datagram.substr(0, nul);
    if (text.size() > kMaxAddressText || !IsDottedIPv4(text)) {
        return {};
    }
    return std::string(text);
}

std::string GetIPReplyAddress(std::string_view reply) {
    if (reply.size() < 3 || reply.substr(0, 2) != "00") {
        return {};
    }
    std::string_view text = reply.substr(2);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    if (text.size() > kMaxAddressText || !IsDottedIPv4(text)) {
        return {};
    }
    return std::string(text);
}

bool IsLocalPublicAddress(std::string_view address) {
    if (!IsDottedIPv4(address)) {
        return false;
    }
    // IsDottedIPv4 guarantees two leading parts of one to three digits each.
    unsigned parts[2] = {0, 0};
    size_t i = 0;
    for (unsigned& part : parts) {
        while (i < address.size() && address[i] != '.') {
            part = part * 10 + static_cast<unsigned>(address[i] - '0');
            ++i;
        }
        ++i;
    }
    const unsigned a = parts[0];
    const unsigned b = parts[1];
    return !(a == 10 || a == 127 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) ||
             (a == 169 && b == 254));
}

bool GetLocalPublicIP(std::string& address, const DetectionOptions& options) {
    address.clear();
    // Candidates are taken in the order OwnAddresses yields them; the first acceptable one wins.
    for (const std::string& candidate : OwnAddresses(options)) {
        if (IsLocalPublicAddress(candidate)) {
            address = candidate;
            return true;
        }
    }
    return false;
}

bool _GetMyOutIP_udp_server(CUser& user, std::string& address, const DetectionOptions& options) {
    address.clear();
    const std::string server = m_CurSvrIpAndAdaptor.ServerIp();
    std::string request;
    {
        // The values are copied inside this block, so the account lock is released before the UDP
        // exchange, which can wait up to echoWait.
        const auto account = user.Lock();
        const LoginKeys& keys = account->loginKeys;
        request.append(account->UserName())
            .append(";")
            .append(keys.Key())
            .append(";")
            .append(keys.RandText());
    }
    const std::optional<std::string> wire = Utf8ToWire(request);
    // err starts at EINVAL so that the encoding failure and the non-IPv4 server paths reach the
    // failure branch with an error text.
    int err = EINVAL;
    std::string reply;
    if (!wire) {
        RAVEL_LOG(CUser, 2, "_GetMyOutIP_udp_server: the request cannot be put into the wire encoding\n");
    } else if (!IsDottedIPv4(server)) {
        RAVEL_LOG(CUser, 2, "_GetMyOutIP_udp_server: server [%s] is no IPv4 address\n", server.c_str());
    } else {
        RAVEL_LOG(CUser, 2, "UDP Host:%s %s\n", server.c_str(), server.c_str());
        // The datagram is the text with its terminating NUL.
        const std::string datagram = *wire + '\0';
        err = os::UdpExchange(server, options.echoPort, datagram, kEchoDatagram, options.echoWait,
                              options.stop, reply);
    }
    if (err == 0) {
        // A successful exchange whose reply holds no address leaves address empty, which takes the
        // failure path that logs the reply size.
        address = EchoReplyAddress(reply);
    }
    if (address.empty()) {
        RAVEL_LOG(CUser, 2, "_GetMyOutIP_udp_server:failed Server:%s\n", server.c_str());
        if (err == 0) {
            RAVEL_LOG(CUser, 2, "_GetMyOutIP_udp_server: the reply (%zu bytes) holds no address\n",
                      reply.size());
        } else {
            RAVEL_LOG(CUser, 3, "_GetMyOutIP_udp_server: %s\n", std::strerror(err));
        }
        return false;
    }
    RAVEL_LOG(CUser, 2, "_GetMyOutIP_udp_server:%s\n", server.c_str());
    return true;
}

bool GetMyOutIP(CUser& user, std::string& address, int& lanconn, const DetectionOptions& options) {
    RAVEL_LOG(CUser, 2, "GetMyOutIP \n");
    address.clear();
    std::string local;
    const bool haveLocal = GetLocalPublicIP(local, options);
    // This shortcut sends no traffic. It needs both a current own public address and Lanconn 0
    // from the last detection.
    if (haveLocal && g_lanconn.load() == 0) {
        address = local;
        lanconn = 0;
        return true;
    }
    RAVEL_LOG(CUser, 2, "GetMyOutIP_udp \n");
    bool found = _GetMyOutIP_udp_server(user, address, options);
    // A stop request skips the HTTP fallback, so the call returns false at once.
    if (!found && !options.stop.stop_requested()) {
        RAVEL_LOG(CUser, 2, "GetMyOutIP tcp \n");
        std::string userName, key, randText;
        {
            const auto account = user.Lock();
            userName = account->UserName();
            key = account->loginKeys.Key();
            randText = account->loginKeys.RandText();
        }
        CDDNSServerApi api({GetCurrentServerAddress()});
        api.SetStopToken(options.stop);
        std::string reply;
        api.GetOutIPByDDNSHttp(userName, key, randText, reply);
        address = GetIPReplyAddress(reply);
        found = !address.empty();
        RAVEL_LOG(CUser, 2, "GetMyOutIP tcp End\n");
    }
    lanconn = (found && haveLocal && local == address) ? 0 : 1;
    g_lanconn.store(lanconn);
    return found;
}

int GetLanconn() {
    return g_lanconn.load();
}

void SetLanconn(int value) {
    g_lanconn.store(value);
}

int CheckPublicNatIpStatusPing(CUser& user, const OneHopCheck& oneHop, std::string_view currentAddress,
                               Clock& clock, const DetectionOptions& options) {
    const std::string current(currentAddress);
    // Without a oneHop check the result is 0, meaning the address must be detected again.
    const int result = oneHop ? oneHop(current) : 0;
    RAVEL_LOG(CUser, 2, "CUser::CheckPublicNatIpStatusPing newIP:%s Result:%d \n", current.c_str(), result);
    const Clock::Duration::rep now = clock.Now().time_since_epoch().count();
    Clock::Duration::rep last = kNoRecheck;
    // Only the first caller swaps out kNoRecheck. Setting last to now makes the elapsed time zero,
    // so that call just returns the one-hop result.
    if (g_lastRecheck.compare_exchange_strong(last, now)) {
        last = now;  // the first call starts the re-check time
    }
    // The bound is inclusive. At exactly 60000 ms since the last re-check the one-hop result is
    // still returned; only more than that triggers the echo.
    if (Clock::Duration(now - last) <= kEchoRecheckInterval) {
        return result;
    }
    // Only one caller re-checks per interval.
    if (!g_lastRecheck.compare_exchange_strong(last, now)) {
        return result;
    }
    std::string fresh;
    // After a re-check, the one-hop result is ignored. A failed echo counts as unchanged (1), just
    // like an echo that returns the same address.
    if (!_GetMyOutIP_udp_server(user, fresh, options) || fresh == current) {
        return 1;
    }
    RAVEL_LOG(CUser, 2, "CUser::CheckPublicNatIpStatusPing Find new IP[%s] ,old IP[%s] \n", fresh.c_str(),
              current.c_str());
    return 0;
}

void ResetEchoRecheckTime() {
    // Restoring kNoRecheck makes the next CheckPublicNatIpStatusPing call behave as the first one
    // and start the interval again.
    g_lastRecheck.store(kNoRecheck);
}

}  // namespace ravel
