// A scripted IClientEngine for the controller's tests: every call is recorded (name and arguments, in
// order), results come from the script, and a login can be held until the test lets it go. Thread-safe:
// the controller calls it from its own thread, its helper threads and the shared-message thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "client/client_engine.h"
#include "engine/account/user.h"

namespace ravel::test {

// A recorded line matches prefix when it is prefix, or starts with prefix and a blank (so "Show" does not
// count "ShowPanel ..."); a prefix that ends in a blank matches any line it starts.
inline bool Matches(const std::string& line, const std::string& prefix) {
    // An exact match comes first, so a call recorded without arguments, such as "Show", counts for
    // its own name.
    if (line == prefix) {
        return true;
    }
    // A blank is added unless the prefix already ends in one. Prefix "Show" gives start "Show ",
    // which "ShowPanel Login" does not begin with. Prefix "Login " is kept as it is and matches
    // "Login alice x". An empty prefix becomes " ", so it matches only the empty line or lines
    // that begin with a blank.
    const std::string start = !prefix.empty() && prefix.back() == ' ' ? prefix : prefix + " ";
    // compare returns nonzero when line is shorter than start, so a line too short to hold the
    // prefix never matches.
    return line.compare(0, start.size(), start) == 0;
}

// Each IClientEngine method that does work takes lock_, appends its call text to calls_ and
// answers from script_. NatMode, DesktopSideHolds, ProxyRunning, VpnUsable,
// IsVirtualAdapterInstalled and ShouldShowHtml answer without recording, so Count and Calls never
// show them.
class FakeClientEngine final : public IClientEngine {
  public:
    // One login's result; on Ok the account is filled from reply (login keys and domain list).
    struct LoginStep {
        bool ok = true;
        CUser::LoginOutcome outcome = CUser::LoginOutcome::Ok;
        std::string message;
    };
    struct Script {
        std::deque<LoginStep> logins;  // taken in order; the last stays once it is the only one
        std::string reply;             // login keys and domain list given to the account on success
        // Returned as it is by CheckGroupType. Any value other than 1 also sets the caller's
        // message to "group refused".
        int groupCheck = 1;
        // Returned unchanged by NatMode; the default -1 is what every test gets unless it sets
        // another value.
        int natMode = -1;
        bool desktopSideHolds = false;
        bool outIpOk = true;
        // Handed back only while outIpOk is true; a failing lookup gives the caller an empty
        // address.
        std::string outIp = "9.9.9.9";
        int networkNat = 0;
        bool saveOk = true;
        // Reported only for a save whose submit flag is true; a save with submit false always
        // reports SaveOutcome::Nothing.
        SaveOutcome saveOutcome = SaveOutcome::Accepted;
        // Written to the caller's message only when saveOk is false; a successful save leaves the
        // message as the caller had it.
        std::string saveMessage = "save refused";
        bool refreshListOk = true;
        // Like saveMessage: written only when refreshListOk is false.
        std::string refreshListMessage = "list refused";
        std::deque<int> dnsChecks;  // taken in order; 1 once empty
        int userStatus = 0;
        bool proxyRunning = false;
        bool vpnUsable = false;
        bool adapterInstalled = true;
        bool showHtml = false;
        bool holdLogin = false;  // Login waits until ReleaseLogin (or the stop)
    };
    // What a save saw: its flags and the account's records at that moment.
    struct SaveCall {
        bool submit = false;
        bool check = false;
        // Copied from the account when the save is called, so later changes the controller makes
        // to the account do not alter what a test reads back.
        DomainGroups groups;
    };

    // The account is held by reference and must outlive the fake. Login fills it, and
    // SaveDomainChange copies its groups.
    explicit FakeClientEngine(CUser& user) : user_(user) {}

    // ---- the test's side ----
    void SetScript(Script script) {
        std::lock_guard held(lock_);
        // Replaces the whole script, including any logins and DNS answers still queued.
        script_ = std::move(script);
    }
    template <class Change>
    void ChangeScript(Change&& change) {
        std::lock_guard held(lock_);
        // change runs with lock_ held, so it must not call the fake's own methods: std::mutex is
        // not recursive.
        change(script_);
    }
    void ReleaseLogin() {
        {
            std::lock_guard held(lock_);
            // Only the flag changes under the lock; the notify comes after the lock is released,
            // so a woken Login can take lock_ at once.
            script_.holdLogin = false;
        }
        wake_.notify_all();
    }
    std::vector<std::string> Calls() const {
        std::lock_guard held(lock_);
        // Returns a copy in recording order, so the test can read it while the controller's
        // threads keep appending.
        return calls_;
    }
    // Calls that match prefix (see Matches).
    size_t Count(const std::string& prefix) const {
        std::lock_guard held(lock_);
        // count_if yields the iterator's difference type; the cast gives the size_t that tests
        // compare with 1u and similar.
        return static_cast<size_t>(std::count_if(calls_.begin(), calls_.end(),
                                                 [&](const std::string& c) { return Matches(c, prefix); }));
    }
    std::vector<SaveCall> Saves() const {
        std::lock_guard held(lock_);
        return saves_;
    }
    std::vector<std::chrono::steady_clock::time_point> LoginTimes() const {
        std::lock_guard held(lock_);
        return loginTimes_;
    }

    // ---- IClientEngine ----
    bool Login(std::string_view userName, std::string_view password, std::string& message,
               const std::stop_token& stop, CUser::LoginOutcome& outcome) override {
        // With no scripted logins the default step is used: ok, Outcome::Ok and an empty message.
        LoginStep step;
        std::string reply;
        {
            std::unique_lock held(lock_);
            // Recorded before any hold, so a test can see "Login ..." while the login is still
            // held. The text holds both the name and the password as passed.
            Record("Login " + std::string(userName) + " " + std::string(password));
            // Stamped at entry, before the hold; the retry test measures the gaps between these
            // times.
            loginTimes_.push_back(std::chrono::steady_clock::now());
            // The stop_token overload returns when holdLogin is false or when a stop is requested.
            // That overload needs condition_variable_any.
            wake_.wait(held, stop, [this] { return !script_.holdLogin; });
            // This check runs even when no hold was set, so a login whose token is already stopped
            // reports Stopped, takes no step and leaves the account untouched.
            if (stop.stop_requested()) {
                outcome = CUser::LoginOutcome::Stopped;
                return false;
            }
            // Example: logins {A, B} gives A, then B, then B on every later call. The front is
            // popped only while more than one step remains.
            if (!script_.logins.empty()) {
                step = script_.logins.front();
                if (script_.logins.size() > 1) {
                    script_.logins.pop_front();
                }
            }
            // The reply is copied under the lock and parsed after the lock is released, so lock_
            // is never held while the account is filled.
            reply = script_.reply;
        }
        outcome = step.outcome;
        message = step.message;
        // Only a successful step fills the account. userName is stored exactly as the controller
        // passed it.
        if (step.ok) {
            user_.ParseLoginKeys(reply);
            user_.ParseDomainList(reply);
            user_.Lock()->userName = std::string(userName);
        }
        return step.ok;
    }
    // Only the user name is recorded; the second argument is ignored.
    int CheckGroupType(std::string_view userName, std::string_view, std::string& message,
                       const std::stop_token& /*stop*/) override {
        std::lock_guard held(lock_);
        Record("CheckGroupType " + std::string(userName));
        if (script_.groupCheck != 1) {
            message = "group refused";
        }
        return script_.groupCheck;
    }
    int NatMode() override {
        std::lock_guard held(lock_);
        return script_.natMode;
    }
    void SetVerificationResult(int32_t result) override {
        std::lock_guard held(lock_);
        Record("SetVerificationResult " + std::to_string(result));
    }
    bool DesktopSideHolds() override {
        std::lock_guard held(lock_);
        return script_.desktopSideHolds;
    }
    bool GetMyOutIP(std::string& address, const std::stop_token&) override {
        std::lock_guard held(lock_);
        Record("GetMyOutIP");
        // A failed lookup clears address, so the caller never keeps a stale value.
        address = script_.outIpOk ? script_.outIp : std::string();
        return script_.outIpOk;
    }
    int IsNetworkNAT(const std::stop_token&) override {
        std::lock_guard held(lock_);
        Record("IsNetworkNAT");
        return script_.networkNat;
    }
    bool SaveDomainChange(std::string& message, bool submit, bool check, const std::stop_token&,
                          SaveOutcome& outcome) override {
        // The account's groups are read before lock_ is taken, as in Login, so the two locks are
        // never held together here.
        const DomainGroups groups = user_.GetDomainGroups();
        std::lock_guard held(lock_);
        Record("SaveDomainChange " + std::to_string(submit ? 1 : 0) + " " + std::to_string(check ? 1 : 0));
        saves_.push_back({submit, check, groups});
        // Only a submitting save takes the scripted outcome.
        outcome = submit ? script_.saveOutcome : SaveOutcome::Nothing;
        if (!script_.saveOk) {
            message = script_.saveMessage;
        }
        return script_.saveOk;
    }
    void SettleSubmission(SaveOutcome outcome) override {
        std::lock_guard held(lock_);
        Record("SettleSubmission " + std::to_string(static_cast<int>(outcome)));
    }
    bool RefreshDomainList(std::string& message, const std::stop_token&) override {
        std::lock_guard held(lock_);
        Record("RefreshDomainList");
        if (!script_.refreshListOk) {
            message = script_.refreshListMessage;
        }
        return script_.refreshListOk;
    }
    int CheckDomainsInDns(const std::stop_token&) override {
        std::lock_guard held(lock_);
        Record("CheckDomainsInDns");
        // Once the queue is empty the answer is 1. Example: dnsChecks {0, 1} answers 0, then 1,
        // then 1 for every later check.
        if (script_.dnsChecks.empty()) {
            return 1;
        }
        const int answer = script_.dnsChecks.front();
        script_.dnsChecks.pop_front();
        return answer;
    }
    // The calls below that return nothing only leave their name, with any argument as text, for
    // Count to find.
    void StopConfirmation() override { Simple("StopConfirmation"); }
    int CheckYunParseUserStatus(const std::stop_token&) override {
        std::lock_guard held(lock_);
        Record("CheckYunParseUserStatus");
        return script_.userStatus;
    }
    void SetCloudInfoChanged() override { Simple("SetCloudInfoChanged"); }
    bool ProxyRunning() override {
        std::lock_guard held(lock_);
        return script_.proxyRunning;
    }
    void EndProxy() override { Simple("EndProxy"); }
    bool VpnUsable() override {
        std::lock_guard held(lock_);
        return script_.vpnUsable;
    }
    bool IsVirtualAdapterInstalled() override {
        std::lock_guard held(lock_);
        return script_.adapterInstalled;
    }
    void SetHaveAdapter(bool have) override { Simple("SetHaveAdapter " + std::to_string(have ? 1 : 0)); }
    void LogOutVPN(int32_t value, const std::stop_token&) override {
        Simple("LogOutVPN " + std::to_string(value));
    }
    void StartWorker(bool silent) override { Simple("StartWorker " + std::to_string(silent ? 1 : 0)); }
    void StopWorker() override { Simple("StopWorker"); }
    bool ShouldShowHtml() override {
        std::lock_guard held(lock_);
        return script_.showHtml;
    }
    void StartShowHtml() override { Simple("StartShowHtml"); }
    void Shutdown() override { Simple("Shutdown"); }

  private:
    // The caller must already hold lock_; every public method that records takes it first.
    void Record(std::string call) { calls_.push_back(std::move(call)); }  // lock_ held
    // Takes lock_ itself, for calls that need no script data.
    void Simple(std::string call) {
        std::lock_guard held(lock_);
        Record(std::move(call));
    }

    CUser& user_;
    // mutable so that the const accessors Calls, Count, Saves and LoginTimes can lock it.
    mutable std::mutex lock_;
    // Only Login waits on it, and only ReleaseLogin notifies it.
    std::condition_variable_any wake_;
    Script script_;
    std::vector<std::string> calls_;
    std::vector<SaveCall> saves_;
    std::vector<std::chrono::steady_clock::time_point> loginTimes_;
};

}  // namespace ravel::test
