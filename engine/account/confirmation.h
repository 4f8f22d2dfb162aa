// Change confirmation: after a submission, a thread asks the service's own name servers once a cycle whether
// a dirty name answers with the published address, submits again while it does not, reports the third and
// the sixth mismatch and backs off after the sixth. Also the name-server list (GetNameServers), the one-name
// check (ConfirmOneDomain), the repair command's check of every followed name (CheckDomainsInDns) and the
// refresh-failure report (ReportLogFile).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace ravel {

class CUser;

// The report file in the state folder and the report program in the program folder.
inline constexpr const char* kRefreshReportFile = "ravelRefreshFailed.log";
inline constexpr const char* kReportProgram = "ravelUI";
// Longest name server taken from the NS login value, in bytes.
inline constexpr size_t kMaxNameServerText = 127;

// The pieces of an NS login value split at '|', in order: empty pieces left out, each cut to
// kMaxNameServerText bytes on a character boundary. Pure; any input.
std::vector<std::string> SplitNameServers(std::string_view ns);

// The account's name servers into list (emptied first): the pieces of its NS login value, else the name
// server carried in its login key (GetKeyNameServer). Logs "NameServerString:%s\n", each "Got one name
// server:%s\n", or "No name server got, use tradition method\n" and "Got nameserver as: %s\n". Returns the
// number of entries. Any thread not holding the account lock.
int GetNameServers(CUser& user, std::vector<std::string>& list);

// A list of name servers with a rotating index, built from the account on first use and built again when
// the account's NS value or login key names other servers (a new login). Used by one thread at a time.
class NameServerList {
  public:
    // Builds the list when it is empty or the account's name servers changed; returns its size.
    size_t Refresh(CUser& user);
    // The name server at the index (empty when the list is empty).
    std::string Current() const;
    // The index moves to the next entry, back to 0 after the last.
    void Advance();
    size_t Index() const { return index_; }
    const std::vector<std::string>& Servers() const { return servers_; }

  private:
    std::string source_;  // the NS value and the key's name server the list was built from
    std::vector<std::string> servers_;
    size_t index_ = 0;
};

// The name to ask the name server for a record: the zone itself for the host "NULL", else host '.' zone.
std::string DnsQueryName(std::string_view host, std::string_view zone);

// Asks the name server at the list's index for fullName (a "NULL.<zone>" name is asked as the zone) and
// advances the index. answer and nameServer receive the reply's first address and the server asked. The
// expected address is the account's VPN address when natChannel is set, else status slot 4. Returns 1 when
// the server answered with the expected address, 0 when it did not (or did not answer), -1 when no check
// can be made: empty fullName, no name server, or an expected address that is not a dotted IPv4 address.
// Logs "GetHostAddr return: %d, parse result:\"%s\"\n". Bounded by the query's time-outs. Any thread not
// holding the account lock.
int ConfirmOneDomain(CUser& user, NameServerList& servers, std::string_view fullName, std::string& answer,
                     std::string& nameServer, int natChannel);

// The repair command's check: asks for every named record whose bLocalIP is set, in group and record order
// (a failed or empty answer is asked once more of the next name server). 1 when all answer with their
// expected address; 0 when one does not, which is then marked dirty; -1 when no check can be made (no name
// server, an expected address that is not a dotted IPv4 address). Uses a process-wide list of its own whose
// index advances only after a failed query. Any thread not holding the account lock; checks run one at a
// time.
int CheckDomainsInDns(CUser& user);

// The refresh-failure report text for mismatch count 3 or 6 (another count gives the format of 3).
std::string FormatRefreshReport(int mismatchCount, std::string_view command, std::string_view result,
                                std::string_view refreshIp, std::string_view dnsIp,
                                std::string_view refreshServer, std::string_view dnsServer);

// Hands a refresh-failure report to the report program: removes the regular files "CRASH.DMP",
// "ERRORLOG.TXT" and "ravel.log" of the state folder (a link or anything else of that name stays, nothing is
// followed), replaces "ravelRefreshFailed.log" there atomically with text, and starts "<program folder>/
// ravelUI -CrashReport _StatRpt_RefreshIPFailed <report path>" without waiting. A missing program is logged;
// the report stays. Returns RunProgram's result (-1 when nothing could be started). Any thread.
int ReportLogFile(std::string_view text);

// The one confirmation thread of the process and its owner. Start replaces a running thread (stop request
// and join, never a kill); Stop ends it. Start and Stop may block until the running thread notices its stop
// (a wait ends at once; a request under way ends at once; a name-server query within its time-outs), so
// they must never be called while holding the account lock or the submission lock, which the thread may be
// waiting for, nor from the thread itself. The client stops it at re-login and at exit.
class ChangeConfirmation {
  public:
    // The waits of a thread: the cycle before each check and the back-off step after the sixth mismatch
    // (mismatch count x step), on clock. onWait, when set, is told every wait before it begins (tests).
    struct Timing {
        Clock* clock = &DefaultClock();
        Clock::Duration cycle = std::chrono::seconds(60);
        Clock::Duration backoffStep = std::chrono::seconds(60);
        std::function<void(Clock::Duration)> onWait;
    };

    // The process-wide object (made on first use after the account object, so it ends before it).
    static ChangeConfirmation& Instance();

    ChangeConfirmation() = default;
    // Stops and joins the thread.
    ~ChangeConfirmation();
    ChangeConfirmation(const ChangeConfirmation&) = delete;
    ChangeConfirmation& operator=(const ChangeConfirmation&) = delete;

    // The timing of threads started from now on (a running thread keeps its own). Any thread.
    void SetTiming(Timing timing);

    // Stops a running thread, then starts a new one for user with the mismatch count at 0. False when the
    // thread could not be started. user must outlive the thread (Stop it before the account goes).
    bool Start(CUser& user);
    // Asks the thread to stop and joins it. Nothing happens when none runs.
    void Stop();
    // True while a thread runs its cycles (false once it ended by itself, even before it is joined).
    bool Running() const { return running_.load(); }
    // The mismatch count of the current (or last) thread.
    int MismatchCount() const { return mismatch_.load(); }

  private:
    void Run(const std::stop_token& stop, CUser& user, const Timing& timing);
    bool Wait(const std::stop_token& stop, const Timing& timing, Clock::Duration duration);

    std::mutex control_;      // serialises Start, Stop and SetTiming; the thread never takes it
    Timing timing_;           // guarded by control_
    std::jthread thread_;     // guarded by control_
    NameServerList servers_;  // used by the running thread only (the next starts after it was joined)
    std::atomic<bool> running_{false};
    std::atomic<int> mismatch_{0};
};

// After a submission of a paid account (or an unanswered one of a free account): nothing for NAT modes 1
// and 2 ("NAT mobile client,don't need to confirm\n") or an expired group; otherwise the process-wide
// confirmation thread is (re)started for user. True when nothing needs confirming or the thread started.
// The same thread rules as ChangeConfirmation::Start.
bool ConfirmSaveDomainChange(CUser& user);

}  // namespace ravel
