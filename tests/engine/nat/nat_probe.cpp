// A client-like process for the NAT tests: logs a user in through the web API, runs the NAT step of the
// account's rank and the group check, and prints what came of them; its debug log lands in the state folder.
// Usage: nat_probe SERVER USER PASSWORD
#include <cstdio>
#include <string>

#include "engine/account/user.h"
#include "engine/nat/nat_channels.h"
#include "engine/net/current_server.h"
#include "ipc/user_segments.h"
#include "protocol/ddns_server_api.h"
#include "protocol/server_messages.h"

int main(int argc, char** argv) {
    using namespace ravel;
    if (argc != 4) {
        std::fprintf(stderr, "usage: nat_probe SERVER USER PASSWORD\n");
        return 2;
    }
    const std::string server = argv[1];
    const std::string user = argv[2];
    const std::string password = argv[3];
    CUser& account = CUser::Instance();
    account.SetLoggedInUser(user, password);
    std::string reply;
    std::string message;
    {
        CDDNSServerApi api({server});
        if (!api.Login(user, password, false, reply) || !ErrorToClientMsg(reply, message)) {
            std::printf("login failed [%s]\n", reply.c_str());
            return 1;
        }
    }
    account.ParseLoginKeys(reply);
    account.ParseDomainList(reply);
    m_CurSvrIpAndAdaptor.SetServerIp(server);
    SetCurrentServerAddress(server);
    SetUserSegments(OpenUserSegments(user, true));
    account.ClearNatState();
    std::string code;
    account.IsFreeAccount(&code);
    switch (code.size() > 1 ? code[1] : '0') {
        case '4':
            account._ParseNATDomains();
            break;
        case '5':
            account._ParseNATMobileDomains();
            break;
        case '6':
            account._ParseNATYunDomains();
            break;
        default:
            break;
    }
    const int group = account.CheckGroupType(user, password, message);
    std::printf("mode=%d channel=%s group=%d\n", GetNatMode(), account.GetChannelName().c_str(), group);
    SetUserSegments(nullptr);
    return 0;
}
