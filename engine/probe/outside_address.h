// Outside address detection: the machine's own public address, the address echo over UDP to the current
// server, the web API's address query, the Lanconn flag (whether the machine holds its outside address
// itself) and the cheap one-hop check that the worker repeats while it waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace ravel {

class CUser;

// The port of the service's address echo.
inline constexpr uint16_t kEchoPort = 5353;
// How long one echo exchange waits for its reply.
inline constexpr std::chrono::milliseconds kEchoWait{3000};
// The one-hop check asks the echo again when more than this has passed since it last did.
inline constexpr std::chrono::milliseconds kEchoRecheckInterval{60000};

// ---- reply checks (pure; any thread) --------------------------------------------------------------------

// The address an echo datagram tells: its bytes up to the first NUL (all of them when there is none), when
// these are at most 15 bytes and a dotted IPv4 address; else empty.
std::string EchoReplyAddress(std::string_view datagram);
// The address of a client_getIP.php reply: the text after the result code "00", with line ends (CR, LF) at
// its end trimmed, when it is a dotted IPv4 address; else (another code, nothing after "00", anything else
// after it) empty.
std::string GetIPReplyAddress(std::string_view reply);
// True for a dotted IPv4 address that may be the machine's own public address: not in 10/8, 172.16/12,
// 192.168/16, 169.254/16 or 127/8.
bool IsLocalPublicAddress(std::string_view address);

// ---- detection ----------------------------------------------------------------------------------------

struct DetectionOptions {
    std::chrono::milliseconds echoWait = kEchoWait;  // the echo's wait for its reply
    uint16_t echoPort = kEchoPort;
    std::stop_token stop;  // ends the echo's wait and the address query at once
    // The machine's own IPv4 addresses in order; empty: those of the interfaces that are up.
    std::function<std::vector<std::string>()> ownAddresses;
};

// The machine's first own address that IsLocalPublicAddress accepts, written to address (cleared first).
// False when there is none. Any thread.
bool GetLocalPublicIP(std::string& address, const DetectionOptions& options = {});

// One echo exchange with the current server (m_CurSvrIpAndAdaptor.sServerIp, port options.echoPort): the
// request "user;key;randText" NUL in the wire encoding goes from a socket connected to that address, and the
// first datagram from it within options.echoWait is the reply, which counts only when EchoReplyAddress finds
// an address in it. True with address set (cleared first) when it does. Logs "UDP Host:%s %s\n" before the
// request and "_GetMyOutIP_udp_server:%s\n" or "_GetMyOutIP_udp_server:failed Server:%s\n". Reads the
// account's values under its lock, never holds it across the exchange. Any thread.
bool _GetMyOutIP_udp_server(CUser& user, std::string& address, const DetectionOptions& options = {});

// The outside address: the machine's own public address when the last detection showed that it is the
// outside address (Lanconn 0; no traffic), else the echo, else client_getIP.php to the current server
// address (GetIPReplyAddress decides). address is cleared first and holds a dotted IPv4 address only when
// the result is true. lanconn receives (and the process-wide Lanconn keeps) 0 when the detected address is
// the machine's own public address, 1 otherwise, failure included. Logs "GetMyOutIP \n", "GetMyOutIP_udp
// \n", "GetMyOutIP tcp \n", "GetMyOutIP tcp End\n" on the paths taken. Any thread.
bool GetMyOutIP(CUser& user, std::string& address, int& lanconn, const DetectionOptions& options = {});

// The process-wide Lanconn: 1 at start (the first detection goes to the network). Any thread.
int GetLanconn();
void SetLanconn(int value);

// ---- the one-hop check ---------------------------------------------------------------------------------

// One ICMP echo with TTL 1 to address: 1 when the first hop (the machine's own router) answered it.
using OneHopCheck = std::function<int(std::string_view address)>;

// The worker's cheap check while it waits: 1 while the outside address may be taken as unchanged, 0 when it
// must be detected again. Runs oneHop on currentAddress and logs "CUser::CheckPublicNatIpStatusPing
// newIP:%s Result:%d \n"; returns its result unless more than kEchoRecheckInterval has passed on clock since
// the echo re-check (the first call starts that time). Then one echo exchange (options) runs: a failed
// exchange or the same address gives 1; another address is logged ("CUser::CheckPublicNatIpStatusPing Find
// new IP[%s] ,old IP[%s] \n") and gives 0. The re-check time is process-wide. Any thread.
int CheckPublicNatIpStatusPing(CUser& user, const OneHopCheck& oneHop, std::string_view currentAddress,
                               Clock& clock = DefaultClock(), const DetectionOptions& options = {});
// Forgets the re-check time (the next check starts it again). Tests.
void ResetEchoRecheckTime();

}  // namespace ravel
