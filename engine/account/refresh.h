// Address refresh: publishing a new address for the names that follow this machine (RefreshAddress),
// submitting the account's changed names to the service (SaveDomainChange), what becomes of the dirty marks
// after a submission (SettleSubmission), the wait pass's resubmission of unanswered changes, and fetching
// the domain list again (RefreshDomainList).
//
// Submissions run one at a time under a lock of their own (never the account lock, which is taken only for
// moments): the text is built and sent inside it, so an older text never overtakes a newer one. None of
// these functions may be called while holding the account lock; they may stop and join the confirmation
// thread (confirmation.h), which itself submits.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

namespace ravel {

class CUser;

// How a SaveDomainChange ended.
enum class SaveOutcome {
    Nothing,   // nothing to send: submit flag off, no changed name that follows the machine, no user name
    Accepted,  // every submission text was answered "00"
    Refused,   // the service answered with another result code ("05" included)
    NoReply,   // no server answered, or no server address was found
    Expired,   // a group of the account has expired; nothing was stored or sent
    Stopped,   // the caller's stop token ended the request
};

// Stores the domain options of every named record and submits the dirty records that follow this machine
// (the UnParse text; records left out of a full text go in further texts, sent one after another and
// stopping at the first failure). message (at most 127 bytes) receives the reason of a failure.
//   - an expired group: false, the "IDS_glMsgDomainExpired" text in message and the operation log (2);
//   - submit false, nothing to send, or no user name: true;
//   - no server address: false, "域名解析失败！\n";
//   - check false: true whatever the submission's outcome;
//   - check true: no reply gives false with "IDS_glMsgNetworkErr" (operation log 2); a result code gives
//     ErrorToClientMsg's verdict (operation log 2 on failure).
// While useCurrentServerOnly holds (at start) the request goes to the current server address only; the
// first failure other than "05" (and other than a stop) clears it for the rest of the process, after which
// the login server list is used. A "05" reply creates the NoCache marker and posts the exit command
// (kCmdExit). outcome receives how it ended. Bounded by the request time-outs; stop ends a request at once.
// Any thread except one holding the account lock or running inside a SaveDomainChange.
bool SaveDomainChange(CUser& user, std::string& message, bool submit, bool check,
                      const std::stop_token& stop = {}, SaveOutcome* outcome = nullptr);

// After a submission of the address refresh or the window's save: what becomes of the dirty marks.
//   - a paid account: the change confirmation starts (ConfirmSaveDomainChange), which keeps the marks until
//     the service's name servers answer with the published address;
//   - a free account whose submission got no reply (NoReply): the same, so the change is not lost;
//   - a free account otherwise (a result code, nothing to send, expired): the marks are cleared;
//   - Stopped: nothing changes.
// May stop and join the confirmation thread: never call it holding the account or the submission lock, nor
// from the confirmation thread. Any other thread.
void SettleSubmission(CUser& user, SaveOutcome outcome);

// The worker's call after it found the address to publish (newAddress: the outside address, or for NAT
// modes the address chosen for them; vpnAddress: the VPN adapter's address). Compares it with the address
// last published (status slot 4) by NAT mode; when it changed: slot 4 takes it, every record whose
// bLocalIP is set takes the address and a dirty mark (switches reloaded from the settings first; the domain
// list fetched first when the account has no group), the records are submitted (none for NAT modes 1 and
// 2) and settled (SettleSubmission); status slot 1 shows "IDS_SUCCESS_CONN" when the submission was
// accepted or had nothing to send (NAT modes 1 and 2: always), the operation log gets (0, "IP Change") and
// the window a redraw (kMsgRedraw). An address to publish that is not a dotted IPv4 address (NAT mode 0: the
// VPN address; mode 1: both) is refused: logged, nothing written or sent. Returns true when a change was
// handled, false when unchanged, refused or the NAT mode is unknown. stop ends the submission's request.
// Worker thread (any thread not holding the account or submission lock).
bool RefreshAddress(CUser& user, std::string_view newAddress, std::string_view vpnAddress,
                    const std::stop_token& stop = {});

// The worker's wait pass: when the last submission got no reply, the dirty records are submitted again and
// settled, for free and paid accounts alike, whether or not a confirmation thread is running (it may be
// waiting out its cycle, or could not check: no name server); the settling restarts it. True when it
// submitted. Worker thread, holding neither the account nor the submission lock.
bool ResubmitUnansweredChanges(CUser& user, const std::stop_token& stop = {});

// True while the last submission got no reply (set by NoReply, cleared by any result code). Any thread.
bool HasUnansweredChanges();

// Fetches the domain list from the current server address and, when it arrives with "00", replaces the
// account's groups with it (an empty list empties them); otherwise the groups stay as they were and message
// receives "IDS_glMsgNetworkErr" (no answer) or the service's message, which also goes to the operation log
// (2). True when the list was fetched and parsed. Any thread not holding the account lock.
bool RefreshDomainList(CUser& user, std::string& message, const std::stop_token& stop = {});

// The process-wide useCurrentServerOnly flag (set at start). Any thread.
bool UseCurrentServerOnly();

// The last submission sent, for the refresh-failure report: its request body with the key, randText and sid
// shown as "***", and its reply (empty when none came). Empty before the first submission. Any thread.
struct SubmissionRecord {
    std::string body;
    std::string reply;
};
SubmissionRecord LastSubmission();

// Back to the state at process start: useCurrentServerOnly set, no unanswered submission, no last
// submission. Tests. Any thread.
void ResetRefreshState();

}  // namespace ravel
