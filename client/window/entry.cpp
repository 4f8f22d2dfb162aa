// The window module's C entries (see client/window_module_abi.h). The entry decides first whether Qt can
// open a display at all (Qt would end the process otherwise), then makes the application on the main
// thread, registers the resource file, makes the skin and the view. Qt's own log lines go to the client's
// log.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QResource>
#include <QString>

#include "client/window/display_check.h"
#include "client/window/skin.h"
#include "client/window/window_view.h"
#include "client/window_module_abi.h"

namespace {

using ravel::window::HostLink;

HostLink g_logHost;  // set on the main thread before Qt runs; read by the message handler
std::atomic<ravel::window::CMainWindowView*> g_view{nullptr};
std::atomic<bool> g_exitHookInstalled{false};

void EndForLostDisplay();

void QtLog(QtMsgType type, const QMessageLogContext& /*context*/, const QString& message) {
    int level = 2;
    switch (type) {
        case QtDebugMsg:
            level = 1;
            break;
        case QtInfoMsg:
            level = 2;
            break;
        case QtWarningMsg:
            level = 3;
            break;
        case QtCriticalMsg:
            level = 4;
            break;
        case QtFatalMsg:
            level = 5;
            break;
    }
    g_logHost.Log(level, "Qt: " + message.toStdString());
    // Qt announces the loss of its display ("The X11 connection broke ...", "The Wayland connection broke
    // ...") just before it calls exit(1): the controller's exit runs here, before any exit handler or
    // destructor of the process could pull objects from under the controller's threads.
    if (type == QtWarningMsg && message.contains(QStringLiteral("connection broke"))) {
        EndForLostDisplay();
    }
}

// Qt ends the process with exit(1) on the GUI thread when its display goes away, while the controller's
// threads still run. This turns that into the controller's own exit: it posts the exit command, waits
// (bounded) for the controller to end the GUI loop, and has the program end the process with status 0
// after its own clean-up (sections, instance lock). Returns when the GUI loop does not run here.
void EndForLostDisplay() {
    ravel::window::CMainWindowView* view = g_view.load();
    if (view == nullptr || !view->GuiLoopRunning() || !view->Bridge().OnGuiThread()) {
        return;  // an ordinary exit
    }
    g_logHost.Log(3, "ddnswindow: the display went away; ending through the controller");
    g_logHost.Command(ravel::kCmdMenuExit);
    if (!view->WaitQuit(std::chrono::seconds(15))) {
        g_logHost.Log(4, "ddnswindow: the controller did not end in time");
    }
    // The other exit handlers and destructors would run under live threads: the program ends the process.
    g_logHost.EndProcess(0);
}

// The fallback for a display loss that Qt does not announce: exit handlers run in the reverse order of
// their registration, so objects made after this one was registered are gone before it runs.
void ExitHook() {
    EndForLostDisplay();
}

// Storage for QApplication's argc/argv: it keeps references to them for its whole life.
struct AppArguments {
    int argc = 0;
    std::vector<std::string> strings;
    std::vector<char*> argv;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) uint32_t RavelWindowModuleVersion() {
    return ravel::kWindowModuleAbiVersion;
}

extern "C" __attribute__((visibility("default"))) ravel::IMainWindowView* RavelCreateMainWindowView(
    uint32_t abiVersion, const RavelWindowHost* host) {
    if (host == nullptr) {
        return nullptr;
    }
    const HostLink link(host);
    if (abiVersion != ravel::kWindowModuleAbiVersion || host->abiVersion != ravel::kWindowModuleAbiVersion) {
        link.Log(3, "RavelCreateMainWindowView version " + std::to_string(abiVersion) + ", not " +
                        std::to_string(ravel::kWindowModuleAbiVersion));
        return nullptr;
    }
    if (g_view.load() != nullptr) {
        link.Log(3, "RavelCreateMainWindowView a window exists already");
        return nullptr;
    }
    g_logHost = link;

    std::unique_ptr<QApplication> app;
    if (QCoreApplication::instance() == nullptr) {
        const ravel::window::DisplayChoice display =
            ravel::window::ChooseDisplay(ravel::window::SystemDisplayProbe());
        if (!display.usable) {
            link.Log(3, "RavelCreateMainWindowView " + display.why);
            return nullptr;
        }
        static AppArguments args;
        args.strings = {"pelorinDDNS"};
        if (!display.platform.empty()) {
            args.strings.insert(args.strings.end(), {"-platform", display.platform});
        }
        args.argv.clear();
        for (std::string& s : args.strings) {
            args.argv.push_back(s.data());
        }
        args.argv.push_back(nullptr);
        args.argc = static_cast<int>(args.strings.size());
        qInstallMessageHandler(&QtLog);
        app = std::make_unique<QApplication>(args.argc, args.argv.data());
        QApplication::setQuitOnLastWindowClosed(false);
    } else {
        qInstallMessageHandler(&QtLog);
    }

    static bool resourcesRegistered = false;
    if (!resourcesRegistered) {
        const QString rcc = QString::fromStdString(link.ProgramFolder()) + "/ddnsinterface.rcc";
        if (!QResource::registerResource(rcc)) {
            link.Log(3, "RavelCreateMainWindowView cannot register " + rcc.toStdString());
            return nullptr;  // the application (if made here) goes with app
        }
        resourcesRegistered = true;
    }

    static std::unique_ptr<ravel::window::CSkinDialog> skin;
    if (!skin) {
        skin = std::make_unique<ravel::window::CSkinDialog>(link.ProgramFolder());
        ravel::window::CSkinDialog::SetCurrent(skin.get());
    }

    auto* view = new ravel::window::CMainWindowView(link);
    view->AdoptApplication(std::move(app));
    view->SetOnDestroy([] { g_view.store(nullptr); });
    g_view.store(view);
    if (!g_exitHookInstalled.exchange(true)) {
        std::atexit(&ExitHook);
    }
    return view;
}
