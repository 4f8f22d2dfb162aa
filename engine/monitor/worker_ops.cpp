// The worker's operations bound to the real functions.
#include "engine/monitor/worker_ops.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "base/stop_wait.h"
#include "engine/account/refresh.h"
#include "engine/account/user.h"
#include "engine/nat/nat_channels.h"
#include "engine/nat/proxy_supervisor.h"
#include "engine/net/adapter_binding.h"
#include "engine/probe/ping.h"
#include "engine/ui_post.h"
#include "ipc/ui_messages.h"
#include "ipc/user_segments.h"
#include "platform/linux/speaker.h"
#include "platform/log.h"
#include "platform/modules.h"
#include "platform/utility.h"

namespace ravel {
namespace {

void LogNotBound(const char* name) {
    RAVEL_LOG(Ravel, 4, "WorkerOps %s is not bound\n", name);
}

}  // namespace

void PlayRedialSweeps(const std::stop_token& stop) {
    static std::mutex speakerLock;
    static std::unique_ptr<os::Speaker> speaker;
    std::lock_guard held(speakerLock);
    if (!speaker) {
        speaker = os::OpenSpeaker();
    }
    if (!speaker->Available()) {
        return;
    }
    constexpr std::chrono::milliseconds kToneLength{5};
    for (int sweep = 0; sweep < 3; ++sweep) {
        for (unsigned hz = 220; hz <= 1210; hz += 30) {
            (void)speaker->Tone(hz);
            if (!SleepUnlessStopped(stop, kToneLength)) {
                (void)speaker->Tone(0);
                return;
            }
        }
    }
    (void)speaker->Tone(0);
}

WorkerOps DefaultWorkerOps(CUser& user) {
    WorkerOps ops;
    CUser* account = &user;

    ops.getMyOutIP = [account](std::string& address, int& lanconn, const std::stop_token& stop) {
        DetectionOptions options;
        options.stop = stop;
        return GetMyOutIP(*account, address, lanconn, options);
    };
    ops.getMyOutIPUdp = [account](std::string& address, const std::stop_token& stop) {
        DetectionOptions options;
        options.stop = stop;
        return _GetMyOutIP_udp_server(*account, address, options);
    };
    ops.makeOneHop = []() -> OneHopCheck {
        auto ping = std::make_shared<CPing>();
        return [ping](std::string_view address) { return ping->Ping(std::string(address), 1) ? 1 : 0; };
    };
    ops.checkPublicNatIpStatusPing = [account](const OneHopCheck& oneHop, std::string_view address,
                                               const std::stop_token& stop) {
        DetectionOptions options;
        options.stop = stop;
        return CheckPublicNatIpStatusPing(*account, oneHop, address, DefaultClock(), options);
    };

    ops.refreshAddress = [account](const std::string& address, const std::string& vpnAddress,
                                   const std::stop_token& stop) {
        (void)RefreshAddress(*account, address, vpnAddress, stop);
    };
    ops.resubmitMarks = [account](const std::stop_token& stop) {
        (void)ResubmitUnansweredChanges(*account, stop);
    };

    ops.natMode = [] { return GetNatMode(); };
    ops.getNATServerIP = [](std::string& address) { GetNATServerIP(address); };
    ops.getYunNATServerIP = [](std::string& address) { GetYunNATServerIP(address); };
    ops.checkAndRunYunParseProgram = [](const std::stop_token& stop) {
        YunProxySupervisor* supervisor = TheYunProxySupervisor();
        return supervisor != nullptr ? supervisor->CheckAndRunYunParseProgram(stop) : 1;
    };

    ops.getIsHaveAdapter = [] {
        LogNotBound("getIsHaveAdapter");
        return false;
    };
    ops.prepareVirtualNIC = [] { LogNotBound("prepareVirtualNIC"); };
    ops.vpnLogin = [](int& /*status*/, int& /*connection*/, std::string& address, const std::stop_token&) {
        LogNotBound("vpnLogin");
        address.clear();
        return 0;
    };
    ops.logOutVPN = [](int32_t /*value*/) { LogNotBound("logOutVPN"); };
    ops.changeVPNGroup = [] {
        LogNotBound("changeVPNGroup");
        return false;
    };
    ops.haveIPConflict = [](std::string_view vpnAddress) { return HaveIPConflict(vpnAddress); };
    ops.checkNatNomalAndNatMobileStatus = [](int& /*status*/, int& /*connection*/) {
        LogNotBound("checkNatNomalAndNatMobileStatus");
        return 0;
    };
    ops.isTandorPro = [](std::string& adapterName) {
        LogNotBound("isTandorPro");
        adapterName.clear();
        return false;
    };
    ops.getTandorProIp = [](const std::string& /*adapterName*/, std::string& address) {
        LogNotBound("getTandorProIp");
        address.clear();
        return false;
    };

    ops.changeCheckMethod = [account] {
        return CUtility::GetRegistryValue(account->GetUserName(), reg::kChangeCheckMethod).value_or("") ==
               "1";
    };
    ops.isAutoDial = [] { return CUtility::ReadClientOptions().isAutoDial != 0; };
    ops.setVpnClientValue = [](std::string_view name, std::string_view text) {
        CUtility::SetRegistryValue(reg::kVpnClientKey, name, text);
    };
    ops.sendUiMessage = [](int32_t code) {
        if (UserSegments* segments = TheUserSegments()) {
            (void)SendUIMessage(segments->uiMessage, code);
        }
    };
    ops.post = [](uint32_t message, uint32_t id) { (void)PostToUi(message, id); };
    ops.addLogEntry = [account](int type, std::string_view text) { account->AddLogEntry(type, text); };
    ops.beep = [](const std::stop_token& stop) { PlayRedialSweeps(stop); };

    ops.startAutoUpdateExe = [] { (void)update::StartAutoUpdateExe(CUtility::GetRegistryRoot()); };
    ops.runAuApplet = [] { (void)update::RunAuApplet(); };
    return ops;
}

}  // namespace ravel
