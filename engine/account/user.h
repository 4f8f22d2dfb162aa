// CUser: the one account object of the client (who is logged in, the login values, the domain groups,
// the status texts, the operation log) and the one lock that guards it.
#pragma once

#include <any>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/account/operation_log.h"
#include "ipc/records.h"

namespace ravel {

// Status text slots with a fixed meaning.
inline constexpr int kStatusUser = 0;        // the user name, or "not logged in"
inline constexpr int kStatusConnection = 1;  // connection state
inline constexpr int kStatusLineKind = 3;    // connection kind
inline constexpr int kStatusAddress = 4;     // the address last published (the expected address)

// The account's data. It is reachable only through CUser::Lock(), so every member below runs with the
// account lock held; none of them blocks, sleeps or touches the network. Fixed-size fields keep the
// limits of the records they are copied into.
struct AccountData {
    bool expiredMark = true;      // no parsed group has shown the account usable (see ParseDomainList)
    bool tryPaidServers = false;  // login should retry on the paid servers after a failure
    std::any adapterInfo;         // adapter information cached by the adapter binding; empty when none
    StatusTexts statusTexts{};    // texts shown by the windows
    DomainGroups groups;          // the account's domain groups
    std::string userName;         // user name of the logged-in account, whole (every request sends it)
    std::string password;         // password of the logged-in account, whole; set by SetLoggedInUser (a log
                                  // secret). Only copies into fixed shared fields are cut.
    LoginKeys loginKeys{};        // values handed out at login
    char channelName[30] = {};    // NAT channel name ("pl_ddns" and a number): the VPN module's group
    char vpnAddress[20] = {};     // address of the VPN adapter: expected address of NAT channel names

    // Copies text into a status slot 0 to 6 (at most 29 bytes); other slots are ignored.
    void SetStatusText(int slot, std::string_view text);
    // The text of a status slot; empty for slots outside 0 to 6.
    std::string_view StatusText(int slot) const;

    std::string_view UserName() const { return userName; }
    std::string_view Password() const { return password; }
    std::string_view ChannelName() const { return FieldText(channelName, sizeof channelName); }
    std::string_view VpnAddress() const { return FieldText(vpnAddress, sizeof vpnAddress); }
    // Copy the text (at most 29 and 19 bytes).
    void SetChannelName(std::string_view name);
    void SetVpnAddress(std::string_view address);

    // True when the login key is not empty.
    bool IsLoggedIn() const;
    // The first three characters of the login key: notice flag, account rank, and one carried character.
    std::string_view InfoCode() const;
    // The account has a notice page to show after login: the info code starts with '1'.
    bool HasPop() const;
    // A free account: the rank (second character of the info code) is '0'. The info code is copied to
    // infoCode when one is given and the key is not empty.
    bool IsFreeAccount(std::string* infoCode = nullptr) const;
    // A NAT account: the rank is '4' or '5'.
    bool IsNatAccount() const;
    // The key's name server: the key from its fourth character up to the first '-' after it (or the
    // end). False when the key is empty.
    bool GetKeyNameServer(std::string& nameServer) const;

    // Empties all ten group slots.
    void FreeDomainGroups();
    // The first record, in slot order, of the group named zone whose host is host; null when none. The
    // pointer is valid while the lock is held and the groups are not replaced.
    DomainRecord* FindDomain(std::string_view zone, std::string_view host);
    const DomainRecord* FindDomain(std::string_view zone, std::string_view host) const;
    // Clears the dirty flag of every record.
    void ClearDirtyFlags();
    // The first dirty record in group-slot and record order: its full name (host '.' zone) and its NAT
    // channel mark. False when no record is dirty.
    bool GetOneDirtyDomain(std::string& fullName, int& natChannel) const;
    // True when some group expires today or has expired by now (see HaveExpiredDomain).
    bool _HaveExpiredDomain(std::time_t now) const;
};

class CUser {
  public:
    using Clock = std::function<std::time_t()>;

    // The process-wide account object, created on first use and kept until the process ends. Any thread.
    static CUser& Instance();

    // A new, logged-out account whose operation log is the file logFileName. The program uses
    // Instance(); tests and tools make their own. Reads the initial status texts from Language.ini.
    explicit CUser(std::string logFileName = DefaultLogFileName());
    virtual ~CUser();
    CUser(const CUser&) = delete;
    CUser& operator=(const CUser&) = delete;

    // "tarsel.log" in the state folder.
    static std::string DefaultLogFileName();

    // ---- the lock ----------------------------------------------------------------------------------
    // The account data with the account lock held for as long as the returned object lives. Use it to
    // read or change several things at once; copy what a request needs and let it go before any network
    // I/O, sleep or wait. Never call the other members of CUser while holding it (they take the lock).
    class Locked {
      public:
        AccountData& operator*() const { return *data_; }
        AccountData* operator->() const { return data_; }

      private:
        friend class CUser;
        Locked(std::mutex& mutex, AccountData& data) : lock_(mutex), data_(&data) {}
        std::unique_lock<std::mutex> lock_;
        AccountData* data_;
    };
    Locked Lock();

    // ---- single steps: each member below takes the lock itself for a moment ------------------------
    // Records the logged-in user: user name and password whole, status slot 0 set to the user name (cut to
    // the slot), the password registered as a log secret, and the settings store told which
    // account's settings to use. Call it before parsing the login reply, whose domain switches are read
    // from that account's settings.
    void SetLoggedInUser(std::string_view userName, std::string_view password);
    // Logs the account out: expiredMark set, login values zeroed, groups freed, status slot 0 back to
    // "MainDlg"/"Text17", an operation-log entry (0, "IDS_glMsgUserLogout" text), and the settings store
    // back to the root key. The user name and password stay.
    void Logout();

    // Parses a login reply (without its result code) into the login values.
    void ParseLoginKeys(std::string_view reply);
    // Replaces the groups from a domain list or a whole login reply, with each record's switches read from
    // the settings store, and clears expiredMark when a group's last record is not "expired". An empty
    // text changes nothing. The text is parsed and the settings are read outside the lock.
    void ParseDomainList(std::string_view text);
    // The submission text of the dirty records that follow this machine (see UnParse in
    // account_text.h); every named record's switches are stored in the settings store, outside the lock.
    // Returns the number of dirty records left out because the text was full.
    size_t UnParse(std::string& out);
    // The submission texts of UnParseAll (account_text.h) for the account's groups: records left out of a
    // full text go in the next one. Every named record's switches are stored once, outside the lock.
    std::vector<std::string> UnParseAll();

    void FreeDomainGroups();
    void ClearDirtyFlags();
    bool GetOneDirtyDomain(std::string& fullName, int& natChannel);
    // A copy of the first matching record (see AccountData::FindDomain).
    std::optional<DomainRecord> FindDomain(std::string_view zone, std::string_view host);
    // A copy of all group slots (for the windows and the domain-list section).
    DomainGroups GetDomainGroups();
    // True when some group expires today or has expired, by the account's clock.
    bool _HaveExpiredDomain();
    bool ExpiredMark();

    bool IsLoggedIn();
    bool HasPop();
    bool IsFreeAccount(std::string* infoCode = nullptr);
    bool IsNatAccount();
    bool GetKeyNameServer(std::string& nameServer);
    LoginKeys GetLoginKeys();
    std::string GetUserName();
    std::string GetPassword();

    void SetStatusText(int slot, std::string_view text);
    std::string GetStatusText(int slot);
    StatusTexts GetStatusTexts();
    void SetChannelName(std::string_view name);
    std::string GetChannelName();
    void SetVpnAddress(std::string_view address);
    std::string GetVpnAddress();

    // ---- login and server selection (login.cpp, login_servers.cpp) ---------------------------------------
    // How a login ended: logged in, refused by the service (a result code, an expired account, a failed or
    // impossible phone verification), no server reachable (no address for any server name, or no server
    // gave a result code), or stopped through the caller's stop token.
    enum class LoginOutcome { Ok, Refused, Network, Stopped };

    // Logs userName in: builds the server list (BuildLoginServerList), binds it to the account's adapter,
    // sends the login request (with the time when the NoCache marker was there), retries on the paid
    // servers when the free ones gave no result code and the service confirms a paid account, waits for
    // the phone verification on a "05" reply, and on success stores the user, the login values (also into
    // record 0 of "UserCheckID"), the groups and the "vu" setting, and runs the NAT step of the account's
    // rank. True when logged in; otherwise message holds the text to show (at most 127 bytes; empty after
    // a failed or impossible phone verification or a stop). outcome, when given, receives how it ended.
    // stop ends the verification wait and is checked between the steps. Never holds the account lock
    // across network I/O or a wait. Called on the controller's thread; one login at a time.
    bool Login(std::string_view userName, std::string_view password, std::string& message,
               const std::stop_token& stop = {}, LoginOutcome* outcome = nullptr);
    // The same login over the paid servers only (BuildPaidServerList), without a paid retry or a phone
    // verification. True when logged in.
    bool LoginFromServersForPaiedUsers(std::string_view userName, std::string_view password,
                                       std::string& message, const std::stop_token& stop = {},
                                       LoginOutcome* outcome = nullptr);
    // True when the service confirms userName as a paid account (asked on the paid servers, or on the main
    // host names when none resolves).
    bool IsPaidAccount(std::string_view userName, const std::stop_token& stop = {});
    // The login servers of userName, each address once: the alternative line's (when its "Lines" setting is
    // "tietong"), then the paid servers' (when its "vu" setting is "1"), then the free servers'; each
    // group shuffled in itself. Sets tryPaidServers when "vu" is not "1". Returns the number of addresses;
    // 0 for an empty user name.
    int BuildLoginServerList(std::string_view userName, std::vector<std::string>& list);
    // The paid servers' addresses (shuffled). False, logged, when none resolves.
    static bool BuildPaidServerList(std::vector<std::string>& list);

    // ---- clock ---------------------------------------------------------------------------------------
    // The clock behind the expiry rule and the log's time stamps; an empty clock restores the system's.
    void SetClock(Clock clock);
    std::time_t Now();

    // ---- operation log (its own lock; never taken together with the account lock) ------------------
    // Appends (type, text, now) to the log file when the logged-in account's "isLog" option is on; does
    // nothing otherwise. A file that cannot be opened loses the entry.
    void AddLogEntry(int type, std::string_view text);
    // The first entry of the log file (restarting the one reader); none when there is none.
    std::optional<LogEntry> OpenLog();
    // The next entry; none at the end (the reader is then closed).
    std::optional<LogEntry> NextLogEntry();
    // Empties the log file. False when it cannot be written.
    bool ClearLog();
    // The last maxCount entries of the log file, newest first (read backwards from the file's end).
    std::vector<LogEntry> NewestLogEntries(size_t maxCount);
    // The password of the logged-in account becomes password (registered as a log secret first); the
    // user name and the login values stay. Nothing happens when no account is logged in.
    void ReplacePassword(std::string_view password);
    const std::string& LogFileName() const { return log_.Path(); }

    // ---- monitor thread ------------------------------------------------------------------------------
    // Records the account's monitor thread; one still recorded is asked to stop and joined (outside the
    // lock). Callers stop the old thread (StopWorkerThread) before they start the new one.
    void SetWorkerThread(std::jthread thread);
    // Asks the recorded monitor thread to stop and joins it (outside the lock); called from that thread
    // itself, it is only asked to stop and let go. Nothing happens when none is recorded.
    void StopWorkerThread();
    bool HasWorkerThread();

    // ---- NAT channel data (engine/nat/; the mapping table and the forwarding servers: nat_channels.h) ---
    // Each runs on the caller's thread (not holding the account lock) and holds that lock only for moments,
    // never while its request, which goes to the current server only, is on its way.
    // The DomainNames text of the account's named records (see BuildDomainNamesText).
    std::string GetDomainNamesText();
    // The first NAT step of a successful login: NAT mode -1, channel name empty, the mapping table
    // emptied, and the proxy ended through the proxy hook.
    void ClearNatState();
    // NAT user (rank '4'): asks for the channel list of the account's names ("ptype" "tdpro" when the
    // command line holds "-tdpro"); on "APIResult;" marks each listed record (natChannel 1 and its channel
    // name), takes the first entry's channel name as the account's, sets NAT mode 0. A failed request
    // changes nothing. Entries that cannot be read are left out and logged.
    void _ParseNATDomains(std::stop_token stop = {});
    // NAT_NO_CLIENT (rank '5') and NAT_YUN_CLIENT (rank '6'): asks for the mapping list of the account's
    // names; on "Result:00" writes the table into "NatMapInfo" once, sets NAT mode 1 or 2 and the channel
    // name "pl_ddns<channel of the first entry>" (unchanged when the table is empty). An entry of fewer than
    // four fields leaves an empty table and the mode and channel name as they were; a failed request
    // changes nothing.
    void _ParseNATMobileDomains(std::stop_token stop = {});
    void _ParseNATYunDomains(std::stop_token stop = {});
    // The group check after a login, for the user name and password given: 1 when the service answers
    // "00", or "02" while a remote-access program ("DODaru", "PLWebServer", "PLWebHelper") runs; else 0
    // with message set ("IDS_glMsgNetworkErr" without an answer, "IDS_glMsgCheckEslAccount" for "02",
    // "IDS_glMsgUserPasswdErr" for other codes), which also goes to the operation log as a failure. A stop
    // ends the request at once; it then counts as no answer.
    int CheckGroupType(std::string_view userName, std::string_view password, std::string& message,
                       std::stop_token stop = {});

  private:
    void StopAndJoin(std::jthread& thread);
    // Joins the threads that stopped themselves (except the caller's own, which stays retired).
    void JoinRetired();

    std::mutex mutex_;                   // the account lock
    AccountData data_;                   // guarded by mutex_
    Clock clock_;                        // guarded by mutex_
    std::jthread worker_;                // guarded by mutex_; joined outside it
    std::vector<std::jthread> retired_;  // guarded by mutex_: workers that stopped themselves, joined later
    OperationLog log_;                   // has its own lock
};

}  // namespace ravel
