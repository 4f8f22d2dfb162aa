// PLService: install, remove, dispatcher, status reports, error reports and the debug mode.
#include "service/service_framework.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "ipc/user_segments.h"
#include "platform/linux/event_loop.h"
#include "platform/linux/paths.h"
#include "platform/linux/service_manager.h"
#include "platform/linux/system_log.h"
#include "platform/utility.h"
#include "service/service_log.h"

namespace ravel::service {
namespace {

// Set by ServiceMain and Debug for the length of a run and reset to null after it.
PLService* g_current = nullptr;

// Only the exact value "file" selects the status-file back end.
bool FileManaged() {
    const char* env = std::getenv(os::kServiceManagedEnv);
    return env != nullptr && std::string_view(env) == "file";
}

}  // namespace

bool StartedByServiceManager() {
    return os::NotifySocketGiven() || FileManaged();
}

PLService* CurrentService() {
    return g_current;
}

void SetCurrentService(PLService* service) {
    g_current = service;
}

// A given reason takes the place of the errno text. The result is empty when the message is empty
// or longer than 242 bytes, because " (0x", up to 8 hex digits, ")" and the terminator need 14
// bytes of the 256. For example, a 243-byte reason gives "".
std::string PLService::FormatLastError(int error, std::string_view reason) {
    const std::string message = reason.empty() ? std::string(std::strerror(error)) : std::string(reason);
    if (message.empty() || message.size() + 14 > 256) {
        return {};
    }
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, "%s (0x%x)", message.c_str(), static_cast<unsigned>(error));
    return buffer;
}

bool PLService::Install() {
    const std::string path = os::ExecutablePath();
    if (path.empty() || path.size() >= 512) {
        std::printf("Unable to install %s - %s\n", kDisplayName, FormatLastError(errno).c_str());
        return false;
    }
    auto manager = os::OpenServiceManager();
    // A state of -1 means the manager could not be asked at all. Nothing is installed then.
    if (manager->QueryState(kServiceName) == -1) {
        std::printf("OpenSCManager failed - %s\n",
                    FormatLastError(EACCES, "the service manager cannot be asked").c_str());
        return false;
    }
    std::string error;
    if (!manager->Install({kServiceName, kDisplayName, {path}}, error)) {
        std::printf("CreateService failed - %s\n", FormatLastError(EIO, error).c_str());
        return false;
    }
    std::printf("%s installed.\n", kDisplayName);
    return true;
}

bool PLService::Remove() {
    auto manager = os::OpenServiceManager();
    const int state = manager->QueryState(kServiceName);
    if (state == -1) {
        std::printf("OpenSCManager failed - %s\n",
                    FormatLastError(EACCES, "the service manager cannot be asked").c_str());
        _InformServiceUninstallStatus(false);
        return false;
    }
    if (state == os::kServiceStateNotInstalled) {
        std::printf("OpenService failed - %s\n",
                    FormatLastError(ENOENT, "the service is not installed").c_str());
        _InformServiceUninstallStatus(false);
        return false;
    }
    std::string error;
    // The service is stopped first when it is not already stopped. A failed stop is only printed,
    // and the removal is still tried.
    if (state != kStateStopped) {
        std::printf("Stopping %s.", kDisplayName);
        std::fflush(stdout);
        const bool stopped = manager->Stop(kServiceName, error);
        std::printf(stopped ? "\n%s stopped.\n" : "\n%s failed to stop.\n", kDisplayName);
    }
    if (!manager->Remove(kServiceName, error)) {
        std::printf("DeleteService failed - %s\n", FormatLastError(EIO, error).c_str());
        // Every failing path tells the desktop side "failed" through the same section, and only a
        // completed removal tells it "removed".
        _InformServiceUninstallStatus(false);
        return false;
    }
    std::printf("%s removed.\n", kDisplayName);
    _InformServiceUninstallStatus(true);
    return true;
}

void PLService::_InformServiceUninstallStatus(bool success) {
    auto section = OpenServiceMessageEvent();
    ServiceLog("_InformServiceUninstallStatus bSuccess:%d\n", success ? 1 : 0);
    section->WriteInt(success ? kServiceRemoved : kServiceRemoveFailed);
    ServiceLog("_InformServiceUninstallStatus success\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

int PLService::RunDispatcher() {
    std::printf("\nStartServiceCtrlDispatcher being called.\n");
    std::printf("This may take several seconds.  Please wait.\n");
    std::fflush(stdout);
    // Refuses with ENOTSUP unless there is a notify socket or the file back end. A plain run
    // without a switch therefore ends with exit code 1.
    if (!StartedByServiceManager()) {
        ReportError("StartServiceCtrlDispatcher failed!", ENOTSUP);
        return 1;
    }
    return ServiceMain();
}

int PLService::ServiceMain() {
    SetCurrentService(this);
    statusText_ = "starting";
    // If even the start-pending report fails, the service is reported stopped with that error
    // number and the supervisor is never started.
    if (const int error = SetStatus(kStateStartPending, 0, 3000); error != 0) {
        SetStatus(kStateStopped, error, 0);
        SetCurrentService(nullptr);
        return 1;
    }
    if (!callback_.OnServiceStart(0)) {
        statusText_ = "another supervisor runs";
        SetStatus(kStateStopped, 1, 0);
        SetCurrentService(nullptr);
        return 1;
    }
    const int code = callback_.RunServiceLoop(0);
    // The loop's exit code becomes the final report. Under systemd, a nonzero code is sent as
    // ERRNO.
    SetStatus(kStateStopped, code, 0);
    SetCurrentService(nullptr);
    return code;
}

int PLService::Debug() {
    std::printf("Debugging %s.\n", kDisplayName);
    std::fflush(stdout);
    // Echo is turned on so that every log line reaches the console even without the debug flag
    // file.
    SetServiceLogEcho(true);
    SetCurrentService(this);
    if (!callback_.OnServiceStart(1)) {
        SetCurrentService(nullptr);
        return 1;
    }
    const int code = callback_.RunServiceLoop(1);
    SetCurrentService(nullptr);
    return code;
}

int PLService::SetStatus(int state, int exitCode, int /*waitHint*/) {
    // The state is stored before it is reported, so SetStatusText and ReportAgain can repeat it
    // later.
    state_ = state;
    ServiceLog("SetStatus state %d exit code %d status [%s]\n", state, exitCode, statusText_.c_str());
    // The notify socket takes precedence over the status file. Without either, the report only
    // reaches the service log. waitHint is not used.
    if (os::NotifySocketGiven()) {
        std::string message = "STATUS=" + statusText_;
        if (state == kStateRunning) {
            message += "\nREADY=1";
        } else if (state == kStateStopPending) {
            message += "\nSTOPPING=1";
        } else if (state == kStateStopped && exitCode != 0) {
            message += "\nERRNO=" + std::to_string(exitCode);
        }
        if (!os::NotifyServiceManager(message)) {
            return ReportError("SetServiceStatus failed!", EIO);
        }
    } else if (FileManaged()) {
        // In the file back end, a stopped state removes the status file instead of writing it.
        if (state == kStateStopped) {
            os::RemoveServiceStatus(kServiceName);
        } else if (!os::WriteServiceStatus(kServiceName, state, statusText_)) {
            return ReportError("SetServiceStatus failed!", EIO);
        }
    }
    return 0;
}

void PLService::SetStatusText(std::string_view text) {
    // An unchanged text sends no report, so publishing the same status text on every loop pass
    // costs nothing.
    if (text == statusText_) {
        return;
    }
    statusText_ = std::string(text);
    SetStatus(state_, 0, 0);
}

void PLService::ReportAgain() {
    SetStatus(state_, 0, 0);
}

// The line is cut to 511 bytes. The error number is returned so that callers can write "return
// ReportError(...)", as SetStatus does with EIO.
int PLService::ReportError(std::string_view text, int error) {
    char line[512];
    std::snprintf(line, sizeof line, "%s error: %d: %.*s", kDisplayName, error, static_cast<int>(text.size()),
                  text.data());
    os::SystemLogError(kServiceName, line);
    std::fprintf(stderr, "%s\n", line);
    ServiceLog("%s\n", line);
    return error;
}

}  // namespace ravel::service
