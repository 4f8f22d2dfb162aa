// The change confirmation thread and its owner, the name-server lists, the one-name and all-names DNS checks
// and the refresh-failure report.
#include "engine/account/confirmation.h"

#include <system_error>
#include <utility>

#include "base/command_line.h"
#include "base/ipv4.h"
#include "base/text_util.h"
#include "engine/account/account_text.h"
#include "engine/account/refresh.h"
#include "engine/account/user.h"
#include "engine/nat/nat_mode.h"
#include "engine/net/current_server.h"
#include "engine/probe/name_resolution.h"
#include "platform/linux/files.h"
#include "platform/linux/folder_handle.h"
#include "platform/linux/paths.h"
#include "platform/log.h"
#include "platform/utility.h"

namespace ravel {
namespace {

// A record with this host stands for the zone's own name, so it is queried without a host prefix.
constexpr std::string_view kNullHost = "NULL";
// These arguments are appended after the quoted report program path. The report file path follows
// them.
constexpr const char* kReportArguments = " -CrashReport _StatRpt_RefreshIPFailed";
// Files of an earlier crash or log that the report program would otherwise pick up.
constexpr const char* kStaleReportFiles[] = {"CRASH.DMP", "ERRORLOG.TXT", "ravel.log"};
// Owner read/write and group read for the written report file.
constexpr unsigned kReportMode = 0640;

// The expected address of a record: the VPN address for a NAT channel name, else the published address.
std::string ExpectedAddress(CUser& user, int natChannel) {
    // A nonzero natChannel means the name should resolve to the VPN address, not the published
    // one.
    return natChannel != 0 ? user.GetVpnAddress() : user.GetStatusText(kStatusAddress);
}

// The account's name servers as the text they are built from (NS value, then the key's name server).
std::string NameServerSource(CUser& user) {
    // The combined text is only a change key for NameServerList::Refresh: when it changes, the
    // list is rebuilt.
    const LoginKeys keys = user.GetLoginKeys();
    std::string keyServer;
    (void)user.GetKeyNameServer(keyServer);
    std::string source(keys.NameServers());
    source += '\n';
    source += keyServer;
    return source;
}

// answer is cleared before each query, so a failed query leaves no stale answer for the caller to
// compare.
int LogQuery(const std::string& server, const std::string& name, std::string& answer) {
    answer.clear();
    const int result = QueryNameServer(server, name, answer);
    RAVEL_LOG(CUser, 2, "GetHostAddr return: %d, parse result:\"%s\"\n", result, answer.c_str());
    return result;
}

// Shared by every CheckDomainsInDns call, so its round-robin position carries over from one check
// to the next.
std::mutex g_checkLock;         // one CheckDomainsInDns at a time
NameServerList g_checkServers;  // guarded by g_checkLock

}  // namespace

// Empty pieces are dropped and each server is cut to kMaxNameServerText. "a||b|" gives "a" and
// "b".
std::vector<std::string> SplitNameServers(std::string_view ns) {
    std::vector<std::string> list;
    for (const std::string_view piece : SplitPieces(ns, '|')) {
        if (!piece.empty()) {
            list.emplace_back(CutUtf8(piece, kMaxNameServerText));
        }
    }
    return list;
}

// The key's name server is used only when the NS value yields none. If that is also missing or
// empty, the list stays empty and 0 is returned.
int GetNameServers(CUser& user, std::vector<std::string>& list) {
    list.clear();
    const LoginKeys keys = user.GetLoginKeys();
    const std::string ns(keys.NameServers());
    RAVEL_LOG(CUser, 2, "NameServerString:%s\n", ns.c_str());
    for (std::string& server : SplitNameServers(ns)) {
        RAVEL_LOG(CUser, 2, "Got one name server:%s\n", server.c_str());
        list.push_back(std::move(server));
    }
    if (list.empty()) {
        RAVEL_LOG(CUser, 2, "No name server got, use tradition method\n");
        std::string keyServer;
        if (user.GetKeyNameServer(keyServer) && !keyServer.empty()) {
            list.push_back(keyServer);
        }
        RAVEL_LOG(CUser, 2, "Got nameserver as: %s\n", keyServer.c_str());
    }
    return static_cast<int>(list.size());
}

// The list is rebuilt, and the index reset to 0, only when it is empty or its source text changed.
// Otherwise the round-robin position survives. An empty list is retried on every call.
size_t NameServerList::Refresh(CUser& user) {
    std::string source = NameServerSource(user);
    if (servers_.empty() || source != source_) {
        (void)GetNameServers(user, servers_);
        source_ = std::move(source);
        index_ = 0;
    }
    return servers_.size();
}

// The modulo keeps the index valid even if the list shrank without a reset.
std::string NameServerList::Current() const {
    return servers_.empty() ? std::string() : servers_[index_ % servers_.size()];
}

void NameServerList::Advance() {
    if (!servers_.empty()) {
        // Wraps around, so with three servers the index runs 0, 1, 2, 0.
        index_ = (index_ + 1) % servers_.size();
    }
}

std::string DnsQueryName(std::string_view host, std::string_view zone) {
    if (host == kNullHost) {
        return std::string(zone);
    }
    std::string name(host);
    name += '.';
    name += zone;
    return name;
}

// Returns -1 when no check is possible (no name, no servers, no IPv4 address to expect), 1 when
// the answer equals the expected address, and 0 otherwise, including a failed query.
int ConfirmOneDomain(CUser& user, NameServerList& servers, std::string_view fullName, std::string& answer,
                     std::string& nameServer, int natChannel) {
    answer.clear();
    if (fullName.empty() || servers.Refresh(user) == 0) {
        return -1;
    }
    const std::string expected = ExpectedAddress(user, natChannel);
    if (!IsDottedIPv4(expected)) {
        RAVEL_LOG(CUser, 3, "ConfirmOneDomain: no address to expect for %s [%s]\n",
                  std::string(fullName).c_str(), expected.c_str());
        return -1;
    }
    // "NULL.<zone>" is the zone's own record.
    std::string name(fullName);
    // Only a full name whose part before the first dot is exactly "NULL" is rewritten. "NULL.zone"
    // is queried as "zone".
    if (const size_t dot = fullName.find('.');
        dot != std::string_view::npos && fullName.substr(0, dot) == kNullHost) {
        name = DnsQueryName(kNullHost, fullName.substr(dot + 1));
    }
    nameServer = servers.Current();
    const int result = LogQuery(nameServer, name, answer);
    // The list advances after every query, so successive confirmations rotate through the servers
    // whatever the result.
    servers.Advance();
    return result == 0 && answer == expected ? 1 : 0;
}

// Checks, under g_checkLock, every named record that follows this machine. It returns 1 when all
// records resolve to their expected address, 0 at the first mismatch, and -1 when there are no
// servers or no IPv4 address to expect.
int CheckDomainsInDns(CUser& user) {
    const std::lock_guard guard(g_checkLock);
    if (g_checkServers.Refresh(user) == 0) {
        return -1;
    }
    const DomainGroups groups = user.GetDomainGroups();
    for (const auto& group : groups) {
        if (!group) {
            continue;
        }
        for (const DomainRecord& record : group->records) {
            if (record.IsFree() || record.bLocalIP == 0) {
                continue;
            }
            const std::string expected = ExpectedAddress(user, record.natChannel);
            if (!IsDottedIPv4(expected)) {
                return -1;
            }
            const std::string name = DnsQueryName(record.Host(), group->Name());
            std::string answer;
            int result = LogQuery(g_checkServers.Current(), name, answer);
            // A failed query or an empty answer is retried once, on the next server. A second
            // failure counts as a mismatch.
            if (result != 0 || answer.empty()) {
                g_checkServers.Advance();
                RAVEL_LOG(CUser, 2, "CurrNameServerIndex:%d\n", static_cast<int>(g_checkServers.Index()));
                result = LogQuery(g_checkServers.Current(), name, answer);
            }
            if (result != 0 || answer != expected) {
                // groups is a local snapshot, so the live record is found again under the account
                // lock before it is marked dirty. A record that has gone meanwhile is skipped, but
                // 0 is still returned.
                auto account = user.Lock();
                if (DomainRecord* found = account->FindDomain(group->Name(), record.Host());
                    found != nullptr) {
                    found->dirty = 1;
                }
                return 0;
            }
        }
    }
    return 1;
}

std::string FormatRefreshReport(int mismatchCount, std::string_view command, std::string_view result,
                                std::string_view refreshIp, std::string_view dnsIp,
                                std::string_view refreshServer, std::string_view dnsServer) {
    // "Send command:%s\n\nResult:%s\nRefresh IP:%s\nIP in DNS server:%s\nRefresh server:%s\nDNS Server:%s\n"
    // (after the sixth mismatch "Send command(with random):" first).
    std::string text = mismatchCount == 6 ? "Send command(with random):" : "Send command:";
    // Only a count of exactly 6 selects the "(with random)" prefix. Any other count uses the plain
    // one.
    text.append(command).append("\n\nResult:").append(result);
    text.append("\nRefresh IP:").append(refreshIp).append("\nIP in DNS server:").append(dnsIp);
    text.append("\nRefresh server:")
        .append(refreshServer)
        .append("\nDNS Server:")
        .append(dnsServer)
        .append("\n");
    return text;
}

// Returns -1 when the program folder is unknown. Otherwise it returns RunProgram's result, even
// when the report file could not be written.
int ReportLogFile(std::string_view text) {
    const std::string programDir = os::ProgramDir();
    if (programDir.empty()) {
        return -1;
    }
    std::string command = QuoteCommandWord(programDir + "/" + kReportProgram) + kReportArguments;
    const std::string stateDir = os::StateDir();
    if (auto folder = os::FolderHandle::Open(stateDir); folder) {
        // Only regular files are removed, so a folder or link with one of these names is left
        // alone.
        for (const char* name : kStaleReportFiles) {
            const auto info = folder->EntryInfo(name);
            if (info && info->regular) {
                (void)folder->RemoveFile(name);
            }
        }
    }
    const std::string reportPath = os::StateFile(kRefreshReportFile);
    // A failed write is only logged. The report program still runs with the path.
    if (!os::AtomicReplaceFile(reportPath, std::string(text), kReportMode)) {
        RAVEL_LOG(CUser, 3, "ReportLogFile cannot write %s\n", reportPath.c_str());
    }
    // Whatever text earlier writes left at that path is what the report program finds.
    command += " " + QuoteCommandWord(reportPath) + " ";
    RAVEL_LOG(CUser, 2, "ReportLogFile sRunCmd:%s\n", command.c_str());
    const int result = CUtility::RunProgram(command, false);
    RAVEL_LOG(CUser, 2, "CUtility::RunProgram(sRunCmd, FALSE) ret:%d\n", result);
    return result;
}

// ---- ChangeConfirmation -----------------------------------------------------------------------------------

ChangeConfirmation& ChangeConfirmation::Instance() {
    // The account object first: statics end in reverse order, so the thread is joined before it goes.
    (void)CUser::Instance();
    // Built after CUser::Instance, so at exit it is destroyed first and its thread is joined while
    // the account object still exists.
    static ChangeConfirmation confirmation;
    return confirmation;
}

ChangeConfirmation::~ChangeConfirmation() {
    // Joins a running thread, so it never outlives the object whose members it uses.
    Stop();
}

// A null clock becomes the default clock. The new timing only reaches a thread started later,
// because Start copies timing_.
void ChangeConfirmation::SetTiming(Timing timing) {
    const std::lock_guard guard(control_);
    if (timing.clock == nullptr) {
        timing.clock = &DefaultClock();
    }
    timing_ = std::move(timing);
}

// An earlier thread is stopped and joined first, so at most one runs. The mismatch count restarts
// at 0 and running_ is set before launch.
bool ChangeConfirmation::Start(CUser& user) {
    const std::lock_guard guard(control_);
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
    mismatch_.store(0);
    running_.store(true);
    try {
        // timing is captured by value, so SetTiming during a run cannot change the thread's
        // timing.
        thread_ = std::jthread(
            [this, &user, timing = timing_](const std::stop_token& stop) { Run(stop, user, timing); });
    } catch (const std::system_error& error) {
        // If the thread could not be created, running_ is cleared again so nothing reports a run
        // that never began.
        running_.store(false);
        RAVEL_LOG(CUser, 4, "ConfirmSaveDomainChange: the thread did not start: %s\n", error.what());
        return false;
    }
    return true;
}

void ChangeConfirmation::Stop() {
    const std::lock_guard guard(control_);
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
    // Leaves an empty thread object so that a later Start or Stop finds nothing to join.
    thread_ = {};
}

// The onWait hook sees each requested duration before sleeping. Run treats a false result from the
// clock's SleepFor as the end of its loop.
bool ChangeConfirmation::Wait(const std::stop_token& stop, const Timing& timing, Clock::Duration duration) {
    if (timing.onWait) {
        timing.onWait(duration);
    }
    return timing.clock->SleepFor(stop, duration);
}

// Each cycle waits, takes one dirty domain and confirms it. A match clears the dirty flags and
// ends the loop. No dirty domain or an impossible check also ends it. A mismatch resubmits and
// counts, reports and backs off as below.
void ChangeConfirmation::Run(const std::stop_token& stop, CUser& user, const Timing& timing) {
    RAVEL_LOG(CUser, 2, "_ConfirmSaveDomainChange thread started!\n");
    while (!stop.stop_requested()) {
        if (!Wait(stop, timing, timing.cycle)) {
            break;
        }
        RAVEL_LOG(CUser, 2, "Begin to confirm domain change\n");
        std::string fullName;
        int natChannel = 0;
        if (!user.GetOneDirtyDomain(fullName, natChannel)) {
            RAVEL_LOG(CUser, 2, "GetOneDirtyDomain failed\n");
            break;
        }
        std::string answer;
        std::string nameServer;
        const int confirmed = ConfirmOneDomain(user, servers_, fullName, answer, nameServer, natChannel);
        if (confirmed < 0) {
            RAVEL_LOG(CUser, 2, "bParseResultMatch failed!\n");
            break;
        }
        if (confirmed == 1) {
            RAVEL_LOG(CUser, 2, "Parse result is mathed with the given IP, quiting thread\n");
            user.ClearDirtyFlags();
            break;
        }
        RAVEL_LOG(CUser, 2, "Address not saved, try to call SaveDomainChange again\n");
        const std::string expected = user.GetStatusText(kStatusAddress);
        // A mismatch counts only when both addresses are known and differ. An empty answer from a
        // failed query does not add to the count.
        if (!answer.empty() && !expected.empty() && answer != expected) {
            mismatch_.fetch_add(1);
        }
        std::string message;
        (void)SaveDomainChange(user, message, true, true, stop);
        // SaveDomainChange receives the stop token, so a stop during submission is checked before
        // any report or further wait.
        if (stop.stop_requested()) {
            break;
        }
        const int count = mismatch_.load();
        // Reports are written only when the count is exactly 3 or 6. Later mismatches write none.
        if (count == 3 || count == 6) {
            const SubmissionRecord last = LastSubmission();
            (void)ReportLogFile(FormatRefreshReport(count, last.body, last.reply, expected, answer,
                                                    m_CurSvrIpAndAdaptor.ServerIp(), nameServer));
        }
        // From the sixth mismatch on, each cycle adds a wait of count times backoffStep: with a 10
        // s step, the seventh mismatch waits an extra 70 s.
        if (count >= 6 && !Wait(stop, timing, count * timing.backoffStep)) {
            break;
        }
    }
    // Reached on every way out of the loop, including a stop request.
    running_.store(false);
}

// Returns true without starting the thread for the two NAT modes and for an account with an
// expired domain. Otherwise it returns whether the confirmation thread started.
bool ConfirmSaveDomainChange(CUser& user) {
    const int mode = GetNatMode();
    if (mode == kNatModeNoClient || mode == kNatModeYunClient) {
        RAVEL_LOG(CUser, 2, "NAT mobile client,don't need to confirm\n");
        return true;
    }
    if (user._HaveExpiredDomain()) {
        RAVEL_LOG(CUser, 2, "ConfirmSaveDomainChange:_HaveExpiredDomain return true\n");
        return true;
    }
    return ChangeConfirmation::Instance().Start(user);
}

}  // namespace ravel
