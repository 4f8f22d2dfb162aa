// ravelctl vpn: the VPN module as the client sees it (available, the link it follows, whether that link
// exists); with --login GROUP the client's VPN login into that group, printing each status polled and the
// address it yields.
#include <cstdio>
#include <string>

#include "engine/account/user.h"
#include "engine/nat/vpn_channel.h"
#include "platform/utility.h"
#include "platform/vpn_module.h"
#include "tools/ravelctl/ravelctl.h"

namespace ravelctl {

int CmdVpn(Args args) {
    const ParsedArgs parsed = ParseArgs(args, {"--login"});
    if (!parsed.error.empty() || !parsed.words.empty()) {
        return ravelctl::BadInput(parsed.error.empty() ? "usage: ravelctl vpn [--login GROUP]"
                                                       : parsed.error);
    }
    const bool login = parsed.Has("--login");
    if (login && parsed.Get("--login").empty()) {
        return BadInput("--login needs a group name");
    }
    if (login) {
        ravel::PrepareVirtualNIC();  // as the worker does before its login
    }
    ravel::VPN& vpn = ravel::TheVPN();
    const bool available = vpn.IsAvailable();
    const auto value = [](const char* name) {
        return ravel::CUtility::GetRegistryValue(ravel::reg::kVpnClientKey, name).value_or(std::string());
    };
    std::string link = value("LinkName");
    if (link.empty()) {
        link = value(ravel::reg::kVirtualNICID);
    }
    std::printf("available=%d\nlink=%s\ninstalled=%d\n", available ? 1 : 0, link.c_str(),
                vpn.IsVirtualAdapterInstalled());
    std::fflush(stdout);
    if (!login) {
        return available ? 0 : 1;
    }
    ravel::CUser user(ravel::CUser::DefaultLogFileName());
    user.SetChannelName(parsed.Get("--login"));
    ravel::VpnLoginOptions options;
    options.onStatus = [](int32_t status) {
        std::printf("status=%d\n", status);
        std::fflush(stdout);
    };
    int32_t status = 0;
    int32_t connection = 0;
    char address[ravel::kVpnAddressBufferSize] = {};
    const int result = ravel::VpnLogin(user, status, connection, address, sizeof address, options);
    std::printf("address=%s\nlogin result=%d\n", address, result);
    vpn.LogoutAtExit();
    return result == 1 ? 0 : 1;
}

}  // namespace ravelctl
