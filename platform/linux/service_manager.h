// The service manager: installs, removes, starts, stops and queries the service, through systemd where
// it runs as init, or through a record and a pidfile in a folder of the state folder where it does not.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/folder_handle.h"

namespace ravel::os {

// Service state numbers, as the callers test them.
inline constexpr int kServiceStateStopped = 1;
inline constexpr int kServiceStateStartPending = 2;
inline constexpr int kServiceStateStopPending = 3;
inline constexpr int kServiceStateRunning = 4;
inline constexpr int kServiceStateNotInstalled = 0x10000000;

// Set in the environment of a service that the file back end started ("file"), so the service program
// can tell that a manager started it.
inline constexpr const char* kServiceManagedEnv = "RAVEL_SERVICE_MANAGED";

// What a service is: its name (the unit is "<name>.service"), a description, and its command (program
// path first, then the arguments).
struct ServiceConfig {
    std::string name;
    std::string description;
    std::vector<std::string> command;
};

// One back end. Every operation is bounded in time (the commands it runs have time-outs) and reports
// failure as false with a reason in error. Any thread; the state lives in the system, not the object.
class ServiceManager {
  public:
    virtual ~ServiceManager() = default;
    // "systemd" or "file".
    virtual const char* Kind() const = 0;
    // Installs the service to start automatically (at boot where the back end can); installing again
    // replaces the definition. It is not started.
    virtual bool Install(const ServiceConfig& config, std::string& error) = 0;
    // Stops the service (when it runs) and removes it. False when it is not installed.
    virtual bool Remove(std::string_view name, std::string& error) = 0;
    virtual bool Start(std::string_view name, std::string& error) = 0;
    virtual bool Stop(std::string_view name, std::string& error) = 0;
    // kServiceStateNotInstalled, a state 1 to 7, or -1 when the manager cannot be asked.
    virtual int QueryState(std::string_view name) = 0;
    // The status text the running service last reported; empty when none or it cannot be asked.
    virtual std::string StatusText(std::string_view /*name*/) { return {}; }
};

// True when name may name a service (and its files): 1 to 64 letters, digits and "_.@-", not starting
// with a dot.
bool IsValidServiceName(std::string_view name);

// True when config may be installed: a valid name, the program by its full path, no control characters
// in the description or the command. Otherwise false with the reason in error.
bool CheckServiceConfig(const ServiceConfig& config, std::string& error);

// True when systemd runs as init (/run/systemd/system is a folder).
bool SystemdRunsAsInit();

// systemd: the unit file goes to $RAVEL_SYSTEMD_UNIT_DIR (default /etc/systemd/system); systemctl is run
// from $PATH.
std::unique_ptr<ServiceManager> MakeSystemdServiceManager();

// The record back end, the choice between the back ends and RecordServiceProcess decide what to trust,
// so they live above this layer (platform/service_manager_file.cpp); they are declared here, with the
// interface they implement.

// The back end that RAVEL_SERVICE_MANAGER names ("systemd" or "file"); otherwise systemd when it runs as
// init, else the file back end.
std::unique_ptr<ServiceManager> OpenServiceManager();

// Record "<name>.service" and pidfile "<name>.pid" in ServiceManagerFolder(), both 0600. The folder is
// made 0700 by the installer; the back end refuses (and logs) a folder, record or pidfile that is not
// owned by root or this process's effective user, or that group or others may write, and signals only
// the process the pidfile names (same id, start time and executable). A started service runs detached,
// not as a child of the starter; nothing starts it at boot. QueryState gives -1 when the folder cannot be
// entered (a user other than the installer) or a file in it is refused.
std::unique_ptr<ServiceManager> MakeFileServiceManager();

// The folder of the file back end: "<state folder>/service". Only root (or the installing user) may
// write it; files that the service manager keeps about the service go there.
std::string ServiceManagerFolder();

// The unit file the systemd back end writes for config: the template "<name>.service.in" of the program
// folder with "@RAVEL_SERVICE_EXEC@" replaced by the command and "@RAVEL_STATE_DIR@" by the state
// folder. Empty when the template cannot be read.
std::string SystemdUnitText(const ServiceConfig& config);

// The same from a given template text.
std::string SystemdUnitTextFrom(std::string_view unitTemplate, const ServiceConfig& config);

// The systemd state words of "systemctl show" mapped to a state number: LoadState "not-found" is
// kServiceStateNotInstalled; ActiveState active or reloading 4, activating 2, deactivating 3, inactive
// or failed 1; anything else -1.
int MapSystemdState(std::string_view loadState, std::string_view activeState);

// Records pid as the running service name for the file back end (a service that started itself can
// call it): its id, start time and executable go to the pidfile. False when the service folder is missing
// or refused, the process cannot be identified, or the pidfile cannot be written.
bool RecordServiceProcess(std::string_view name, pid_t pid);

// The running service's own report for the file back end: "<name>.status" in the service folder (0600,
// replaced atomically) holds its state (2, 3 or 4) and status text, which QueryState and StatusText give
// while the recorded process runs. False when the folder is missing or refused or the file cannot be
// written. RemoveServiceStatus deletes it (at the service's end).
bool WriteServiceStatus(std::string_view name, int state, std::string_view text);
void RemoveServiceStatus(std::string_view name);

// Refuses a second instance of the service: an exclusive lock on "<name>.instance.lock" in the service
// folder (made 0700 when missing), held as long as the lock lives. Empty optional, with the reason in
// error, when another instance holds it or the folder is missing or refused.
std::optional<FolderLock> LockServiceInstance(std::string_view name, std::string& error);

}  // namespace ravel::os
