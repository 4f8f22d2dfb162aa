// COptionsDialog: the client options, the dial-up entries, and the run-as-service toggle with its run of
// RavelService (directly as root, through pkexec otherwise) on a thread of the dialog.
#include "client/options_dialog.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <span>
#include <thread>

#include "platform/language.h"
#include "platform/linux/dialup.h"
#include "platform/linux/files.h"
#include "platform/linux/paths.h"
#include "platform/linux/process.h"
#include "platform/linux/process_identity.h"
#include "platform/linux/service_manager.h"
#include "platform/linux/thread_self.h"
#include "platform/log.h"
#include "platform/profile.h"
#include "platform/utility.h"

namespace ravel {
namespace {

// Joined to params.programFolder by ServiceProgram to give the path that is run, ended and quoted.
constexpr const char* kServiceProgram = "RavelService";
// Shown as the chosen connection whenever the stored index does not name a listed dial-up entry.
constexpr const char* kNoConnection = "NULL";
// pkexec's exit codes when the program was not run: the dialog was dismissed or authorisation refused
// (126), or no authentication agent could be reached (127).
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecRefused = 127;

// text with its first "%s" replaced by value (Language.ini texts are not format strings of ours).
std::string Fill(std::string text, std::string_view value) {
    // Only the first "%s" is replaced: Fill("a %s b %s", "x") gives "a x b %s". A text without one
    // comes back unchanged.
    const size_t at = text.find("%s");
    if (at == std::string::npos) {
        return text;
    }
    return text.replace(at, 2, value);
}

// {"ann", "bob"} becomes "ann, bob". An empty vector gives an empty string.
std::string Joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) {
        out += (out.empty() ? "" : ", ") + name;
    }
    return out;
}

bool SameAccount(std::string_view a, std::string_view b) {
    // a with a trailing comma is passed as the list argument of IsServiceUser, with b as the name
    // looked up. An empty a never matches.
    return !a.empty() && CUtility::IsServiceUser(std::string(a) + ",", b);
}

// A word as a shell reads it back: as it stands when it holds only safe characters, else in single quotes.
std::string ShellWord(std::string_view word) {
    // "/opt/x/RavelService" stays as it is. "my dir" becomes 'my dir', and it's becomes 'it'\''s',
    // closing, escaping and reopening the quotes. An empty word becomes ''.
    const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("/._-+").find(c) != std::string_view::npos;
    });
    if (plain) {
        return std::string(word);
    }
    std::string out = "'";
    for (const char c : word) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// The account the toggle and the autostart entry act for: the logged-in one, else the profile's last-used
// entry; usable when the profile remembers its password (the service's client logs in with it).
struct AccountChoice {
    std::string name;
    bool usable = false;
};

// A failed profile read is ignored. A logged-in name is returned even when the profile lacks it,
// but it is then unusable. With no login and no current record, the name is empty and unusable.
AccountChoice ChooseAccount(const std::string& loggedIn) {
    auto profile = std::make_unique<UserProfile>();
    (void)ReadUserProfile(*profile);
    if (!loggedIn.empty()) {
        const auto record = FindUserProfile(*profile, loggedIn);
        return {loggedIn, record && !record->Password().empty()};
    }
    const ProfileRecord* current = profile->Current();
    if (current == nullptr) {
        return {};
    }
    return {std::string(current->UserName()), !current->Password().empty()};
}

int EndProgramProcesses(const std::string& program) {
    const pid_t own = os::CurrentProcessId();
    int ended = 0;
    for (const auto& entry : os::ListProcesses()) {
        // Matches on the exact path, so a service program from another folder, and this process
        // itself, are left running. Only successful terminations are counted.
        if (entry.pid == own || entry.path != program) {
            continue;
        }
        if (os::TerminateProcess(entry.pid, entry.name)) {
            RAVEL_LOG(Ravel, 2, "COptionsDialog ended %s[%d]\n", program.c_str(),
                      static_cast<int>(entry.pid));
            ++ended;
        }
    }
    return ended;
}

bool Installed(int state) {
    // Any state from kServiceStateStopped up to 7 counts as installed. Anything else, including
    // not installed, makes the install fail.
    return state >= os::kServiceStateStopped && state <= 7;
}

}  // namespace

// The child is spawned detached. If the spawn fails, started stays false and error holds the
// reason. With a 250 ms limit, the loop waits in slices of 100, 100 and 50 ms, checking the exit
// code before each.
ServiceRunResult RunServiceChild(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                                 const std::stop_token& stop) {
    ServiceRunResult result;
    os::SpawnOptions options;
    options.detach = true;
    auto child = os::SpawnProcess(argv, options, &result.error);
    if (!child) {
        return result;
    }
    result.started = true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const int code = child->ExitCodeNow();
        if (code != os::kStillActive) {
            result.exitCode = code;
            return result;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Both the deadline and a stop request end in Terminate with timedOut set, so a cancelled
        // run also reports timedOut.
        if (left.count() <= 0 || stop.stop_requested()) {
            break;
        }
        // Wake at least every 100 ms for the stop token; the pidfd wakes at the child's end.
        const int slice = static_cast<int>(std::min<int64_t>(left.count(), 100));
        if (child->Fd() >= 0) {
            const int fd = child->Fd();
            (void)os::WaitForReadable(std::span<const int>(&fd, 1), slice);
        } else {
            // Without a pidfd, the loop polls by sleeping at most 20 ms at a time.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(slice, 20)));
        }
    }
    result.timedOut = true;
    result.exitCode = child->Terminate();
    return result;
}

struct COptionsDialog::Impl {
    // Each hook left empty gets the real implementation, so a caller can replace the runner, state
    // query or process ending one at a time.
    explicit Impl(OptionsDialogParams p) : params(std::move(p)) {
        if (params.programFolder.empty()) {
            params.programFolder = os::ProgramDir();
        }
        if (!params.runner) {
            params.runner = RunServiceChild;
        }
        if (!params.queryState) {
            params.queryState = [] { return CUtility::QueryServiceState(kServiceName); };
        }
        if (!params.endProgram) {
            params.endProgram = EndProgramProcesses;
        }
    }

    std::string ServiceProgram() const { return params.programFolder + "/" + kServiceProgram; }
    // params.asRoot, when set, overrides the effective-uid check.
    bool AsRoot() const { return params.asRoot.value_or(os::EffectiveUserId() == 0); }
    void Report(int32_t code) const {
        // A zero code is never passed on, so a successful removal (stateCode 0) is not reported.
        if (code != 0 && params.reportState) {
            params.reportState(code);
        }
    }

    ServiceToggleOutcome NoAccount(bool on) const;
    ServiceToggleOutcome Toggle(bool on, const std::string& account, const std::stop_token& stop);
    // Runs "RavelService <word>" directly or through pkexec; sets elevationFailed when pkexec did not run
    // it (missing, dismissed, refused, no agent).
    void RunServiceProgram(const char* word, const std::stop_token& stop, bool& elevationFailed) const;
    std::optional<ToggleStartResult> Precheck(bool on, bool confirmed, std::string& account) const;

    OptionsDialogParams params;
    // ChooseConnection indexes this list, so it is valid only after Open.
    std::vector<std::string> connections;  // as Open listed them
    int chosenConnection = 0;

    // Shared with the toggle thread.
    mutable std::mutex mutex;
    // Read by Store and written by Open, Precheck's failure path and the worker, all under mutex.
    bool runAsService = false;  // the flag as the dialog last found or set it
    bool busy = false;
    std::optional<ServiceToggleOutcome> outcome;
    std::function<void()> notice;
    std::stop_source stop;
    // Forwards the queue-wide exit token into stop, so a running toggle's child is terminated when
    // the client exits. It unregisters when Impl is destroyed.
    std::optional<std::stop_callback<std::function<void()>>> exitLink;
    // Declared last so it is destroyed first: the jthread joins before the members its lambda uses
    // go away.
    std::jthread worker;
};

ServiceToggleOutcome COptionsDialog::Impl::NoAccount(bool on) const {
    ServiceToggleOutcome out;
    out.on = on;
    out.stateCode = 1;
    out.runAsService = false;
    out.autoRunEnabled = true;
    out.text = LoadLanguageText("MessageTipDlg", "Text5", "没有可用用户名，请登录成功后再尝试！");
    RAVEL_LOG(Ravel, 2, "OnButtonClickRunAsSrv no usable account\n");
    return out;
}

// Without root, the command becomes pkexec --disable-internal-agent /dir/RavelService -install. If
// pkexecPath is missing, the program is not run at all.
void COptionsDialog::Impl::RunServiceProgram(const char* word, const std::stop_token& stopToken,
                                             bool& elevationFailed) const {
    elevationFailed = false;
    std::vector<std::string> argv{ServiceProgram(), word};
    const bool direct = AsRoot();
    if (!direct) {
        if (!os::PathExists(params.pkexecPath)) {
            RAVEL_LOG(Ravel, 2, "COptionsDialog no %s: %s %s not run\n", params.pkexecPath.c_str(),
                      argv[0].c_str(), word);
            elevationFailed = true;
            return;
        }
        // pkexec clears the environment; the polkit action of ours names the installed program.
        argv.insert(argv.begin(), {params.pkexecPath, "--disable-internal-agent"});
    }
    const ServiceRunResult run = params.runner(argv, params.runLimit, stopToken);
    RAVEL_LOG(Ravel, 2, "COptionsDialog %s %s started[%d] exit[%d] timedOut[%d] error[%d]\n",
              direct ? "run" : "pkexec", word, run.started ? 1 : 0, run.exitCode, run.timedOut ? 1 : 0,
              run.error);
    // Only the pkexec path can flag elevation: a failed start or exit code 126 or 127. Other exit
    // codes come from the service program itself.
    if (!direct && (!run.started || run.exitCode == kPkexecDismissed || run.exitCode == kPkexecRefused)) {
        elevationFailed = true;
    }
}

ServiceToggleOutcome COptionsDialog::Impl::Toggle(bool on, const std::string& account,
                                                  const std::stop_token& stopToken) {
    ServiceToggleOutcome out;
    out.on = on;
    out.account = account;
    bool elevationFailed = false;
    if (on) {
        // A running service program is ended first, but only ours (the program folder's).
        (void)params.endProgram(ServiceProgram());
        RunServiceProgram("-install", stopToken, elevationFailed);
        const int state = params.queryState();
        RAVEL_LOG(Ravel, 2, "COptionsDialog install: state[%d]\n", state);
        // An install succeeds only if the state query shows an installed service and the account
        // could be added to the service user list.
        out.succeeded = Installed(state);
        if (out.succeeded) {
            out.succeeded = CUtility::UpdateServiceUserList(
                [&account](const std::string& list) { return CUtility::AddServiceUser(list, account); });
        }
        out.runAsService = out.succeeded;
        out.autoRunEnabled = !out.succeeded;
        out.stateCode = out.succeeded ? 2 : 3;
        out.text = out.succeeded ? LoadLanguageText("LoadStringini", "IDS_SUCCESS_INSTALL", "服务安装成功")
                                 : LoadLanguageText("LoadStringini", "IDS_FAIL_INSTALL", "服务安装失败");
    } else {
        // The list is cleared before the removal (the service then starts no client) and put back when
        // the service stays; names added meanwhile are kept.
        std::string remembered;
        (void)CUtility::UpdateServiceUserList([&remembered](const std::string& list) {
            remembered = list;
            return std::string();
        });
        RunServiceProgram("-remove", stopToken, elevationFailed);
        const int state = params.queryState();
        RAVEL_LOG(Ravel, 2, "COptionsDialog remove: state[%d] list was[%s]\n", state, remembered.c_str());
        out.succeeded = state == os::kServiceStateNotInstalled;
        if (!out.succeeded) {
            const auto names = CUtility::ParseServiceUserList(remembered);
            (void)CUtility::UpdateServiceUserList([&names](const std::string& list) {
                std::string restored = list;
                // The remembered names are added back in reverse order onto whatever list exists
                // now.
                for (auto it = names.rbegin(); it != names.rend(); ++it) {
                    restored = CUtility::AddServiceUser(restored, *it);
                }
                return restored;
            });
        }
        out.runAsService = !out.succeeded;
        out.autoRunEnabled = out.succeeded;
        out.stateCode = out.succeeded ? 0 : 5;
        out.text = out.succeeded ? LoadLanguageText("LoadStringini", "IDS_SUCCESS_UNINSTALL", "服务卸载成功")
                                 : LoadLanguageText("LoadStringini", "IDS_FAIL_UNINSTALL", "服务卸载失败");
    }
    // The root command is offered only when the step failed and pkexec could not run it, such as
    // "/opt/ravel/RavelService -install".
    if (!out.succeeded && elevationFailed) {
        out.rootCommand = ShellWord(ServiceProgram()) + (on ? " -install" : " -remove");
        out.text += "\n" + Fill(LoadLanguageText("LoadStringini", "IDS_ELEVATE_FAIL",
                                                 "未能取得管理员权限。请以 root 身份运行：%s"),
                                out.rootCommand);
    }
    return out;
}

// A nullopt result means the toggle may start. account is set on every path.
std::optional<ToggleStartResult> COptionsDialog::Impl::Precheck(bool on, bool confirmed,
                                                                std::string& account) const {
    RAVEL_LOG(Ravel, 2, "OnButtonClickRunAsSrv\n");
    const AccountChoice choice = ChooseAccount(params.loggedInAccount);
    account = choice.name;
    // Turning on without a usable account ends at once with the NoAccount outcome.
    if (on && (!choice.usable || choice.name.empty())) {
        return ToggleStartResult{ToggleStart::Finished, NoAccount(on), {}, {}};
    }
    if (on || confirmed) {
        return std::nullopt;
    }
    std::vector<std::string> others;
    for (auto& name : CUtility::ParseServiceUserList(CUtility::GetRootRegistryValue(reg::kServiceUserList))) {
        if (!SameAccount(name, account)) {
            others.push_back(std::move(name));
        }
    }
    // Removal affects every listed account. When other names are listed, the caller must ask and
    // call again with confirmed set.
    if (others.empty()) {
        return std::nullopt;
    }
    ToggleStartResult ask;
    ask.kind = ToggleStart::NeedsConfirmation;
    ask.question = Fill(LoadLanguageText("LoadStringini", "IDS_CONFIRM_UNINSTALL",
                                         "卸载服务后，以下账号也不再以服务方式运行：%s。是否继续？"),
                        Joined(others));
    ask.otherAccounts = std::move(others);
    return ask;
}

COptionsDialog::COptionsDialog(OptionsDialogParams params)
    : impl_(std::make_unique<Impl>(std::move(params))) {
    Impl& d = *impl_;
    // If exitToken is already stopped, std::stop_callback runs the callback immediately, so stop
    // is requested before any toggle starts.
    d.exitLink.emplace(d.params.exitToken, std::function<void()>([&d] { d.stop.request_stop(); }));
}

COptionsDialog::~COptionsDialog() {
    // Close joins the worker, so destruction can block until the child finishes, times out after
    // runLimit or is stopped.
    Close();
}

void COptionsDialog::Close() {
    if (impl_->worker.joinable()) {
        impl_->worker.join();
    }
}

OptionsDisplay COptionsDialog::Open() {
    Impl& d = *impl_;
    OptionsDisplay out;
    const ClientOptions options = CUtility::ReadClientOptions();
    const AccountChoice choice = ChooseAccount(d.params.loggedInAccount);
    out.account = choice.name;

    const std::string list = CUtility::GetRootRegistryValue(reg::kServiceUserList);
    RAVEL_LOG(Ravel, 2, "COptionsDialog::OnInitDialog() sValue:%s UserName:%s\n", list.c_str(),
              choice.name.c_str());
    // The registry list, not the stored options, decides the run-as-service flag, and
    // SetRunAsService is brought in line with it.
    const bool listed = CUtility::IsServiceUser(list, choice.name);
    {
        const std::lock_guard lock(d.mutex);
        d.runAsService = listed;
    }
    CUtility::SetRunAsService(listed ? 1 : 0);

    char title[64];
    std::snprintf(title, sizeof title, "选项_%u", static_cast<unsigned>(os::CurrentProcessId()));
    out.title = title;

    OptionsFields& f = out.fields;
    const std::string autoRunAccount = CUtility::GetAutoRunAccount();
    // The autostart box shows only when the entry belongs to this account. An entry of another
    // account appears only as autoRunNote.
    f.autoRun = options.autoRun != 0 && SameAccount(autoRunAccount, choice.name);
    f.runAsService = listed;
    f.isLog = options.isLog != 0;
    f.autoLogin = options.autoLogin != 0;
    f.isAutoDial = options.isAutoDial != 0;
    f.autoVersionCheck = CUtility::IsAutoVersionCheck();
    f.autoMinimize = options.autoMinimize != 0;
    f.maxLog = options.maxLog;
    f.defaultAutoDial = options.defaultAutoDial;
    (void)CUtility::GetServerIP(out.serverAddress);

    d.connections = os::ListDialupEntries(d.params.dialupFolder);
    d.chosenConnection = options.defaultAutoDial;
    out.connections = d.connections;
    // With defaultAutoDial 3 and two entries, the chosen connection shows "NULL", though
    // chosenConnection keeps 3.
    const bool valid =
        options.defaultAutoDial >= 0 && static_cast<size_t>(options.defaultAutoDial) < d.connections.size();
    out.chosenConnection =
        valid ? d.connections[static_cast<size_t>(options.defaultAutoDial)] : kNoConnection;
    // Autostart stays disabled while the account runs as a service.
    out.autoRunEnabled = !listed;
    if (options.autoRun != 0 && !autoRunAccount.empty()) {
        out.autoRunNote =
            Fill(LoadLanguageText("139", "AutoRunAccount", "开机时登录账号：%s"), autoRunAccount);
    }

    for (const uint32_t id :
         {kOptOk, kOptCancel, kOptChooseConnection, kOptAutoRun, kOptRunAsService, kOptIsLog, kOptAutoLogin,
          kOptAutoDial, kOptConnections, kOptVersionCheck, kOptAutoMinimize, kOptChosenConnection}) {
        // Control texts are looked up in section "139" by the control id as a decimal string, with
        // an empty fallback.
        out.controlTexts.emplace_back(id, LoadLanguageText("139", std::to_string(id), ""));
    }
    out.maxLogLabel = LoadLanguageText("139", "MaxLogLabel", "日志最大条数：");
    out.serverAddressLabel = LoadLanguageText("139", "ServerIPLabel", "服务器地址：");
    out.yesButton = LoadLanguageText("139", "Yes", "是");
    out.noButton = LoadLanguageText("139", "No", "否");
    return out;
}

std::string COptionsDialog::ChooseConnection(int index) {
    Impl& d = *impl_;
    // An out-of-range index leaves the choice unchanged and returns the current entry, or "NULL".
    if (index < 0 || static_cast<size_t>(index) >= d.connections.size()) {
        const bool valid =
            d.chosenConnection >= 0 && static_cast<size_t>(d.chosenConnection) < d.connections.size();
        return valid ? d.connections[static_cast<size_t>(d.chosenConnection)] : kNoConnection;
    }
    d.chosenConnection = index;
    return d.connections[static_cast<size_t>(index)];
}

OptionsStoreResult COptionsDialog::Store(const OptionsFields& fields) {
    Impl& d = *impl_;
    if (fields.maxLog < 0 || fields.maxLog > kMaxLogLimit) {
        return {false, LoadLanguageText("139", "MaxLogRange", "请输入 0 到 500 之间的整数。")};
    }
    // Storing while a toggle runs is refused, since the worker is changing runAsService.
    if (Busy()) {
        return {false, LoadLanguageText("139", "Busy", "正在设置服务，请稍候。")};
    }
    const AccountChoice choice = ChooseAccount(d.params.loggedInAccount);
    // An autostart entry of another account stays when this one's box is off.
    const std::string autoRunAccount = CUtility::GetAutoRunAccount();
    // If account "bob" owns the autostart entry and this user leaves the box unticked, autoRun
    // stays 1 and the entry is rewritten for "bob".
    const bool otherEntry =
        CUtility::IsAutoRun() && !autoRunAccount.empty() && !SameAccount(autoRunAccount, choice.name);

    ClientOptions options;
    options.autoRun = fields.autoRun ? 1 : 0;
    {
        const std::lock_guard lock(d.mutex);
        // runAsService comes from the dialog's flag, not from the fields, because only the toggle
        // changes it.
        options.runAsService = d.runAsService ? 1 : 0;
    }
    options.isLog = fields.isLog ? 1 : 0;
    options.isAutoDial = fields.isAutoDial ? 1 : 0;
    options.autoLogin = fields.autoLogin ? 1 : 0;
    options.autoMinimize = fields.autoMinimize ? 1 : 0;
    options.defaultAutoDial = d.chosenConnection;
    options.maxLog = fields.maxLog;
    if (!fields.autoRun && otherEntry) {
        options.autoRun = 1;  // rewritten below as it was
    }
    CUtility::WriteClientOptions(options);
    if (fields.autoRun) {
        (void)CUtility::SetAutoRunAccount(choice.name);
    } else if (otherEntry) {
        (void)CUtility::SetAutoRunAccount(autoRunAccount);
    }
    CUtility::SetAutoVersionCheck(fields.autoVersionCheck ? 1 : 0);
    RAVEL_LOG(Ravel, 2, "COptionsDialog::OnOK maxLog[%d] autoRun[%d] account[%s]\n", fields.maxLog,
              options.autoRun, choice.name.c_str());
    return {true, {}};
}

ToggleStartResult COptionsDialog::BeginServiceToggle(bool on, bool confirmed) {
    Impl& d = *impl_;
    if (Busy()) {
        // While busy, a default-constructed result is returned and nothing starts.
        return {};
    }
    if (d.worker.joinable()) {
        // A joinable worker here has already finished, since busy is false, so the join returns
        // promptly before the jthread is replaced.
        d.worker.join();  // the last run has ended (not busy)
    }
    std::string account;
    if (auto decided = d.Precheck(on, confirmed, account)) {
        if (decided->kind == ToggleStart::Finished) {
            // A precheck failure is reported and clears the run-as-service flag, both in memory
            // and through SetRunAsService.
            d.Report(decided->outcome.stateCode);
            {
                const std::lock_guard lock(d.mutex);
                d.runAsService = false;
            }
            CUtility::SetRunAsService(0);
        }
        return *decided;
    }
    {
        const std::lock_guard lock(d.mutex);
        d.busy = true;
        d.outcome.reset();
    }
    // The lambda captures d by reference and account by value. d stays valid because Close and the
    // destructor join the worker before Impl goes.
    d.worker = std::jthread([&d, on, account] {
        os::NameCurrentThread("ravel-options");
        ServiceToggleOutcome out = d.Toggle(on, account, d.stop.get_token());
        d.Report(out.stateCode);
        CUtility::SetRunAsService(out.runAsService ? 1 : 0);
        {
            const std::lock_guard lock(d.mutex);
            d.runAsService = out.runAsService;
            d.outcome = std::move(out);
            // The outcome is published and busy cleared in one locked step, so a reader never sees
            // busy false without an outcome.
            d.busy = false;
        }
        std::function<void()> notice;
        {
            const std::lock_guard lock(d.mutex);
            notice = d.notice;
        }
        // outcomeReady and notice run outside the lock, so they may call TakeOutcome or Busy,
        // which take the non-recursive mutex.
        if (d.params.outcomeReady) {
            d.params.outcomeReady();
        }
        if (notice) {
            notice();
        }
    });
    return {ToggleStart::Started, {}, {}, {}};
}

ToggleStartResult COptionsDialog::RunServiceToggle(bool on, bool confirmed) {
    ToggleStartResult start = BeginServiceToggle(on, confirmed);
    if (start.kind != ToggleStart::Started) {
        return start;
    }
    // The synchronous form joins the worker, then takes the outcome the worker published.
    Close();
    start.kind = ToggleStart::Finished;
    start.outcome = TakeOutcome().value_or(ServiceToggleOutcome{});
    return start;
}

bool COptionsDialog::Busy() const {
    const std::lock_guard lock(impl_->mutex);
    return impl_->busy;
}

std::optional<ServiceToggleOutcome> COptionsDialog::TakeOutcome() {
    Impl& d = *impl_;
    std::optional<ServiceToggleOutcome> out;
    {
        const std::lock_guard lock(d.mutex);
        // Swapping empties the stored outcome, so a second call returns nullopt.
        out.swap(d.outcome);
    }
    return out;
}

void COptionsDialog::SetOutcomeNotice(std::function<void()> notice) {
    // Locked because the worker copies notice under the same mutex.
    const std::lock_guard lock(impl_->mutex);
    impl_->notice = std::move(notice);
}

}  // namespace ravel
