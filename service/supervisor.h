// The supervisor: the silent clients of the accounts that run under the service, one per slot, started,
// restarted and stopped by the service thread, with the sweeps, the update schedule and the suite account.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "ipc/user_segments.h"
#include "platform/linux/folder_handle.h"
#include "platform/linux/process.h"
#include "service/supervisor_timing.h"

namespace ravel::service {

inline constexpr int kServiceSlots = 2;
inline constexpr const char* kSuiteVendor = "ruzava1";
inline constexpr const char* kSuiteModule = "Z1URIZOdev.so";
inline constexpr const char* kProxyProgram = "ZURizUveviDavari";
inline constexpr const char* kPptpProgram = "pptpctrl";

// True when name may be handed to a client as its account argument: 1 to 127 bytes, no blank or control
// character, no '/', no leading '-', and none of "-silent", "-tdpro", "-CrashReport" inside (the client
// looks for those anywhere in its command line). Pure.
bool IsAcceptableClientName(std::string_view name);

// The suite's account through the program folder's "Z1URIZOdev.so" (loaded by full path, only when it
// passes the trust check). False (texts empty) when the module or its entry is missing; the message goes
// to the system log and standard error.
bool GetUserForRUZAVA1(std::string& userName, std::string& password);

// Everything here runs on the service thread only.
class CServiceSupervisor {
  public:
    CServiceSupervisor(Clock& clock, SupervisorTimings timings);
    ~CServiceSupervisor();
    CServiceSupervisor(const CServiceSupervisor&) = delete;
    CServiceSupervisor& operator=(const CServiceSupervisor&) = delete;

    // Takes the instance lock, ends leftovers, reads the settings and starts the clients. False when
    // another supervisor runs (nothing started).
    bool StartSupervisor();
    // Restarts off; SIGTERM to every client at once, SIGKILL after the grace, all reaped; then the sweeps.
    // Does nothing for a supervisor that did not start (or was refused) or has stopped already.
    void StopSupervisor();
    // Timer 1: starts the clients of the slots whose time has come.
    void CheckClients();
    // A client's pidfd became readable: reaps it, logs its end and schedules its restart.
    void OnClientEnded(int slot);
    // Timer 2 (and once at the start): the daily update, through the update module.
    void RunUpdateSchedule(const std::string& registryPath);

    // The pidfd of the slot's client (-1 when none) and a number that changes whenever it does.
    int ClientFd(int slot) const;
    unsigned ClientGeneration(int slot) const { return slots_[slot].generation; }
    // "slot=0 user=alice pid=123; slot=1 ..." or "no client".
    std::string StatusText() const;
    // True when the status text changed since the last call.
    bool TakeStatusChanged();
    const SupervisorTimings& Timings() const { return timings_; }
    // How many times the update ran (or was skipped for a missing module).
    int UpdateRuns() const { return updateRuns_; }

  private:
    struct Slot {
        bool used = false;
        std::string userName;
        std::string password;  // only for the suite's account
        std::unique_ptr<ServiceSlotSections> sections;
        std::unique_ptr<CShareMem> ddnsPassword;
        std::optional<os::ProcessHandle> client;
        std::optional<RestartSchedule> schedule;
        Clock::TimePoint nextStart{};
        unsigned generation = 0;
    };

    void UseSlot(int slot, const std::string& userName, const std::string& password);
    bool StartClient(int slot);
    void HandPassword(int slot);
    void EndLeftoverClients(const std::vector<std::string>& names);
    void _KillApp(std::string_view program);

    Clock& clock_;
    SupervisorTimings timings_;
    std::array<Slot, kServiceSlots> slots_;
    std::optional<os::FolderLock> instanceLock_;
    bool stopping_ = false;
    bool statusChanged_ = true;
    bool updateBaseSet_ = false;
    bool updateDone_ = false;
    Clock::TimePoint updateBase_{};
    int updateRuns_ = 0;
};

}  // namespace ravel::service
