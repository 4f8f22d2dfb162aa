// The engine's wiring for the process-wide account.
#include "engine/engine_setup.h"

#include <memory>

#include "engine/account/login.h"
#include "engine/account/user.h"
#include "engine/nat/nat_channels.h"
#include "ipc/user_segments.h"

namespace ravel {

void InstallEngine(const YunProxyOptions& proxyOptions) {
    InstallEngineHostResolver();

    YunProxyHooks proxyHooks;
    proxyHooks.reparse = [] { CUser::Instance()._ParseNATYunDomains(); };
    proxyHooks.readTable = [] {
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
    loginHooks.natStep = [](char rank) {
        CUser& user = CUser::Instance();
        switch (rank) {
            case '4':
                user._ParseNATDomains();
                break;
            case '5':
                user._ParseNATMobileDomains();
                break;
            case '6':
                user._ParseNATYunDomains();
                break;
            default:
                break;
        }
    };
    // A phone verification can be answered only while another process (the desktop side) holds the
    // account's message section open.
    loginHooks.desktopSideHolds = [] {
        UserSegments* segments = TheUserSegments();
        return segments != nullptr && segments->uiMessage.IsHeldElsewhere();
    };
    SetLoginHooks(std::move(loginHooks));
}

void UninstallEngine() {
    SetLoginHooks({});
    SetNatProxyHooks({});
    SetYunProxySupervisor(nullptr);
}

}  // namespace ravel
