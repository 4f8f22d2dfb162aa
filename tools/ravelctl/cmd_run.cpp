// ravelctl run: a silent client's main job on the command line, with the client's own engine objects: the
// section set and its message loop, CUser::Login and the group check, then the monitor and its worker (and
// the notice page), driven by the client's message queue until the time is up, a termination signal or
// the exit command; the network watch wakes the worker on a change. One line per event: "vpn-module
// available|missing", "login result=...", "status <slot>=<text>", "vpn <address>",
// "ui-message <code>", "exit-command".
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "client/message_queue.h"
#include "engine/account/confirmation.h"
#include "engine/account/login.h"
#include "engine/account/user.h"
#include "engine/engine_setup.h"
#include "engine/monitor/monitor.h"
#include "engine/monitor/worker_ops.h"
#include "engine/nat/proxy_supervisor.h"
#include "engine/ui_post.h"
#include "ipc/ui_messages.h"
#include "ipc/user_segments.h"
#include "platform/linux/event_loop.h"
#include "platform/vpn_module.h"
#include "tools/ravelctl/output.h"
#include "tools/ravelctl/ravelctl.h"
#include "tools/ravelctl/section_text.h"

namespace ravelctl {
namespace {

constexpr const char* kUsage = "run --user U --password-stdin --seconds N [--account A] [--silent] [--tdpro]";
constexpr uint32_t kEndTimer = 1;
constexpr uint32_t kCmdRefresh = 1004;
constexpr uint32_t kCmdRelogin = 1000;

// Prints the status slots and the VPN address that changed since the last call (queue thread only).
class StatusPrinter {
  public:
    void Print(ravel::CUser& user) {
        const ravel::StatusTexts texts = user.GetStatusTexts();
        for (size_t slot = 0; slot < ravel::kStatusTextCount; ++slot) {
            const std::string text(texts.Text(slot));
            if (text != shown_[slot]) {
                shown_[slot] = text;
                Out("status " + std::to_string(slot) + "=" + Escaped(text));
            }
        }
        const std::string vpn = user.GetVpnAddress();
        if (vpn != vpn_) {
            vpn_ = vpn;
            Out("vpn " + (vpn.empty() ? std::string("none") : vpn));
        }
    }

  private:
    std::string shown_[ravel::kStatusTextCount];
    std::string vpn_;
};

}  // namespace

int CmdRun(Args args) {
    const ParsedArgs parsed =
        ParseArgs(args, {"--user", "--account", "--seconds"}, {"--password-stdin", "--silent", "--tdpro"});
    if (!parsed.error.empty()) {
        return BadInput(parsed.error);
    }
    const std::string userName = parsed.Get("--user");
    if (userName.empty() || !parsed.Has("--password-stdin") || !parsed.Has("--seconds") ||
        !parsed.words.empty()) {
        return BadInput(std::string("usage: ravelctl ") + kUsage);
    }
    const std::string secondsText = parsed.Get("--seconds");
    char* end = nullptr;
    const long seconds = std::strtol(secondsText.c_str(), &end, 10);
    if (secondsText.empty() || *end != '\0' || seconds < 1 || seconds > 86400) {
        return BadInput("--seconds needs 1 to 86400");
    }
    std::string password;
    if (!ReadPasswordLine(password)) {
        return BadInput("no password on standard input");
    }
    const std::string account = parsed.Get("--account", userName);
    const bool silent = parsed.Has("--silent");

    // The termination signals are taken by the queue alone: blocked before the first thread starts.
    using ravel::os::LoopSignal;
    if (!ravel::os::BlockSignals({LoopSignal::kTerminate, LoopSignal::kInterrupt, LoopSignal::kHangUp})) {
        std::fprintf(stderr, "ravelctl: cannot block the termination signals\n");
        return 2;
    }
    std::string error;
    auto queue = ravel::CMessageQueue::Create({.takeSignals = true, .onSecondSignal = {}}, &error);
    if (!queue) {
        std::fprintf(stderr, "ravelctl: no message queue: %s\n", error.c_str());
        return 2;
    }
    const std::stop_token exitToken = queue->ExitToken();

    // The VPN module is loaded before the first thread, as the client does.
    const bool vpnAvailable = ravel::TheVPN().IsAvailable();
    Out(std::string("vpn-module ") + (vpnAvailable ? "available" : "missing"));

    ravel::SetUserSegments(ravel::OpenUserSegments(account, silent));
    ravel::YunProxyOptions proxyOptions;
    proxyOptions.accountName = account;
    proxyOptions.scope = silent ? ravel::kShareGlobal : ravel::kShareSession;
    ravel::InstallEngine(proxyOptions);
    queue->InstallAsEnginePoster();

    // The shared-message loop turns codes of the desktop side or the service into posts and marks.
    ravel::CMessageQueue* q = queue.get();
    ravel::UIMessageHandlers handlers;
    handlers[ravel::WM_RAVEL_EXIT] = [q] { q->Post(ravel::kMsgCommand, ravel::kCmdExit); };
    handlers[ravel::WM_RAVEL_BTN_REFRESH] = [q] { q->Post(ravel::kMsgCommand, kCmdRefresh); };
    handlers[ravel::WM_RAVEL_RELOGIN] = [q] { q->Post(ravel::kMsgCommand, kCmdRelogin); };
    handlers[ravel::WM_RAVEL_VERIFYSUCCESS] = [] { ravel::SetVerificationResult(1); };
    handlers[ravel::WM_RAVEL_VERIFYFAILED] = [] { ravel::SetVerificationResult(2); };
    handlers[ravel::WM_RAVEL_YUNINFOCHANGE] = [] {
        if (auto* supervisor = ravel::TheYunProxySupervisor()) {
            supervisor->SetReparseFlag();
        }
    };
    std::jthread messages([handlers](const std::stop_token& stop) {
        ravel::HandleUIMessageThread(stop, ravel::TheUserSegments(), handlers);
    });

    // The login runs beside the queue, which goes on dispatching (a signal or the exit command ends it).
    ravel::CUser& user = ravel::CUser::Instance();
    std::atomic<bool> loginDone{false};
    ravel::CUser::LoginOutcome outcome = ravel::CUser::LoginOutcome::Network;
    bool loggedIn = false;
    bool exitCommand = false;  // queue thread only
    std::string message;
    {
        std::jthread login([&] {
            loggedIn = user.Login(userName, password, message, exitToken, &outcome);
            if (loggedIn) {
                std::string groupMessage;
                (void)user.CheckGroupType(userName, password, groupMessage);
            }
            loginDone = true;
            q->Wake();
        });
        queue->SetHandler([&](const ravel::QueuedMessage& m) {
            if (m.message == ravel::kMsgCommand && m.id == ravel::kCmdExit && !exitCommand) {
                exitCommand = true;
                Out("exit-command");
            }
        });
        queue->DispatchUntil([&] { return loginDone.load(); }, std::chrono::hours(24));
    }
    Out(std::string("login result=") + OutcomeName(outcome));
    // Told to exit or refused: 1; no server answered: 2; otherwise what the run ends with.
    int code = 0;
    if (exitCommand) {
        code = 1;
    } else if (!loggedIn) {
        code = outcome == ravel::CUser::LoginOutcome::Refused ? 1 : 2;
    }

    std::shared_ptr<ravel::MonitorContext> context;
    std::unique_ptr<ravel::os::NetWatch> watch;
    std::jthread page;
    if (loggedIn && !exitCommand) {
        ravel::WorkerOps ops = ravel::DefaultWorkerOps(user);
        ops.sendUiMessage = [send = ops.sendUiMessage](int32_t uiCode) {
            Out("ui-message " + std::to_string(uiCode));
            send(uiCode);
        };
        ravel::MonitorOptions options;
        options.silent = silent;
        context = std::make_shared<ravel::MonitorContext>(user, std::move(ops), options);
        ravel::StartMonitoring(context);
        watch = ravel::StartNetworkWatch(context);
        if (ravel::ShouldShowHtml(user)) {
            page = ravel::StartShowHtmlThread(user);
        }

        StatusPrinter status;
        status.Print(user);
        queue->SetHandler([&](const ravel::QueuedMessage& m) {
            if (m.message == ravel::kMsgRedraw) {
                status.Print(user);
            } else if (m.message == ravel::kMsgTimer && m.id == kEndTimer) {
                q->PostQuit(0);
            } else if (m.message == ravel::kMsgCommand && m.id == ravel::kCmdExit) {
                exitCommand = true;
                Out("exit-command");
                q->PostQuit(1);
            } else if (m.message == ravel::kMsgCommand) {
                Out("command " + std::to_string(m.id));
            }
        });
        queue->SetTimer(kEndTimer, std::chrono::seconds(seconds));
        code = queue->Run();
        status.Print(user);
    }

    // Everything stops and is joined before the sections close: the worker and its monitor, the
    // confirmation thread, the notice page, the proxy client, the message loop; then the VPN logout.
    watch.reset();
    user.StopWorkerThread();
    ravel::ChangeConfirmation::Instance().Stop();
    if (page.joinable()) {
        page.join();
    }
    if (auto* supervisor = ravel::TheYunProxySupervisor()) {
        supervisor->OnExit();
    }
    messages.request_stop();
    messages.join();
    if (vpnAvailable) {
        ravel::TheVPN().LogoutAtExit();
    }
    queue.reset();
    ravel::UninstallEngine();
    ravel::SetUserSegments(nullptr);
    return code;
}

}  // namespace ravelctl
