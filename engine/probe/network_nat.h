// Line classification for the main window: whether the machine reaches the Internet through address
// translation of its carrier (two lines see it under different addresses, or the router a few hops out holds
// a private address), or through a carrier whose lines are known to be translated.
#pragma once

#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>

namespace ravel {

class CPing;

// Time-out of each address query and of the carrier page.
inline constexpr int kLineQueryTimeoutMs = 8000;
// At most this many addresses of the second-line echo host are asked, in list order.
inline constexpr size_t kMaxSecondLineAddresses = 4;
// Only this many leading bytes of the carrier page are searched.
inline constexpr size_t kCarrierPageLimit = 65536;

// Results of IsNetworkNAT.
inline constexpr int kLineDirect = 0;         // nothing shows translation by the carrier
inline constexpr int kLineTranslated = 1;     // two lines disagree, or a private router at the chosen hop
inline constexpr int kLineCarrierMarked = 2;  // the carrier page names a carrier known for translated lines

struct NetworkNatOptions {
    int timeoutMs = kLineQueryTimeoutMs;  // each address query and the page
    std::stop_token stop;                 // ends a request under way and skips the rest (result 0)
};

// What IsNetworkNAT found on the steps it ran (empty, or 0, for a step not run or without an answer).
struct LineFindings {
    std::string first;   // the address the current server tells
    std::string second;  // the address the second line tells
    int ttl = 0;         // the TTL of the ping
    std::string hop;     // who answered that ping (a dotted address)
    int carrier = 0;     // FindCarrierName of the page
};

// The carrier named in a GBK page: 1 for "铁通", 2 for "移动", 3 for "长城宽带" (asked in this order), 0
// when none is. The page is read character by character (a GBK lead byte 0x81..0xFE takes the next byte
// with it), so a name counts only where it starts on a character, and only within the first
// kCarrierPageLimit bytes. Pure; any thread.
int FindCarrierName(std::string_view page);

// True for a dotted IPv4 address in 10/8 or 172.16/12: a carrier router with such an address translates.
// Pure; any thread.
bool IsCarrierPrivateHop(std::string_view address);

// Classifies the line (blocking, up to about two address queries per line, one ping and one page, each
// bounded by options.timeoutMs or the ping's 1000 ms):
//  1. "http://<current server>:5353/client_getIP.php?" gives the first address;
//  2. the same query to the addresses of the second-line echo host (HostEchoSecondLine: a dotted address
//     stands for itself, a name goes through RobustResolveDNSName; at most kMaxSecondLineAddresses), the
//     first that answers gives the second address; both differ -> 1;
//  3. one echo through ping to HostPing with TTL 3 when the LAN is connected, else 2; the router that
//     answers at that hop in 10/8 or 172.16/12 -> 1;
//  4. the page IPEchoPage naming a carrier of FindCarrierName -> 2; otherwise 0.
// Only replies whose address (GetIPReplyAddress) and hop addresses that are dotted IPv4 count; anything
// else is no address and skips its step. Logs "Query:%s %s\n" per query and "IsNetworkNAT IP:%s,%s\n".
// Keeps no state. The thread that owns ping.
// findings, when given, receives what the steps found.
int IsNetworkNAT(CPing& ping, const NetworkNatOptions& options = {}, LineFindings* findings = nullptr);

}  // namespace ravel
