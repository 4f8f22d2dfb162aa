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
#include "engine/nat/vpn_channel.h"
#include "engine/net/adapter_binding.h"
#include "engine/probe/ping.h"
#include "engine/ui_post.h"
#include "ipc/ui_messages.h"
#include "ipc/user_segments.h"
#include "platform/linux/speaker.h"
#include "platform/log.h"
#include "platform/modules.h"
#include "platform/utility.h"
#include "platform/vpn_module.h"

namespace ravel {
// One speaker is opened at first use and kept. The lock makes concurrent calls take turns. Each
// sweep is 34 tones (220 to 1210 Hz in steps of 30) of 5 ms, about 170 ms, so three sweeps take
// about 0.5 s. A stop silences the speaker and returns at once.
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

// Every operation that uses the account captures a pointer to user, so the returned ops must not
// outlive that account.
WorkerOps DefaultWorkerOps(CUser& user) {
    WorkerOps ops;
    CUser* account = &user;

    ops.getMyOutIP = [account](std::string& address, int& lanconn, const std::stop_token& stop) {
        DetectionOptions options;
        // The stop token goes in through the detection options, so detection can end when the
        // worker is stopped.
        options.stop = stop;
        return GetMyOutIP(*account, address, lanconn, options);
    };
    ops.getMyOutIPUdp = [account](std::string& address, const std::stop_token& stop) {
        DetectionOptions options;
        options.stop = stop;
        return _GetMyOutIP_udp_server(*account, address, options);
    };
    ops.makeOneHop = []() -> OneHopCheck {
        // Each OneHopCheck owns its ping object, shared by its copies. It returns 1 when the ping
        // succeeds and 0 otherwise.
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
    ops.hasUnansweredChanges = [] { return HasUnansweredChanges(); };

    ops.natMode = [] { return GetNatMode(); };
    ops.getNATServerIP = [](std::string& address) { GetNATServerIP(address); };
    ops.getYunNATServerIP = [](std::string& address) { GetYunNATServerIP(address); };
    ops.checkAndRunYunParseProgram = [](const std::stop_token& stop) {
        YunProxySupervisor* supervisor = TheYunProxySupervisor();
        // With no supervisor the result is 1, so the worker's wait pass keeps waiting instead of
        // detecting again.
        return supervisor != nullptr ? supervisor->CheckAndRunYunParseProgram(stop) : 1;
    };

    ops.getIsHaveAdapter = [] { return TheVPN().GetIsHaveAdapter() != 0; };
    ops.prepareVirtualNIC = [] { PrepareVirtualNIC(); };
    ops.vpnLogin = [account](int& status, int& connection, std::string& address,
                             const std::stop_token& stop) {
        // The worker's int values are copied into the int32_t that VpnLogin takes, and the results
        // are copied back.
        int32_t status32 = status;
        int32_t connection32 = connection;
        // A zeroed buffer receives the VPN address; it becomes address only when the login returns
        // 1, and otherwise address is empty.
        char buffer[32] = {};
        VpnLoginOptions options;
        options.stop = stop;
        const int result = VpnLogin(*account, status32, connection32, buffer, sizeof buffer, options);
        status = status32;
        connection = connection32;
        address = result == 1 ? std::string(buffer) : std::string();
        return result;
    };
    ops.logOutVPN = [](int32_t value) { TheVPN().LogOutVPN(value); };
    ops.changeVPNGroup = [account] { return ChangeVPNGroup(*account); };
    ops.haveIPConflict = [](std::string_view vpnAddress) { return HaveIPConflict(vpnAddress); };
    ops.checkNatNomalAndNatMobileStatus = [](int& status, int& connection) {
        int32_t status32 = status;
        int32_t connection32 = connection;
        const int result = CheckNatNomalAndNatMobileStatus(status32, connection32);
        status = status32;
        connection = connection32;
        return result;
    };
    ops.isTandorPro = [](std::string& adapterName) { return IsTandorPro(adapterName); };
    ops.getTandorProIp = [](const std::string& adapterName, std::string& address) {
        return GetTandorProIp(adapterName, address);
    };

    ops.changeCheckMethod = [account] {
        // The option is read under the account's user name; a missing value counts as "" and so as
        // off.
        return CUtility::GetRegistryValue(account->GetUserName(), reg::kChangeCheckMethod).value_or("") ==
               "1";
    };
    ops.isAutoDial = [] { return CUtility::ReadClientOptions().isAutoDial != 0; };
    ops.setVpnClientValue = [](std::string_view name, std::string_view text) {
        CUtility::SetRegistryValue(reg::kVpnClientKey, name, text);
    };
    ops.sendUiMessage = [](int32_t code) {
        // With no section set open, no message is sent.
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
