// The supervisor of the proxy client process of a cloud-client (NAT_YUN_CLIENT) account: the cloud user
// status check, keeping the proxy matching the mapping table, the re-parse flag, and ending the proxy.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "ipc/segment_records.h"
#include "ipc/share_mem.h"
#include "platform/linux/process.h"

namespace ravel {

// Results of CheckYunParseUserStatus.
inline constexpr int kYunUserOnline = 0;
inline constexpr int kYunUserNoReply = 1;
inline constexpr int kYunUserOffline = 2;

// The UI code the main window sends for a status result: 31 online, 32 offline, 30 no reply.
int32_t UserStatusMessage(int status);

// Where the proxy is started from and what it is told.
struct YunProxyOptions {
    std::string accountName;    // the section set's account name: the suffix of its section names
    int scope = kShareSession;  // the section set's scope (kShareGlobal for a client run by the service)
    std::chrono::milliseconds reparseWait{5000};  // the wait before a re-parse asked for by the UI
    int graceMs = 2000;                           // SIGTERM, then SIGKILL after this long
    std::string programDir;                       // the proxy program's folder; empty: the program folder
};

// What the supervisor needs from the rest of the client. Each empty member takes its default.
struct YunProxyHooks {
    // The logged-in user name and password (default: the account object's).
    std::function<std::pair<std::string, std::string>()> credentials;
    // The re-parse of the mapping table (_ParseNATYunDomains), ended early by the stop. Default: none
    // (the program wires it).
    std::function<void(const std::stop_token& stop)> reparse;
    // The mapping table: the first ten "NatMapInfo" records (default: the process's section set; none
    // without one).
    std::function<std::vector<NatMapEntry>()> readTable;
    // The cloud user status request; true with the reply when it succeeded (default: the web API's
    // GetUserLoginStatus on the current server), ended early by the stop.
    std::function<bool(const std::string& user, std::string& reply, const std::stop_token& stop)> queryStatus;
    // Sends a code to the UI (default: SendUIMessage on the section set's "UIMessageEvent").
    std::function<void(int32_t code)> sendUi;
    // The NAT mode (default: GetNatMode).
    std::function<int()> natMode;
};

// Owns the one proxy client process of the client. Every member may be called from any thread (the
// worker and the window thread call it); they are serialised on the supervisor's lock, which is never held
// across the status request, the re-parse or its wait, but is held while a proxy is ended (at most
// graceMs plus the kernel's time to end a killed process).
class YunProxySupervisor {
  public:
    explicit YunProxySupervisor(YunProxyOptions options, YunProxyHooks hooks = {});
    // Ends the proxy (every exit path of the client ends it).
    ~YunProxySupervisor();
    YunProxySupervisor(const YunProxySupervisor&) = delete;
    YunProxySupervisor& operator=(const YunProxySupervisor&) = delete;

    // The cloud user status (on WM_RAVEL_CHECKUSERSTATUS): ends a running proxy, asks the service, and
    // returns kYunUserOnline ("online" is "true"), kYunUserOffline (anything else, an invalid reply
    // included) or kYunUserNoReply (the request failed: no proxy is started then). After a reply it
    // starts the proxy again when the account is NAT_YUN_CLIENT and the table holds a mapping; a start
    // that fails sends WM_RAVEL_YUN_START_FAILED. Logs as CUser::CheckYunParseUserStatus. A stop ends the
    // request: no reply.
    int CheckYunParseUserStatus(const std::stop_token& stop = {});

    // Keeps the proxy matching the table (each wait pass of the worker): when the re-parse flag is set,
    // clears it, waits reparseWait (ended early by stop: the flag is set again and nothing else happens)
    // and re-parses, then ends a proxy running from before the re-parse; starts the proxy when the
    // account is NAT_YUN_CLIENT, the table holds an entry with a dotted IPv4 address and no proxy runs
    // (a failed start sends WM_RAVEL_YUN_START_FAILED); ends the proxy when there is no such entry.
    // Returns 1.
    int CheckAndRunYunParseProgram(const std::stop_token& stop = {});

    // Sets the re-parse flag (WM_RAVEL_YUNINFOCHANGE).
    void SetReparseFlag() { reparse_.store(true); }
    bool ReparseFlag() const { return reparse_.load(); }

    // On WM_RAVEL_EXIT: ends the proxy, logging "EXIT NAT_YUN_CLIENT" when the account is NAT_YUN_CLIENT
    // and the proxy was running.
    void OnExit();
    // Ends the proxy if one is recorded (SIGTERM, SIGKILL after graceMs, reaped).
    void EndProxy();

    // The running proxy's process id; 0 when none runs (one that has ended is reaped here).
    pid_t ProxyPid();

  private:
    struct Start {
        std::string user;
        std::string digest;  // MD5 of the password in the wire encoding; empty when it cannot be made
    };
    Start Credentials() const;
    // The first entry with a dotted IPv4 address, logging each address looked at ("%s ip[%s]").
    bool HasMapping(const char* operation) const;
    bool RunningLocked();
    void EndLocked();
    // Starts the proxy; false (logged) when it could not be started.
    bool StartLocked(const char* operation, const Start& start);
    std::string ProgramPath() const;

    const YunProxyOptions options_;
    YunProxyHooks hooks_;
    std::atomic<bool> reparse_{false};

    std::mutex mutex_;
    std::optional<os::ProcessHandle> proxy_;  // guarded by mutex_
};

// The client's supervisor, reachable from every thread (the message handlers, the worker, the exit path);
// null until the program installs one.
YunProxySupervisor* TheYunProxySupervisor();
// Installs the client's supervisor at start-up (or, with null, ends its proxy and removes it at exit). The
// threads that use it must be stopped before it is replaced or removed.
void SetYunProxySupervisor(std::unique_ptr<YunProxySupervisor> supervisor);

}  // namespace ravel
