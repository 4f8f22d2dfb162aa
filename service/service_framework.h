// The service layer of RavelService: install and remove over the service manager, the start by a manager
// (the dispatcher), status reports (sd_notify, or the file back end's status file), error reports and the
// console debug mode. The supervisor is reached through PLServiceCallback.
#pragma once

#include <string>
#include <string_view>

namespace ravel::service {

inline constexpr const char* kDisplayName = "RavelService";

// State numbers of the reports (as the service manager's query gives them).
inline constexpr int kStateStopped = 1;
inline constexpr int kStateStartPending = 2;
inline constexpr int kStateStopPending = 3;
inline constexpr int kStateRunning = 4;

// What the service runs. debug is 1 from the console mode, 0 from a manager. Called on the service
// thread, in this order: OnServiceStart, RunServiceLoop (returns once a stop was asked for and
// OnServiceStop has run), and nothing after.
class PLServiceCallback {
  public:
    virtual ~PLServiceCallback() = default;
    // False when the supervisor cannot run (another one runs): the service ends with a failure.
    virtual bool OnServiceStart(int debug) = 0;
    virtual void OnServiceStop(int debug) = 0;
    // The event loop of the service thread until a stop; it calls OnServiceStop. Returns the exit code.
    virtual int RunServiceLoop(int debug) = 0;
};

class PLService {
  public:
    explicit PLService(PLServiceCallback& callback) : callback_(callback) {}
    virtual ~PLService() = default;

    // Installs the service to start at boot (not now) with this program's path. Prints the outcome.
    bool Install();
    // Stops and removes the service; tells the desktop side through the uninstall status section.
    bool Remove();
    // Runs ServiceMain when a manager started the program; otherwise reports the failure. Exit code.
    int RunDispatcher();
    // The supervisor in the foreground until SIGINT or SIGTERM, then everything stopped. Exit code.
    int Debug();
    // The service entry: status reports around the supervisor's start, loop and stop. Exit code.
    int ServiceMain();
    // Reports state (and, with it, the status text of the last SetStatusText). 0 or an error code.
    int SetStatus(int state, int exitCode, int waitHint);
    // Changes the status text and reports the current state again.
    void SetStatusText(std::string_view text);
    // Reports the current state again (SIGHUP).
    void ReportAgain();
    // Writes text to the system log and standard error; returns the error number given.
    int ReportError(std::string_view text, int error = 0);
    // "%s (0x%x)" of the text of an errno value, or of a manager's reason when one is given.
    static std::string FormatLastError(int error, std::string_view reason = {});
    void _InformServiceUninstallStatus(bool success);

  private:
    PLServiceCallback& callback_;
    int state_ = kStateStopped;
    std::string statusText_;
};

// True when a service manager started this program (NOTIFY_SOCKET, or RAVEL_SERVICE_MANAGED=file).
bool StartedByServiceManager();

// The service currently running its loop in this process (for the loop's status reports); null outside.
PLService* CurrentService();
void SetCurrentService(PLService* service);

}  // namespace ravel::service
