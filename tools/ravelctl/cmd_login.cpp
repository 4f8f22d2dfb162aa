// ravelctl login: logs an account in with the client's own engine objects (the section set, the
// shared-message loop, CUser::Login, the group check, the NAT steps and the proxy supervisor) and prints the
// outcome, one item per line; with --hold it keeps the proxy client matching the mapping table for a while.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "base/stop_wait.h"
#include "base/text_util.h"
#include "engine/account/account_text.h"
#include "engine/account/login.h"
#include "engine/account/user.h"
#include "engine/engine_setup.h"
#include "engine/nat/nat_channels.h"
#include "engine/nat/nat_mode.h"
#include "engine/net/current_server.h"
#include "engine/ui_post.h"
#include "ipc/ui_messages.h"
#include "ipc/user_segments.h"
#include "platform/utility.h"
#include "tools/ravelctl/output.h"
#include "tools/ravelctl/ravelctl.h"
#include "tools/ravelctl/section_text.h"

namespace ravelctl {
namespace {

// Printed after "usage: ravelctl " when the arguments are wrong.
constexpr const char* kUsage =
    "login --user U --password-stdin [--account A] [--silent] [--tdpro] [--hold S]";
constexpr auto kHoldPass = std::chrono::seconds(5);  // the worker's wait pass for the proxy check

// Fits a message onto one line. Trailing line ends are cut and inner newlines, carriage returns
// and tabs become spaces, so "a\tb\r\n" becomes "a b".
std::string OneLine(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    for (char& c : text) {
        if (c == '\n' || c == '\r' || c == '\t') {
            c = ' ';
        }
    }
    return text;
}

// SIGTERM and SIGINT become a stop request: they are blocked in every thread and taken by one watcher.
class SignalStop {
  public:
    // The two signals are blocked before the watcher starts, so the watcher and every thread
    // created later inherit the mask. The signals then stay pending until sigtimedwait takes them.
    explicit SignalStop(std::stop_source& source) {
        sigemptyset(&set_);
        sigaddset(&set_, SIGTERM);
        sigaddset(&set_, SIGINT);
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
        watcher_ = std::jthread([this, &source](const std::stop_token& stop) {
            // Waits 100 ms at a time, so the watcher notices the stop request that its jthread
            // sends when SignalStop is destroyed.
            const timespec step{0, 100L * 1000 * 1000};
            while (!stop.stop_requested()) {
                // The first SIGTERM or SIGINT prints "signal", requests the stop and ends the
                // watcher. Later signals stay blocked and pending.
                if (sigtimedwait(&set_, nullptr, &step) > 0) {
                    Out("signal");
                    source.request_stop();
                    return;
                }
            }
        });
    }

  private:
    sigset_t set_{};
    std::jthread watcher_;
};

void PrintAccount(ravel::CUser& user) {
    Out("server=" + ravel::GetCurrentServerAddress());
    const ravel::LoginKeys keys = user.GetLoginKeys();
    const std::string_view key = keys.Key();
    // rank is the key's second character, or "-" when the key is shorter.
    Out("rank=" + std::string(key.size() > 1 ? key.substr(1, 1) : std::string_view("-")));
    Out("nat-mode=" + std::to_string(ravel::GetNatMode()));
    Out("channel=" + user.GetChannelName());
    for (const auto& group : user.GetDomainGroups()) {
        if (!group) {
            continue;
        }
        Out("group " + std::string(group->Name()) + " " + std::string(group->StartDate()) + " " +
            std::string(group->Expiry()));
        for (const auto& record : group->records) {
            if (record.IsFree()) {
                continue;
            }
            std::string line =
                "host " + ravel::FullName(*group, record) + " " + std::string(record.Address());
            // A record with a non-zero NAT channel also prints its channel name, read from a
            // fixed-size field.
            if (record.natChannel != 0) {
                line += " channel=" +
                        std::string(ravel::FieldText(record.channelName, sizeof record.channelName));
            }
            Out(line);
        }
    }
    const ravel::NatMapTable table = ravel::ReadNatMapTable();
    for (const std::string& line : NatMapLines(table)) {
        Out(line);
    }
}

}  // namespace

int CmdLogin(Args args) {
    const ParsedArgs parsed =
        ParseArgs(args, {"--user", "--account", "--hold"}, {"--password-stdin", "--silent", "--tdpro"});
    if (!parsed.error.empty()) {
        return BadInput(parsed.error);
    }
    const std::string userName = parsed.Get("--user");
    // The user name and --password-stdin are required, and no free words are allowed.
    if (userName.empty() || !parsed.Has("--password-stdin") || !parsed.words.empty()) {
        return BadInput(std::string("usage: ravelctl ") + kUsage);
    }
    int holdSeconds = 0;
    if (parsed.Has("--hold")) {
        const std::string hold = parsed.Get("--hold");
        char* end = nullptr;
        // strtol with the end pointer rejects an empty value, trailing characters and anything
        // outside 0 to 86400.
        const long value = std::strtol(hold.c_str(), &end, 10);
        if (hold.empty() || *end != '\0' || value < 0 || value > 86400) {
            return BadInput("--hold needs seconds from 0 to 86400");
        }
        holdSeconds = static_cast<int>(value);
    }
    // "-tdpro" is read from the process's command line, where "--tdpro" shows it.
    std::string password;
    if (!ReadPasswordLine(password)) {
        return BadInput("no password on standard input");
    }
    // The account name defaults to the user name.
    const std::string account = parsed.Get("--account", userName);
    const bool silent = parsed.Has("--silent");

    std::stop_source stopSource;
    SignalStop signals(stopSource);
    std::atomic<bool> exitCommand{false};

    // The user segments are set before the engine is installed and are cleared last, after
    // UninstallEngine.
    ravel::SetUserSegments(ravel::OpenUserSegments(account, silent));
    ravel::YunProxyOptions proxyOptions;
    proxyOptions.accountName = account;
    // --silent selects the global share scope; otherwise the session scope is used.
    proxyOptions.scope = silent ? ravel::kShareGlobal : ravel::kShareSession;
    ravel::InstallEngine(proxyOptions);
    // Every UI post is printed, with the command id in place of the message for commands. The exit
    // command ends the run the same way a signal does.
    ravel::SetUiPoster([&](uint32_t message, uint32_t id) {
        Out("ui-post " + std::to_string(message == ravel::kMsgCommand ? id : message));
        if (message == ravel::kMsgCommand && id == ravel::kCmdExit) {
            exitCommand = true;
            stopSource.request_stop();
        }
    });

    // The client's shared-message loop: exit, the phone verification's answer, the cloud re-parse and
    // status check.
    ravel::UIMessageHandlers handlers;
    handlers[ravel::WM_RAVEL_EXIT] = [&] {
        Out("exit-command");
        exitCommand = true;
        stopSource.request_stop();
    };
    handlers[ravel::WM_RAVEL_VERIFYSUCCESS] = [] { ravel::SetVerificationResult(1); };
    handlers[ravel::WM_RAVEL_VERIFYFAILED] = [] { ravel::SetVerificationResult(2); };
    handlers[ravel::WM_RAVEL_YUNINFOCHANGE] = [] {
        if (auto* supervisor = ravel::TheYunProxySupervisor()) {
            supervisor->SetReparseFlag();
        }
    };
    handlers[ravel::WM_RAVEL_CHECKUSERSTATUS] = [] {
        if (auto* supervisor = ravel::TheYunProxySupervisor()) {
            const int32_t code = ravel::UserStatusMessage(supervisor->CheckYunParseUserStatus());
            Out("ui-message " + std::to_string(code));
            ravel::SendUIMessage(ravel::TheUserSegments()->uiMessage, code);
        }
    };
    // The handler map is copied into the thread. The thread is stopped and joined before the
    // engine is uninstalled.
    std::jthread messages([handlers](const std::stop_token& stop) {
        ravel::HandleUIMessageThread(stop, ravel::TheUserSegments(), handlers);
    });

    ravel::CUser& user = ravel::CUser::Instance();
    std::string message;
    // Starts as Network, which is what gets printed if Login leaves the outcome unset.
    ravel::CUser::LoginOutcome outcome = ravel::CUser::LoginOutcome::Network;
    // Login takes the stop token, so a signal or the exit command during the login can end it.
    const bool loggedIn = user.Login(userName, password, message, stopSource.get_token(), &outcome);
    Out(std::string("login result=") + OutcomeName(outcome));
    Out("message=" + OneLine(message));
    int code = 0;
    if (loggedIn) {
        std::string groupMessage;
        const int group = user.CheckGroupType(userName, password, groupMessage);
        // The group message is printed only when the check returns 0.
        Out("group-check=" + std::to_string(group) + (group == 0 ? " " + OneLine(groupMessage) : ""));
        PrintAccount(user);
        // Keeps the proxy matching the table, as the worker's wait pass does, until the time is up, a
        // signal or the exit command.
        pid_t lastProxy = -1;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(holdSeconds);
        // Runs only when --hold is above 0. Each pass checks the proxy program, prints its pid
        // when it changes, then sleeps for the smaller of the time left and five seconds, waking
        // early on a stop.
        while (holdSeconds > 0 && !stopSource.stop_requested() && std::chrono::steady_clock::now() < end) {
            auto* supervisor = ravel::TheYunProxySupervisor();
            supervisor->CheckAndRunYunParseProgram(stopSource.get_token());
            const pid_t proxy = supervisor->ProxyPid();
            if (proxy != lastProxy) {
                Out(proxy > 0 ? "proxy=" + std::to_string(proxy) : std::string("proxy=none"));
                lastProxy = proxy;
            }
            const auto left = end - std::chrono::steady_clock::now();
            ravel::SleepUnlessStopped(stopSource.get_token(),
                                      std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::min<std::chrono::steady_clock::duration>(left, kHoldPass)));
        }
    } else {
        // A refusal exits with 1; any other failed outcome exits with 2.
        code = outcome == ravel::CUser::LoginOutcome::Refused ? 1 : 2;
    }
    // The exit command forces exit code 1, even after a successful login.
    if (exitCommand) {
        code = 1;
    }

    // Teardown runs the setup steps in reverse after the supervisor's exit: message thread,
    // poster, engine, then segments.
    if (auto* supervisor = ravel::TheYunProxySupervisor()) {
        supervisor->OnExit();
    }
    messages.request_stop();
    messages.join();
    ravel::SetUiPoster({});
    ravel::UninstallEngine();
    ravel::SetUserSegments(nullptr);
    return code;
}

}  // namespace ravelctl
