// The client's start-up sequence and exit clean-up. The order of the steps is the order below; where a
// step of the original desktop program has nothing to do on Linux, it logs what stands in for it (see
// docs/platform.md, "The client program").
#include "client/app.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <utility>

#include "base/password_line.h"
#include "client/main_dlg.h"
#include "client/message_queue.h"
#include "client/window_loader.h"
#include "client/window_module_abi.h"
#include "engine/account/user.h"
#include "engine/engine_setup.h"
#include "ipc/user_segments.h"
#include "platform/linux/event_loop.h"
#include "platform/linux/file_removal.h"
#include "platform/linux/files.h"
#include "platform/linux/instance_lock.h"
#include "platform/linux/paths.h"
#include "platform/linux/system_log.h"
#include "platform/linux/thread_self.h"
#include "platform/log.h"
#include "platform/modules.h"
#include "platform/utility.h"
#include "platform/vpn_module.h"
#include "protocol/http_transport.h"
#include "protocol/server_messages.h"

namespace ravel {
namespace {

// The program that runs in this process (for the window module's end of the process).
std::atomic<CTarselFreeApp*> g_runningApp{nullptr};

constexpr const char* kResourceFile = "ddnsinterface.rcc";
constexpr const char* kResourceMagic = "qres";  // the first bytes of a Qt binary resource file
constexpr const char* kNetworkInitFailed = "网络初始化失败";
constexpr const char* kUsage =
    "usage: pelorinDDNS ACCOUNT [-silent]\n"
    "       pelorinDDNS -silent USER PASSWORD   (PASSWORD \"-\": one line of standard input)\n";

// Folders whose files the deletion rule never removes, whatever the home folder is.
constexpr const char* kSystemFolders[] = {"/bin",    "/boot", "/dev",  "/etc", "/lib",  "/lib32", "/lib64",
                                          "/libx32", "/opt",  "/proc", "/run", "/sbin", "/sys",   "/usr"};

// A message for someone looking at the terminal or the journal: standard error and the system log.
void Complain(const std::string& text) {
    std::fprintf(stderr, "pelorinDDNS: %s\n", text.c_str());
    os::SystemLogError("pelorinDDNS", text);
}

// The resource file of the program folder opens and is a Qt binary resource file.
bool ResourceFileUsable() {
    const auto head = os::ReadWholeFile(os::ProgramDir() + "/" + kResourceFile, 4);
    return head.has_value() && *head == kResourceMagic;
}

}  // namespace

bool DeleteFileNamedByCommandLine(const std::string& commandLine) {
    std::string why;
    const auto token = DeletionToken(commandLine, &why);
    if (!token) {
        RAVEL_LOG(Ravel, 2, "CTarselFreeApp::InitInstance no file to delete: %s\n", why.c_str());
        return false;
    }
    const std::string path = token->starts_with('/') ? *token : os::ProgramDir() + "/" + *token;
    std::vector<std::string> allowed{os::RealFolder(os::StateDir())};
    if (const std::string home = os::RealFolder(os::HomeDir()); home != "/") {
        allowed.push_back(home);
    }
    const std::string state = allowed[0];
    std::vector<std::string> denied{os::RealFolder(os::ProgramDir())};
    for (const char* folder : kSystemFolders) {
        if (state.empty() || !os::PathWithin(state, folder)) {
            denied.emplace_back(folder);
        }
    }
    if (os::RemoveFileWithin(path, allowed, denied, &why)) {
        RAVEL_LOG(Ravel, 2, "CTarselFreeApp::InitInstance deleted %s\n", path.c_str());
        return true;
    }
    RAVEL_LOG(Ravel, 2, "CTarselFreeApp::InitInstance not deleted: %s\n", why.c_str());
    return false;
}

// Under the root key: no account is logged in yet.
bool MigrateShortcutsOnce() {
    if (CUtility::GetRegistryValue("", reg::kAfterV303).has_value()) {
        return false;
    }
    CUtility::RenameShortcut(kShortcutDesktop, "", "Tarsel", "ravel");
    CUtility::RenameShortcut(kShortcutPrograms, "Pelorin", "Tarsel", "ravel");
    CUtility::RenameShortcut(kShortcutPrograms, "Pelorin", "pelorin.chm", "帮助文件");
    CUtility::DeleteShortcut(kShortcutPrograms, "Pelorin", "卸载 Pelorin动态域名客户端--Tarsel");
    CUtility::SetRegistryValue("", reg::kAfterV303, "1");
    RAVEL_LOG(Ravel, 2, "CTarselFreeApp::InitInstance shortcuts renamed (afterV303)\n");
    return true;
}

struct CTarselFreeApp::State {
    ClientCommandLine line;
    std::unique_ptr<os::InstanceLock> lock;
    std::unique_ptr<CMessageQueue> queue;
    bool vpnAvailable = false;
    bool engineInstalled = false;
    std::unique_ptr<IClientEngine> engine;
    std::unique_ptr<IMainWindowView> view;
    bool headless = true;
    bool controllerStarted = false;
};

CTarselFreeApp::CTarselFreeApp(AppHooks hooks) : hooks_(std::move(hooks)), s_(std::make_unique<State>()) {
    if (!hooks_.makeEngine) {
        hooks_.makeEngine = [](CUser& user, ClientEngineOptions options) {
            return MakeDefaultClientEngine(user, std::move(options));
        };
    }
}

CTarselFreeApp::~CTarselFreeApp() {
    ExitInstance();
    CTarselFreeApp* self = this;
    (void)g_runningApp.compare_exchange_strong(self, nullptr);
}

int CTarselFreeApp::Main(int argc, char** argv) {
    // Before anything else: the password leaves the process's visible command line, and the termination
    // signals are blocked before any thread starts (the queue reads them).
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i] != nullptr ? argv[i] : "");
    }
    s_->line = ParseClientCommandLine(args);
    if (s_->line.passwordIndex && s_->line.password != "-") {
        BlankArgument(argv[*s_->line.passwordIndex + 1]);
    }
    using os::LoopSignal;
    if (!os::BlockSignals({LoopSignal::kTerminate, LoopSignal::kInterrupt, LoopSignal::kHangUp})) {
        Complain("cannot block the termination signals");
        return kExitStartFailure;
    }
    int code = InitInstance(argc, argv);
    if (code < 0) {
        code = RunController();
    }
    ExitInstance();
    return code;
}

int CTarselFreeApp::InitInstance(int /*argc*/, char** /*argv*/) {
    ClientCommandLine& line = s_->line;
    if (!line.password.empty() && line.password != "-") {
        log::AddSecret(line.password);
        RAVEL_LOG(Ravel, 3,
                  "CTarselFreeApp::InitInstance password given on the command line: blanked in "
                  "the process's arguments; give \"-\" to read it from standard input\n");
    }

    // 1. Outgoing connections: Linux asks for nothing to be switched off.
    RAVEL_LOG(Ravel, 2, "CTarselFreeApp::InitInstance\n");
    // 2. The crash-report run.
    if (ShouldReportCrashAndQuit(line.text)) {
        RAVEL_LOG(Ravel, 5, "CTarselFreeApp::InitInstance initinstance out report crash\n");
        return kExitOk;
    }
    // 3. No crash handler is registered: a crash leaves a core dump to the system's handler.
    RAVEL_LOG(Ravel, 2, "CTarselFreeApp::InitInstance no crash handler registered\n");
    // 4-5. Mode and argument.
    if (line.argumentCount < 1) {
        RAVEL_LOG(Ravel, 5, "CTarselFreeApp::InitInstance argc <= 1\n");
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    if (line.PasswordFromStdin()) {
        if (!ReadPasswordLine(std::cin, line.password)) {
            RAVEL_LOG(Ravel, 5, "CTarselFreeApp::InitInstance no password on standard input\n");
            Complain("no password on standard input");
            return kExitStartFailure;
        }
        log::AddSecret(line.password);
    }

    // 6. One client per account and scope: the instance lock is taken before any section is opened, so a
    // second client of the account creates, clears or writes no section.
    std::string account = line.accountArgument;
    CUtility::ToLowerInPlace(account);
    std::string why;
    os::InstanceLock::Result result{};
    s_->lock = os::InstanceLock::Acquire(os::InstanceLockPath(line.silent, "ravelclientinstance_" + account),
                                         &result, &why);
    if (!s_->lock) {
        RAVEL_LOG(Ravel, 5, "CTarselFreeApp::InitInstance instance lock: %s\n", why.c_str());
        if (result == os::InstanceLock::Result::kHeld) {
            Complain("a client of " + line.accountArgument + " runs already (" +
                     (line.silent ? "silent" : "interactive") + ")");
            return kExitAnotherClient;
        }
        Complain("instance lock not taken: " + why);
        return kExitStartFailure;
    }
    std::string error;
    s_->queue = CMessageQueue::Create({.takeSignals = true, .onSecondSignal = {}}, &error);
    if (!s_->queue) {
        RAVEL_LOG(Ravel, 5, "CTarselFreeApp::InitInstance no message queue: %s\n", error.c_str());
        Complain("no message queue: " + error);
        return kExitStartFailure;
    }
    // The VPN module is loaded before any thread starts.
    s_->vpnAvailable = TheVPN().IsAvailable();
    SetUserSegments(OpenUserSegments(line.accountArgument, line.silent));

    // 7. The resource file.
    if (!ResourceFileUsable()) {
        RAVEL_LOG(Ravel, 5, "CTarselFreeApp::InitInstance ddnsinterface.rcc load failed!\n");
        Complain("can't load resource!");
        return kExitStartFailure;
    }
    // 8. Nothing: the windows host no controls of other programs.
    // 9. The network libraries' process-wide state, before any other thread starts.
    if (!InitNetworkLibraries()) {
        if (UserSegments* segments = TheUserSegments()) {
            segments->messageBox.WriteText(kNetworkInitFailed);
        }
        RAVEL_LOG(Ravel, 5, "CTarselFreeApp::InitInstance 网络初始化失败!\n");
        Complain(kNetworkInitFailed);
        return kExitStartFailure;
    }
    // 10. The program folder becomes the current folder: relative names are read there.
    if (!os::ChangeCurrentDir(os::ProgramDir())) {
        RAVEL_LOG(Ravel, 3, "CTarselFreeApp::InitInstance cannot change to %s\n", os::ProgramDir().c_str());
    }
    // 11. The message texts of Language.ini.
    LoadServerMessageTexts();
    // 12. The windows (interactive only); the silent client never loads them.
    if (line.silent) {
        s_->view = std::make_unique<CHeadlessView>();
    } else {
        g_runningApp.store(this);
        WindowLoad load = LoadMainWindowView(os::ProgramDir() + "/" + kWindowModuleFile, *s_->queue,
                                             &CTarselFreeApp::EndProcessFromWindow);
        s_->view = std::move(load.view);
        s_->headless = load.headless;
    }
    // 13. A single token names a file to delete.
    (void)DeleteFileNamedByCommandLine(line.text);
    // 14. The old shortcuts, once.
    (void)MigrateShortcutsOnce();

    // 15. The engine and the controller's binding.
    YunProxyOptions proxyOptions;
    proxyOptions.accountName = line.accountArgument;
    proxyOptions.scope = line.silent ? kShareGlobal : kShareSession;
    InstallEngine(proxyOptions);
    s_->engineInstalled = true;
    s_->queue->InstallAsEnginePoster();
    s_->engine = hooks_.makeEngine(CUser::Instance(), ClientEngineOptions{.silent = line.silent});
    if (!s_->engine) {
        RAVEL_LOG(Ravel, 5, "CTarselFreeApp::InitInstance no client engine\n");
        Complain("no client engine");
        return kExitStartFailure;
    }
    return -1;
}

int CTarselFreeApp::RunController() {
    const ClientCommandLine& line = s_->line;
    ControllerOptions options;
    options.silent = line.silent;
    options.argumentCount = line.argumentCount;
    options.accountArgument = line.accountArgument;
    options.commandLineUser = line.user;
    options.commandLinePassword = line.password;
    options.programFolder = os::ProgramDir();
    if (hooks_.inspectOptions) {
        hooks_.inspectOptions(options);
    }

    CMessageQueue& queue = *s_->queue;
    IMainWindowView& view = *s_->view;
    int code = kExitOk;
    s_->controllerStarted = true;
    {
        CTarselFreeDlg dlg(queue, view, *s_->engine, CUser::Instance(), TheUserSegments(), options);
        if (s_->headless) {
            code = dlg.Run();
        } else {
            // The GUI loop keeps the main thread; the controller and its queue run beside it and end the
            // loop when they are done. A GUI loop that ends by itself (the display went away) asks the
            // controller to exit.
            std::jthread controller([&] {
                os::NameCurrentThread("ravel-control");  // told apart from the GUI thread in /proc
                code = dlg.Run();
                view.QuitGuiLoop();
            });
            (void)view.RunGuiLoop();
            queue.Post(kMsgCommand, kCmdExit);
            controller.join();
        }
    }
    return code == 0 ? kExitOk : code;
}

void CTarselFreeApp::ExitInstance() {
    if (exited_) {
        return;
    }
    exited_ = true;
    // Everything the engine runs for the controller is stopped and joined before its hooks go; then the
    // view and the queue (which removes itself as the engine's poster), the VPN login, the section set and
    // last the instance lock.
    if (s_->engine) {
        s_->engine->Shutdown();
        s_->engine.reset();
    }
    s_->view.reset();
    s_->queue.reset();
    if (s_->engineInstalled) {
        UninstallEngine();
        s_->engineInstalled = false;
    }
    ReleaseShared();
}

void CTarselFreeApp::ReleaseShared() {
    if (s_->engine) {
        s_->engine->Shutdown();
    }
    // Only the controller logs in to the VPN; its exit command logs out, and a second logout is harmless.
    if (s_->vpnAvailable && s_->controllerStarted) {
        TheVPN().LogoutAtExit();
    }
    if (TheUserSegments() != nullptr) {
        SetUserSegments(nullptr);
    }
    s_->lock.reset();
}

void CTarselFreeApp::EndProcessFromWindow(int status) {
    // The GUI library is ending the process from inside the GUI loop, after the controller has ended: the
    // view and the queue stay (the loop still runs on this thread's stack), what others see goes.
    if (CTarselFreeApp* app = g_runningApp.load(); app != nullptr && !app->exited_) {
        app->exited_ = true;
        RAVEL_LOG(Ravel, 2, "CTarselFreeApp::ExitInstance the window's display went away\n");
        app->ReleaseShared();
    }
    std::_Exit(status);
}

}  // namespace ravel
