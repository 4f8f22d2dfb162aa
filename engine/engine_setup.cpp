// The engine's wiring for the process-wide account.
#include "engine/engine_setup.h"

#include <memory>

#include "engine/account/login.h"
#include "engine/account/user.h"
#include "engine/nat/nat_channels.h"
#include "ipc/user_segments.h"

namespace ravel {

// The NAT hooks look the supervisor up through TheYunProxySupervisor at each call instead of
// capturing it, so a later SetYunProxySupervisor (a second install, or UninstallEngine) takes
// effect for them, and with no supervisor they do nothing.
void InstallEngine(const YunProxyOptions& proxyOptions) {
    InstallEngineHostResolver();

    YunProxyHooks proxyHooks;
    // The supervisor's re-parse runs the process-wide account's Yun domain step under the stop
    // token the supervisor passes in.
    proxyHooks.reparse = [](const std::stop_token& stop) { CUser::Instance()._ParseNATYunDomains(stop); };
    proxyHooks.readTable = [] {
        // The table is read at each call and copied into a vector, so the caller gets its own
        // entries.
        const NatMapTable table = ReadNatMapTable();
        return std::vector<NatMapEntry>(table.begin(), table.end());
    };
    SetYunProxySupervisor(std::make_unique<YunProxySupervisor>(proxyOptions, std::move(proxyHooks)));

    NatProxyHooks natHooks;
    natHooks.endProxy = [] {
        if (YunProxySupervisor* supervisor = TheYunProxySupervisor()) {
            supervisor->EndProxy();
        }
    };
    natHooks.checkAndRun = [] {
        if (YunProxySupervisor* supervisor = TheYunProxySupervisor()) {
            supervisor->CheckAndRunYunParseProgram();
        }
    };
    SetNatProxyHooks(std::move(natHooks));

    LoginHooks loginHooks;
    loginHooks.clearNatState = [] { CUser::Instance().ClearNatState(); };
    // The rank character picks the NAT step: '4' plain, '5' mobile, '6' Yun; any other rank does
    // nothing.
    loginHooks.natStep = [](char rank, const std::stop_token& stop) {
        CUser& user = CUser::Instance();
        switch (rank) {
            case '4':
                user._ParseNATDomains(stop);
                break;
            case '5':
                user._ParseNATMobileDomains(stop);
                break;
            case '6':
                user._ParseNATYunDomains(stop);
                break;
            default:
                break;
        }
    };
    // A phone verification can be answered only while another process (the desktop side) holds the
    // account's message section open.
    loginHooks.desktopSideHolds = [] {
        UserSegments* segments = TheUserSegments();
        // With no section set open there is no desktop side to ask, so the answer is false.
        return segments != nullptr && segments->uiMessage.IsHeldElsewhere();
    };
    SetLoginHooks(std::move(loginHooks));
}

// The hooks are cleared first and the supervisor is destroyed last, so nothing installed here can
// still reach it.
void UninstallEngine() {
    SetLoginHooks({});
    SetNatProxyHooks({});
    SetYunProxySupervisor(nullptr);
}

}  // namespace ravel
