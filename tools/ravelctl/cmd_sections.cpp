// ravelctl status, send, watch, log, edit and password: the desktop side of a client's shared sections.
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ipc/segment_records.h"
#include "ipc/share_mem.h"
#include "ipc/ui_messages.h"
#include "ipc/user_segments.h"
#include "platform/utility.h"
#include "tools/ravelctl/ravelctl.h"
#include "tools/ravelctl/section_text.h"

namespace ravelctl {
namespace {

using Clock = std::chrono::steady_clock;

// Polling interval shared by the send and watch loops.
constexpr auto kPoll = std::chrono::milliseconds(20);
// Seconds send waits for the slot to empty when no --timeout is given.
constexpr double kDefaultSendTimeout = 10;
constexpr size_t kMaxAccountName = 128;

// Set only by OnStopSignal; being a volatile sig_atomic_t lets the watch loop see the change made
// inside the signal handler.
volatile std::sig_atomic_t g_stopRequested = 0;

// Prints "ravelctl: <message>" on stderr and returns 1 (a negative answer).
int Negative(const std::string& message) {
    std::fprintf(stderr, "ravelctl: %s\n", message.c_str());
    return 1;
}

void PrintLines(const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
        std::printf("%s\n", line.c_str());
    }
}

// An account name that can be part of a section name: not empty, no '/', no control characters.
bool ValidAccount(const std::string& account) {
    if (account.empty() || account.size() > kMaxAccountName) {
        return false;
    }
    for (const char c : account) {
        // Control bytes below 0x20 and DEL are rejected along with '/'. For example "a/b" is
        // refused, while "a.b" is accepted.
        if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            return false;
        }
    }
    return true;
}

int Scope(const ParsedArgs& parsed) {
    // --global selects the global sharing scope; without it the per-session scope is used.
    return parsed.Has("--global") ? ravel::kShareGlobal : ravel::kShareSession;
}

std::string SectionName(std::string_view base, const std::string& account) {
    // The account is appended directly to the base name, with no separator in between.
    return std::string(base) + account;
}

// ravelctl opens existing sections only: it never creates one, so it can never be the owner of a section
// that the client then refuses, and nothing it writes is lost because no client held the section.
constexpr auto kExisting = ravel::SectionOpen::kExistingOnly;

// Why a section of the account cannot be used, or empty when it can: no client holds it, or it cannot be
// opened (another user's, refused, or no memory).
std::string Unusable(const ravel::CShareMem& section, const std::string& account) {
    // A section that is missing, or one this call had to create instead of finding, means no
    // client holds it. Past that, a section without data could not be opened.
    if (section.Missing() || (section.HasData() && !section.FoundExisting())) {
        return "no client has the sections of " + account + " open";
    }
    if (!section.HasData()) {
        return "cannot open the sections of " + account;
    }
    return {};
}

// Seconds as a non-negative decimal number ("5", "0.5").
bool ParseSeconds(const std::string& text, double& seconds) {
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, seconds);
    // from_chars also accepts a sign, so "-1" parses but fails the >= 0 test. "5s" fails because
    // parsing stops before the end. The upper bound is one year.
    return !text.empty() && ec == std::errc() && ptr == end && seconds >= 0 && seconds <= 86400.0 * 365;
}

// A whole number of at least min that fits in 32 bits.
bool ParseInt(const std::string& text, long long min, int32_t& value) {
    long long parsed = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, parsed);
    // min sets the lower bound; for example, --count uses min 1, so "0" and "-3" are refused.
    if (text.empty() || ec != std::errc() || ptr != end || parsed < min || parsed > INT32_MAX) {
        return false;
    }
    value = static_cast<int32_t>(parsed);
    return true;
}

// A message code: decimal (negative allowed) or hexadecimal with "0x" (the window messages, 0x2413).
bool ParseCode(const std::string& text, int32_t& value) {
    // "0x2413" takes the hexadecimal path and gives 9235. Plain "0x" is too short and falls to the
    // decimal parse, which rejects it. Hex values above INT32_MAX are refused, so negative codes
    // can only be given in decimal.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        uint32_t parsed = 0;
        const char* end = text.data() + text.size();
        const auto [ptr, ec] = std::from_chars(text.data() + 2, end, parsed, 16);
        if (ec != std::errc() || ptr != end || parsed > INT32_MAX) {
            return false;
        }
        value = static_cast<int32_t>(parsed);
        return true;
    }
    return ParseInt(text, INT32_MIN, value);
}

Clock::time_point Deadline(double seconds) {
    // The double seconds value is converted to the clock's own duration; a value of 0 gives a
    // deadline of now.
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// The account word of a command that takes one; error set when it is missing or not usable.
std::string AccountWord(const ParsedArgs& parsed, size_t words, std::string& error, const char* usage) {
    // Errors are checked in a fixed order: option parsing, then the word count, then the account
    // name. On any of them the result is empty and error is set.
    if (!parsed.error.empty()) {
        error = parsed.error;
        return {};
    }
    if (parsed.words.size() != words) {
        error = std::string("usage: ravelctl ") + usage;
        return {};
    }
    if (!ValidAccount(parsed.words[0])) {
        error = "bad account name '" + parsed.words[0] + "'";
        return {};
    }
    return parsed.words[0];
}

void OnStopSignal(int) {
    // The handler only stores the flag; the watch loop checks it between polls.
    g_stopRequested = 1;
}

}  // namespace

int CmdStatus(Args args) {
    const ParsedArgs parsed = ParseArgs(args, {}, {"--global"});
    std::string error;
    const std::string account = AccountWord(parsed, 1, error, "status ACCOUNT [--global]");
    if (!error.empty()) {
        return BadInput(error);
    }
    // The whole set is opened existing-only, but only the serviceStatus section is checked for
    // usability.
    const auto segments = ravel::OpenUserSegments(account, parsed.Has("--global"), kExisting);
    if (const std::string why = Unusable(segments->serviceStatus, account); !why.empty()) {
        return Negative(why);
    }
    // Copy every record out first, then read the copies: the client may rewrite the sections meanwhile.
    StatusView view;
    segments->serviceStatus.Read(0, view.status);
    view.kind = segments->userIsVipOrNot.ReadText();
    segments->userCheckID.Read(0, view.keys);
    view.message = segments->messageBox.ReadText();
    // Every slot up to the capacity is read, empty ones included; StatusLines receives them all.
    std::vector<ravel::DomainGroup> groups(segments->domainList.Capacity());
    for (size_t k = 0; k < groups.size(); ++k) {
        segments->domainList.Read(k, groups[k]);
    }
    view.domainList = groups;
    PrintLines(StatusLines(view));
    // The NAT mapping table, its entries that hold something.
    std::vector<ravel::NatMapEntry> natMap(segments->natMapInfo.Capacity());
    for (size_t k = 0; k < natMap.size(); ++k) {
        segments->natMapInfo.Read(k, natMap[k]);
    }
    PrintLines(NatMapLines(natMap));
    PrintLines(ProxyStateLines(account));
    return 0;
}

int CmdSend(Args args) {
    const ParsedArgs parsed = ParseArgs(args, {"--timeout"}, {"--global"});
    std::string error;
    const std::string account =
        AccountWord(parsed, 2, error, "send ACCOUNT CODE|NAME [--timeout S] [--global]");
    if (!error.empty()) {
        return BadInput(error);
    }
    int32_t code = 0;
    // Known names are tried first, then a number. Zero is what an empty slot holds, so it cannot
    // be sent.
    if (const auto named = ravel::ExeMessageCode(parsed.words[1])) {
        code = *named;
    } else if (!ParseCode(parsed.words[1], code) || code == 0) {
        return BadInput("bad message '" + parsed.words[1] +
                        "': a non-zero number (0x for hex) or a WM_RAVEL_ name");
    }
    double timeout = kDefaultSendTimeout;
    if (parsed.Has("--timeout") && !ParseSeconds(parsed.Get("--timeout"), timeout)) {
        return BadInput("bad --timeout '" + parsed.Get("--timeout") + "'");
    }
    ravel::CShareMem slot(Scope(parsed), SectionName(ravel::section::kExeMessageEvent, account),
                          ravel::kMessageSlotSize, false, kExisting);
    if (const std::string why = Unusable(slot, account); !why.empty()) {
        return Negative(why);
    }
    // The slot holds one code: wait until the client has taken the previous one.
    const auto deadline = Deadline(timeout);
    // The exchange from 0 to the code succeeds only when the slot is empty. With --timeout 0 there
    // is exactly one try before giving up.
    while (!slot.CompareExchangeInt(0, code)) {
        if (Clock::now() >= deadline) {
            return Negative("the client did not take the previous message in time");
        }
        std::this_thread::sleep_for(kPoll);
    }
    return 0;
}

int CmdWatch(Args args) {
    const ParsedArgs parsed = ParseArgs(args, {"--count", "--timeout"}, {"--global"});
    std::string error;
    const std::string account =
        AccountWord(parsed, 1, error, "watch ACCOUNT [--count N] [--timeout S] [--global]");
    if (!error.empty()) {
        return BadInput(error);
    }
    // count stays 0 without --count, meaning watch never stops because of the number of messages.
    int32_t count = 0;
    if (parsed.Has("--count") && !ParseInt(parsed.Get("--count"), 1, count)) {
        return BadInput("bad --count '" + parsed.Get("--count") + "'");
    }
    // The deadline applies only when --timeout is given. With --timeout 0 and no --count, watch
    // returns 0 as soon as the slot is empty.
    double timeout = 0;
    if (parsed.Has("--timeout") && !ParseSeconds(parsed.Get("--timeout"), timeout)) {
        return BadInput("bad --timeout '" + parsed.Get("--timeout") + "'");
    }
    // SA_RESTART is not set; the handler only sets the flag, so Ctrl-C ends the loop with exit 0.
    // SIGPIPE is ignored so that a closed reader shows up as an fflush error instead of killing
    // the process.
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    // The whole set stays open while watching, so what the client writes is kept for it.
    const auto segments = ravel::OpenUserSegments(account, parsed.Has("--global"), kExisting);
    if (const std::string why = Unusable(segments->uiMessage, account); !why.empty()) {
        return Negative(why);
    }
    const auto deadline = Deadline(timeout);
    int32_t seen = 0;
    while (g_stopRequested == 0) {
        // Each code is printed and flushed before it is cleared. The clear exchanges from that
        // same code to 0, so a different code written in the meantime stays in the slot and is
        // printed on the next pass.
        const int32_t code = segments->uiMessage.ReadInt();
        if (code != 0) {
            std::printf("%s\n", UIMessageLine(code).c_str());
            if (std::fflush(stdout) != 0) {
                return 1;  // nobody reads any more
            }
            segments->uiMessage.CompareExchangeInt(code, 0);
            if (count > 0 && ++seen >= count) {
                return 0;
            }
            // There is no sleep after a message, so codes that arrive back to back are read
            // without delay.
            continue;
        }
        if (parsed.Has("--timeout") && Clock::now() >= deadline) {
            // Running out of time is a failure only when a --count was not reached; without
            // --count it is a normal end.
            return count > 0 ? Negative("time-out after " + std::to_string(seen) + " message(s)") : 0;
        }
        std::this_thread::sleep_for(kPoll);
    }
    return 0;
}

int CmdLog(Args args) {
    const ParsedArgs parsed = ParseArgs(args, {}, {"--global"});
    std::string error;
    const std::string account = AccountWord(parsed, 1, error, "log ACCOUNT [--global]");
    if (!error.empty()) {
        return BadInput(error);
    }
    const ravel::CShareMemArray<ravel::LogListEntry> logList(Scope(parsed),
                                                             SectionName(ravel::section::kLogList, account),
                                                             ravel::kLogListCapacity, false, kExisting);
    if (const std::string why = Unusable(logList, account); !why.empty()) {
        return Negative(why);
    }
    ravel::LogListEntry entry{};
    // Only the record at index 0 is read, and LogLines turns it into the output lines.
    logList.Read(0, entry);
    PrintLines(LogLines(entry));
    return 0;
}

int CmdEdit(Args args) {
    const ParsedArgs parsed =
        ParseArgs(args, {"--zone", "--host", "--address", "--served", "--local"}, {"--global"});
    std::string error;
    const std::string account = AccountWord(
        parsed, 1, error, "edit ACCOUNT --zone Z --host H --address A --served 0|1 --local 0|1 [--global]");
    if (!error.empty()) {
        return BadInput(error);
    }
    // All five options are required; the first missing one is named in the error.
    for (const char* option : {"--zone", "--host", "--address", "--served", "--local"}) {
        if (!parsed.Has(option)) {
            return BadInput(std::string("edit needs ") + option);
        }
    }
    const std::string zone = parsed.Get("--zone");
    const std::string fullName = parsed.Get("--host") + "." + zone;
    const std::string address = parsed.Get("--address");
    const std::string served = parsed.Get("--served");
    const std::string local = parsed.Get("--local");
    // The length must stay below the field's size, which leaves room for a terminator.
    if (zone.empty() || zone.size() >= sizeof(ravel::EditedDomainGroup::zone)) {
        return BadInput("--zone must have 1 to 99 bytes");
    }
    if (parsed.Get("--host").empty() || fullName.size() >= sizeof(ravel::EditedHostEntry::fullName)) {
        return BadInput("--host must not be empty, and host.zone must have at most 199 bytes");
    }
    if (!ravel::IsDottedIPv4(address)) {
        return BadInput("--address must be a dotted IPv4 address");
    }
    if ((served != "0" && served != "1") || (local != "0" && local != "1")) {
        return BadInput("--served and --local take 0 or 1");
    }
    ravel::CShareMemArray<ravel::EditedDomainGroup> save(
        Scope(parsed), SectionName(ravel::section::kSaveDomainList, account), ravel::kSaveDomainListCapacity,
        false, kExisting);
    if (const std::string why = Unusable(save, account); !why.empty()) {
        return Negative(why);
    }
    // Exactly one zone with exactly one host entry is written into the section's records, within
    // its capacity.
    const std::vector<ravel::EditedDomain> domains = {
        {zone, {{fullName, address, served == "1", local == "1"}}}};
    ravel::WriteEditedDomains({save.Records(), save.Capacity()}, domains);
    return 0;
}

int CmdPassword(Args args) {
    const ParsedArgs parsed = ParseArgs(args, {}, {"--stdin", "--global"});
    std::string error;
    const std::string account = AccountWord(parsed, 1, error, "password ACCOUNT --stdin [--global]");
    if (!error.empty()) {
        return BadInput(error);
    }
    if (!parsed.Has("--stdin")) {
        return BadInput("passwords are read from standard input only: give --stdin");
    }
    // Two lines: the old password, then the new one. Nothing of them is ever printed.
    std::string input;
    char buf[512];
    size_t n = 0;
    // Reading stops at end of input or once more than 4096 bytes have arrived, so at most 4096 +
    // 512 bytes are kept.
    while (input.size() <= 4096 && (n = std::fread(buf, 1, sizeof buf, stdin)) > 0) {
        input.append(buf, n);
    }
    std::vector<std::string> lines;
    // At most three lines are split off, which is enough to reject extra input. "old\nnew\n" gives
    // two lines, while "old\nnew\n\n" gives a third, empty line and is refused. A trailing '\r' is
    // stripped from each line.
    for (size_t begin = 0; begin < input.size() && lines.size() < 3;) {
        size_t end = input.find('\n', begin);
        end = end == std::string::npos ? input.size() : end;
        std::string line = input.substr(begin, end - begin);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(std::move(line));
        begin = end + 1;
    }
    if (lines.size() != 2) {
        return BadInput("standard input must hold two lines: the old password and the new one");
    }
    for (const auto& line : lines) {
        // Each password needs a terminator within kTextBlockSize and may contain no NUL byte.
        if (line.empty() || line.size() >= ravel::kTextBlockSize || line.find('\0') != std::string::npos) {
            return BadInput("each password must have 1 to 59 bytes");
        }
    }
    ravel::CShareMem oldPassword(Scope(parsed), SectionName(ravel::section::kChangePasswordOldPwd, account),
                                 ravel::kTextBlockSize, false, kExisting);
    ravel::CShareMem newPassword(Scope(parsed), SectionName(ravel::section::kChangePasswordNewPwd, account),
                                 ravel::kTextBlockSize, false, kExisting);
    // Both sections are checked before either is written, so an unusable one never leaves only the
    // old password written.
    for (const auto* section : {&oldPassword, &newPassword}) {
        if (const std::string why = Unusable(*section, account); !why.empty()) {
            return Negative(why);
        }
    }
    // The old password is written before the new one.
    oldPassword.WriteText(lines[0]);
    newPassword.WriteText(lines[1]);
    return 0;
}

}  // namespace ravelctl
