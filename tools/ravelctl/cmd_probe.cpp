// ravelctl probe: runs every path of the outside address detection with the client's engine objects and
// prints one line per path: the machine's own public address, the echo, the web API's address query, the
// detection itself with Lanconn, the ICMP socket and router test, the one-hop check and the line class.
#include <cstdio>
#include <string>
#include <vector>

#include "base/ipv4.h"
#include "engine/account/confirmation.h"
#include "engine/account/user.h"
#include "engine/engine_setup.h"
#include "engine/net/current_server.h"
#include "engine/probe/name_resolution.h"
#include "engine/probe/network_nat.h"
#include "engine/probe/outside_address.h"
#include "engine/probe/ping.h"
#include "protocol/ddns_server_api.h"
#include "tools/ravelctl/output.h"
#include "tools/ravelctl/ravelctl.h"

namespace ravelctl {
namespace {

constexpr const char* kUsage = "usage: ravelctl probe [--user U --password-stdin] [--server ADDR]...";

std::string OrNone(const std::string& address) {
    return address.empty() ? std::string("none") : address;
}

const char* RouterName(ravel::RouterTest result) {
    switch (result) {
        case ravel::RouterTest::Honoured:
            return "ok";
        case ravel::RouterTest::IgnoresTTL:
            return "ignores-ttl";
        case ravel::RouterTest::NoDns:
            return "no-dns";
        case ravel::RouterTest::NotRun:
            break;
    }
    return "untested";
}

// One line per followed name of the logged-in account (bLocalIP set), "dns <name> <server> <answer>
// match|differs": what the account's name servers (asked in turn) answer, against the outside address (the
// VPN address for a NAT channel name). "dns none no-name-server" when the account names none.
void PrintFollowedNameLines(ravel::CUser& user, const std::string& outside) {
    ravel::NameServerList servers;
    if (servers.Refresh(user) == 0) {
        Out("dns none no-name-server");
        return;
    }
    const std::string vpn = user.GetVpnAddress();
    for (const auto& group : user.GetDomainGroups()) {
        if (!group) {
            continue;
        }
        for (const auto& record : group->records) {
            if (record.IsFree() || record.bLocalIP == 0) {
                continue;
            }
            const std::string name = ravel::DnsQueryName(record.Host(), group->Name());
            const std::string server = servers.Current();
            servers.Advance();
            std::string answer;
            (void)ravel::QueryNameServer(server, name, answer);
            const std::string& expected = record.natChannel != 0 ? vpn : outside;
            std::string line = "dns " + name;
            line += " " + server;
            line += " " + OrNone(answer);
            line += !answer.empty() && answer == expected ? " match" : " differs";
            Out(line);
        }
    }
}

}  // namespace

int CmdProbe(Args args) {
    // --server may repeat; the option parser keeps one value per name, so take them out first.
    std::vector<std::string> servers;
    std::vector<std::string> rest;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--server") {
            if (i + 1 == args.size() || !ravel::IsDottedIPv4(args[i + 1])) {
                return BadInput("option --server needs a dotted IPv4 address");
            }
            servers.push_back(args[++i]);
        } else {
            rest.push_back(args[i]);
        }
    }
    const ParsedArgs parsed = ParseArgs(rest, {"--user"}, {"--password-stdin"});
    if (!parsed.error.empty()) {
        return BadInput(parsed.error);
    }
    const std::string userName = parsed.Get("--user");
    if (!parsed.words.empty() || parsed.Has("--password-stdin") != !userName.empty() ||
        (parsed.Has("--user") && userName.empty())) {
        return BadInput(kUsage);
    }
    std::string password;
    if (!userName.empty()) {
        if (!ReadPasswordLine(password)) {
            return BadInput("no password on standard input");
        }
    }
    // The first --server is the current server until a login picks the one that answers.
    if (!servers.empty()) {
        ravel::SetCurrentServerAddress(servers.front());
        ravel::m_CurSvrIpAndAdaptor.SetServerIp(servers.front());
    }

    ravel::YunProxyOptions proxyOptions;
    proxyOptions.accountName = userName;
    ravel::InstallEngine(proxyOptions);
    ravel::CUser& user = ravel::CUser::Instance();
    bool loggedIn = false;
    if (!userName.empty()) {
        std::string message;
        ravel::CUser::LoginOutcome outcome = ravel::CUser::LoginOutcome::Network;
        loggedIn = user.Login(userName, password, message, {}, &outcome);
        Out(std::string("login ") + OutcomeName(outcome));
    }
    bool found = false;

    std::string local;
    ravel::GetLocalPublicIP(local);
    Out("local " + OrNone(local));
    found = found || !local.empty();

    std::string outside;
    if (loggedIn) {
        std::string echo;
        found = ravel::_GetMyOutIP_udp_server(user, echo) || found;
        Out("echo " + (echo.empty() ? std::string("failed") : echo));

        const ravel::LoginKeys keys = user.GetLoginKeys();
        ravel::CDDNSServerApi api({ravel::GetCurrentServerAddress()});
        std::string reply;
        api.GetOutIPByDDNSHttp(userName, std::string(keys.Key()), std::string(keys.RandText()), reply);
        const std::string http = ravel::GetIPReplyAddress(reply);
        found = found || !http.empty();
        Out("http " + (http.empty() ? std::string("failed") : http));

        int lanconn = 1;
        found = ravel::GetMyOutIP(user, outside, lanconn) || found;
        Out("outside " + OrNone(outside) + " lanconn=" + std::to_string(lanconn));
    } else {
        Out("echo skipped");
        Out("http skipped");
        Out("outside skipped");
    }

    ravel::CPing ping;
    Out(std::string("ping socket=") + ping.SocketKindName() +
        " router=" + RouterName(ping.RouterTestResult()));

    if (outside.empty()) {
        Out("hop1 skipped");
    } else {
        std::string from;
        const ravel::OneHopCheck oneHop = [&](std::string_view address) {
            return ping.Ping(std::string(address), 1, &from) ? 1 : 0;
        };
        const int result = ravel::CheckPublicNatIpStatusPing(user, oneHop, outside);
        Out("hop1 " + outside + " result=" + std::to_string(result) + " from=" + OrNone(from));
    }

    ravel::LineFindings line;
    const int lineClass = ravel::IsNetworkNAT(ping, {}, &line);
    found = found || !line.first.empty();
    Out("line first=" + OrNone(line.first) + " second=" + OrNone(line.second) +
        " ttl=" + std::to_string(line.ttl) + " hop=" + OrNone(line.hop) +
        " carrier=" + std::to_string(line.carrier) + " class=" + std::to_string(lineClass));

    if (loggedIn) {
        PrintFollowedNameLines(user, outside);
    }
    ravel::UninstallEngine();
    return found ? 0 : 1;
}

}  // namespace ravelctl
