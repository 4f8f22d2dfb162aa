// The group check after a login: whether the account's group type lets this client run it.
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "engine/account/user.h"
#include "engine/nat/nat_channels.h"
#include "platform/log.h"
#include "platform/utility.h"
#include "protocol/ddns_server_api.h"
#include "protocol/server_messages.h"

namespace ravel {
namespace {

// Programs of the remote-access client: while one runs, a group type "02" account may be used here.
constexpr std::array<std::string_view, 3> kRemoteAccessPrograms = {"DODaru", "PLWebServer", "PLWebHelper"};

bool RemoteAccessRuns() {
    for (const std::string_view program : kRemoteAccessPrograms) {
        if (CUtility::GetProcessidFromName(program) != 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

int CUser::CheckGroupType(std::string_view userName, std::string_view password, std::string& message,
                          std::stop_token stop) {
    RAVEL_LOG(CUser, 2, "CUser::CheckGroupType\n");
    std::string reply;
    bool answered = false;
    {
        CDDNSServerApi api({NatRequestServer()});
        api.SetStopToken(std::move(stop));
        answered = api.CheckGroupType(userName, password, reply);
    }
    const char* messageKey = nullptr;
    if (!answered) {
        messageKey = kMsgNetworkErr;
    } else {
        // The code: the last two of the reply's first nine characters ("Result:" and two digits).
        const std::string_view head = std::string_view(reply).substr(0, 9);
        const std::string code(head.substr(head.size() - 2));
        RAVEL_LOG(CUser, 1, "CUser::CheckGroupType Url[%s] Result[%s]\n", reply.c_str(), code.c_str());
        if (code == "00") {
            return 1;
        }
        if (code == "02") {
            if (RemoteAccessRuns()) {
                return 1;
            }
            messageKey = kMsgCheckEslAccount;
        } else {
            messageKey = kMsgUserPasswdErr;
        }
    }
    message = ServerMessageText(messageKey);
    AddLogEntry(kLogFailure, message);
    return 0;
}

}  // namespace ravel
