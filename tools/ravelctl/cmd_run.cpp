// ravelctl run: the client's controller in silent mode on the command line, with the engine binding of the
// client program, until the time is up, a termination signal or the exit command. Only the printing is
// ravelctl's own: a view that prints the status slots and the VPN address when the controller redraws,
// and the engine binding's hooks for the login's result and the UI codes of the worker. One line per
// event: "vpn-module available|missing", "login result=...", "status <slot>=<text>", "vpn <address>",
// "ui-message <code>", "exit-command".
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/stop_wait.h"
#include "client/client_engine.h"
#include "client/main_dlg.h"
#include "client/main_window_view.h"
#include "client/message_queue.h"
#include "engine/account/user.h"
#include "engine/engine_setup.h"
#include "engine/ui_post.h"
#include "ipc/user_segments.h"
#include "platform/linux/event_loop.h"
#include "platform/linux/paths.h"
#include "platform/vpn_module.h"
#include "tools/ravelctl/output.h"
#include "tools/ravelctl/ravelctl.h"
#include "tools/ravelctl/section_text.h"

namespace ravelctl {
namespace {

constexpr const char* kUsage = "run --user U --password-stdin --seconds N [--account A] [--silent] [--tdpro]";

// A silent client's view that prints, whenever the controller redraws the status lines, the account's
// status slots and VPN address that changed since the last print. Called on the controller's thread only.
class PrintingView final : public ravel::IMainWindowView {
  public:
    explicit PrintingView(ravel::CUser& user) : user_(user) {}

    void SetStatusLines(std::string_view /*user*/, std::string_view /*status*/,
                        std::string_view /*address*/) override {
        Print();
    }

    void Print() {
        const ravel::StatusTexts texts = user_.GetStatusTexts();
        for (size_t slot = 0; slot < ravel::kStatusTextCount; ++slot) {
            const std::string text(texts.Text(slot));
            if (text != shown_[slot]) {
                shown_[slot] = text;
                Out("status " + std::to_string(slot) + "=" + Escaped(text));
            }
        }
        const std::string vpn = user_.GetVpnAddress();
        if (vpn != vpn_) {
            vpn_ = vpn;
            Out("vpn " + (vpn.empty() ? std::string("none") : vpn));
        }
    }

    // Everything else as a window-less client: nothing drawn, reads give what was set last.
    void ShowPanel(ravel::Panel panel) override { headless_.ShowPanel(panel); }
    void SetDomainTree(const ravel::DomainTreeModel& model) override { headless_.SetDomainTree(model); }
    void SetAllDomains(bool checked) override { headless_.SetAllDomains(checked); }
    void SetUserList(const std::vector<std::string>& names) override { headless_.SetUserList(names); }
    void SetLoginFields(const ravel::LoginFields& fields) override { headless_.SetLoginFields(fields); }
    void SetCredentialsEnabled(bool enabled) override { headless_.SetCredentialsEnabled(enabled); }
    void SetTitle(std::string_view title) override { headless_.SetTitle(title); }
    void SetControlText(uint32_t id, std::string_view text) override { headless_.SetControlText(id, text); }
    void SetControlVisible(uint32_t id, bool visible) override { headless_.SetControlVisible(id, visible); }
    void SetLinkShade(int grey) override { headless_.SetLinkShade(grey); }
    void AlignLoginButton() override { headless_.AlignLoginButton(); }
    void Hide() override { headless_.Hide(); }
    void Show() override { headless_.Show(); }
    void MoveOffScreen() override { headless_.MoveOffScreen(); }
    bool AddTrayIcon() override { return headless_.AddTrayIcon(); }
    void OpenUrl(std::string_view url) override { headless_.OpenUrl(url); }
    void OpenFile(std::string_view path) override { headless_.OpenFile(path); }
    void MessageBox(std::string_view text) override { headless_.MessageBox(text); }
    ravel::LoginFields GetLoginFields() override { return headless_.GetLoginFields(); }
    ravel::DomainTreeModel GetDomainTree() override { return headless_.GetDomainTree(); }
    bool GetAllDomains() override { return headless_.GetAllDomains(); }
    int RunDialog(ravel::DialogKind kind) override { return headless_.RunDialog(kind); }
    int RunGuiLoop() override { return headless_.RunGuiLoop(); }
    void QuitGuiLoop() override { headless_.QuitGuiLoop(); }

  private:
    ravel::CUser& user_;
    ravel::CHeadlessView headless_;
    std::string shown_[ravel::kStatusTextCount];
    std::string vpn_;
};

// Why the run posted the exit command itself (None: someone else did).
enum class Ending : int { None, TimeUp, Refused, Network };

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
    ravel::CMessageQueue* q = queue.get();

    // The VPN module is loaded before the first thread, as the client does.
    const bool vpnAvailable = ravel::TheVPN().IsAvailable();
    Out(std::string("vpn-module ") + (vpnAvailable ? "available" : "missing"));

    ravel::SetUserSegments(ravel::OpenUserSegments(account, silent));
    ravel::YunProxyOptions proxyOptions;
    proxyOptions.accountName = account;
    proxyOptions.scope = silent ? ravel::kShareGlobal : ravel::kShareSession;
    ravel::InstallEngine(proxyOptions);
    queue->InstallAsEnginePoster();

    // The run ends itself by posting the exit command: when the time is up or the first login failed.
    // Any other exit command (a termination signal, WM_RAVEL_EXIT) is printed as it comes.
    std::atomic<Ending> ending{Ending::None};
    const auto endRun = [q, &ending](Ending why) {
        Ending none = Ending::None;
        if (ending.compare_exchange_strong(none, why)) {
            q->Post(ravel::kMsgCommand, ravel::kCmdExit);
        }
    };
    const std::stop_callback printExit(queue->ExitToken(), [&ending] {
        if (ending.load() == Ending::None) {
            Out("exit-command");
        }
    });

    ravel::CUser& user = ravel::CUser::Instance();
    ravel::ClientEngineOptions engineOptions;
    engineOptions.silent = silent;
    engineOptions.onUiMessage = [](int32_t code) { Out("ui-message " + std::to_string(code)); };
    std::unique_ptr<ravel::IClientEngine> engine = ravel::MakeDefaultClientEngine(user, engineOptions);

    ravel::ControllerOptions options;
    options.silent = silent;
    options.argumentCount = 3;  // the credentials come with the command, as "-silent <user> <password>"
    options.accountArgument = account;
    options.commandLineUser = userName;
    options.commandLinePassword = password;
    options.programFolder = ravel::os::ProgramDir();
    // A login that ends refused (the group check included) or without an answer ends the run.
    options.loginFinished = [&endRun](bool loggedIn, ravel::CUser::LoginOutcome outcome) {
        Out(std::string("login result=") + OutcomeName(outcome));
        if (!loggedIn) {
            endRun(outcome == ravel::CUser::LoginOutcome::Network ? Ending::Network : Ending::Refused);
        }
    };
    options.uiMessageSent = [](int32_t code) { Out("ui-message " + std::to_string(code)); };

    int code = 0;
    {
        PrintingView view(user);
        ravel::CTarselFreeDlg controller(*queue, view, *engine, user, ravel::TheUserSegments(), options);
        const std::jthread timer([&endRun, seconds](const std::stop_token& stop) {
            if (ravel::SleepUnlessStopped(stop, std::chrono::seconds(seconds))) {
                endRun(Ending::TimeUp);
            }
        });
        (void)controller.Run();
        view.Print();
    }
    // The controller has stopped and joined its threads and logged out of the VPN module; the binding's
    // Shutdown is idempotent.
    engine->Shutdown();
    engine.reset();
    switch (ending.load()) {
        case Ending::TimeUp:
            code = 0;
            break;
        case Ending::Network:
            code = 2;
            break;
        default:  // refused, told to exit
            code = 1;
            break;
    }

    queue.reset();
    ravel::UninstallEngine();
    ravel::SetUserSegments(nullptr);
    return code;
}

}  // namespace ravelctl
