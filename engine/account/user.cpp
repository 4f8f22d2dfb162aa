// The account object: its lock, its single-step operations, logout and the operation log.
#include "engine/account/user.h"

#include <cstring>
#include <utility>

#include "engine/account/account_text.h"
#include "platform/language.h"
#include "platform/linux/paths.h"
#include "platform/log.h"
#include "platform/utility.h"

namespace ravel {
namespace {

// Both the constructor and Logout take the not-logged-in text from here, so status slot 0 gets the
// same text in both cases; the built-in text is the fallback when Language.ini gives none.
std::string NotLoggedInText() {
    return LoadLanguageText("MainDlg", "Text17", "<未登录>");
}

// Copies text into a fixed field. An empty view may have no data pointer, which CopyToField would hand to
// memcpy; it is passed as "" instead.
template <size_t N>
void CopyField(char (&field)[N], std::string_view text) {
    CopyToField(field, N, text.empty() ? std::string_view("") : text);
}

// A saver that collects every record's switches into options, for one batch write.
DomainOptionSaver CollectOptions(std::vector<DomainOptionValue>& options) {
    // The saver captures options by reference, so it must not outlive that vector. In UnParse and
    // UnParseAll the vector lives past the call that uses the saver.
    return [&options](std::string_view fullName, bool served, bool localIP) {
        options.push_back({std::string(fullName), served, localIP});
    };
}

}  // namespace

// ---- AccountData ----------------------------------------------------------------------------------------

void AccountData::SetStatusText(int slot, std::string_view text) {
    // A negative slot, or one at kStatusTextCount or beyond, is dropped without an error, so no
    // write goes past the fixed array.
    if (slot < 0 || slot >= static_cast<int>(kStatusTextCount)) {
        return;
    }
    CopyField(statusTexts.text[slot], text);
}

std::string_view AccountData::StatusText(int slot) const {
    if (slot < 0 || slot >= static_cast<int>(kStatusTextCount)) {
        return {};
    }
    // The text is read from the fixed slot, at most kStatusTextSize bytes, so the view points into
    // statusTexts and is valid only while the lock is held.
    return FieldText(statusTexts.text[slot], kStatusTextSize);
}

void AccountData::SetChannelName(std::string_view name) {
    CopyField(channelName, name);
}

void AccountData::SetVpnAddress(std::string_view address) {
    CopyField(vpnAddress, address);
}

bool AccountData::IsLoggedIn() const {
    // Only the first byte of the key is tested; Logout zeroes all of LoginKeys, which makes this
    // false again.
    return loginKeys.key[0] != '\0';
}

std::string_view AccountData::InfoCode() const {
    // A key shorter than three characters gives the whole key, for example key "14" gives "14", so
    // callers check the size before reading the second character.
    return loginKeys.Key().substr(0, 3);
}

bool AccountData::HasPop() const {
    if (!IsLoggedIn()) {
        return false;
    }
    // IsLoggedIn has just shown the first byte is set, so the code has at least one character to
    // index.
    return InfoCode()[0] == '1';
}

bool AccountData::IsFreeAccount(std::string* infoCode) const {
    if (!IsLoggedIn()) {
        return false;
    }
    const std::string_view code = InfoCode();
    if (infoCode != nullptr) {
        *infoCode = code;
    }
    // The code is copied out before the rank test, so infoCode is filled even for a paid account.
    // The size check covers a one-character key: "10" is free, "1" is not.
    return code.size() > 1 && code[1] == '0';
}

bool AccountData::IsNatAccount() const {
    if (!IsLoggedIn()) {
        return false;
    }
    const std::string_view code = InfoCode();
    // For example, code "140" or "151" is a NAT account, while "110" is not.
    return code.size() > 1 && (code[1] == '4' || code[1] == '5');
}

bool AccountData::GetKeyNameServer(std::string& nameServer) const {
    if (!IsLoggedIn()) {
        return false;
    }
    const std::string_view key = loginKeys.Key();
    // Worked example: key "140ns1-x9" gives rest "ns1-x9" and name server "ns1". A key of three
    // characters or fewer gives an empty name but still returns true. With no '-', find gives npos
    // and the name runs to the end.
    const std::string_view rest = key.size() > 3 ? key.substr(3) : std::string_view();
    nameServer = rest.substr(0, rest.find('-'));
    return true;
}

void AccountData::FreeDomainGroups() {
    for (auto& slot : groups) {
        // Each slot is emptied in place, so later parsing fills the same fixed set of slots.
        slot.reset();
    }
}

DomainRecord* AccountData::FindDomain(std::string_view zone, std::string_view host) {
    // The search itself lives in the const overload. Removing const from its result is allowed
    // because this object is non-const here.
    return const_cast<DomainRecord*>(std::as_const(*this).FindDomain(zone, host));
}

const DomainRecord* AccountData::FindDomain(std::string_view zone, std::string_view host) const {
    for (const auto& group : groups) {
        // Empty slots are skipped and the zone must match exactly. When the same zone is in
        // several slots, they are searched in slot order.
        if (!group || group->Name() != zone) {
            continue;
        }
        for (const DomainRecord& record : group->records) {
            if (record.Host() == host) {
                return &record;
            }
        }
    }
    return nullptr;
}

void AccountData::ClearDirtyFlags() {
    for (auto& group : groups) {
        if (group) {
            for (DomainRecord& record : group->records) {
                record.dirty = 0;
            }
        }
    }
}

bool AccountData::GetOneDirtyDomain(std::string& fullName, int& natChannel) const {
    for (const auto& group : groups) {
        if (!group) {
            continue;
        }
        for (const DomainRecord& record : group->records) {
            // A dirty record for which IsFree() holds is passed over and keeps its dirty flag, so
            // a later call returns the next dirty non-free record instead.
            if (record.dirty != 0 && !record.IsFree()) {
                fullName = FullName(*group, record);
                natChannel = record.natChannel;
                return true;
            }
        }
    }
    return false;
}

bool AccountData::_HaveExpiredDomain(std::time_t now) const {
    // The caller already holds the lock, so the time is passed in rather than read here, because
    // Now() takes the account mutex.
    return HaveExpiredDomain(groups, now);
}

// ---- CUser --------------------------------------------------------------------------------------------

CUser& CUser::Instance() {
    // A function-local static is created once, even under concurrent first calls, and is destroyed
    // at process exit.
    static CUser user;
    return user;
}

std::string CUser::DefaultLogFileName() {
    return os::StateFile(kOperationLogFile);
}

CUser::CUser(std::string logFileName) : log_(std::move(logFileName)) {
    RAVEL_LOG(CUser, 2, "CUser\tInitialization\t\n");
    RAVEL_LOG(CUser, 1, "CUser\tInitialization\tFinish\n");
    // Both language texts are loaded before the lock is taken, so the file read does not run while
    // the account lock is held.
    const std::string user = NotLoggedInText();
    const std::string connection = LoadLanguageText("MainDlg", "Text18", "<未连接>");
    auto account = Lock();
    account->SetStatusText(kStatusUser, user);
    account->SetStatusText(kStatusConnection, connection);
    account->SetStatusText(kStatusAddress, "");
}

CUser::~CUser() {
    RAVEL_LOG(CUser, 2, "CUser\tDestory\t\n");
    // The worker is stopped and joined before the groups are freed, so it cannot reach freed
    // account data.
    StopWorkerThread();
    {
        auto account = Lock();
        account->FreeDomainGroups();
        // The adapter cache is a std::any, and reset() leaves it empty.
        account->adapterInfo.reset();
    }
    log_.CloseReader();
    RAVEL_LOG(CUser, 1, "CUser\tDestory\tFinish\n");
}

CUser::Locked CUser::Lock() {
    return Locked(mutex_, data_);
}

void CUser::SetLoggedInUser(std::string_view userName, std::string_view password) {
    // Registered before it is stored, so no log line can show it.
    log::AddSecret(password);
    // The stored name is copied out so that the settings store is told about it after the lock is
    // released.
    std::string storedName;
    {
        auto account = Lock();
        account->userName.assign(userName);
        account->password.assign(password);
        log::AddSecret(account->Password());
        storedName = account->UserName();
        account->SetStatusText(kStatusUser, storedName);
    }
    CUtility::SetAccountUserName(storedName);
}

void CUser::Logout() {
    const std::string user = NotLoggedInText();
    // The logout text is loaded before the lock is taken, for the same reason as in the
    // constructor.
    const std::string entry = LoadLanguageText("LoadStringini", "IDS_glMsgUserLogout", "", 128);
    {
        auto account = Lock();
        // Setting expiredMark back to true gives the state of a fresh account, which only a later
        // ParseDomainList can clear.
        account->expiredMark = true;
        std::memset(&account->loginKeys, 0, sizeof account->loginKeys);
        account->FreeDomainGroups();
        account->SetStatusText(kStatusUser, user);
    }
    // The entry still goes by the account's "isLog" option; then the settings fall back to the root key.
    AddLogEntry(kLogEvent, entry);
    CUtility::SetAccountUserName("");
}

void CUser::ParseLoginKeys(std::string_view reply) {
    // The keys are parsed into a local and assigned in one step under the lock, so no reader sees
    // a half-parsed key.
    LoginKeys keys;
    ravel::ParseLoginKeys(reply, keys);
    Lock()->loginKeys = keys;
}

void CUser::ParseDomainList(std::string_view text) {
    DomainGroups groups;
    bool clearExpired = false;
    // When parsing fails, the groups and expiredMark stay as they were. Switches are read through
    // CUtility::GetDomainOption while no lock is held.
    if (!ravel::ParseDomainList(text, groups, clearExpired, &CUtility::GetDomainOption)) {
        return;
    }
    auto account = Lock();
    // Every slot is replaced. expiredMark is only ever cleared here, never set.
    account->groups = groups;
    if (clearExpired) {
        account->expiredMark = false;
    }
}

size_t CUser::UnParse(std::string& out) {
    // The text is built from a copy, so the account lock is not held while UnParse and the
    // settings write run.
    const DomainGroups groups = GetDomainGroups();
    // The options of every record go to the hive in one write, not one rewrite of the hive per record.
    std::vector<DomainOptionValue> options;
    const size_t leftOut = ravel::UnParse(groups, out, CollectOptions(options));
    CUtility::SetDomainOptions(options);
    return leftOut;
}

std::vector<std::string> CUser::UnParseAll() {
    const DomainGroups groups = GetDomainGroups();
    std::vector<DomainOptionValue> options;
    std::vector<std::string> texts = ravel::UnParseAll(groups, CollectOptions(options));
    CUtility::SetDomainOptions(options);
    return texts;
}

void CUser::FreeDomainGroups() {
    Lock()->FreeDomainGroups();
}

void CUser::ClearDirtyFlags() {
    Lock()->ClearDirtyFlags();
}

bool CUser::GetOneDirtyDomain(std::string& fullName, int& natChannel) {
    return Lock()->GetOneDirtyDomain(fullName, natChannel);
}

std::optional<DomainRecord> CUser::FindDomain(std::string_view zone, std::string_view host) {
    auto account = Lock();
    const DomainRecord* record = account->FindDomain(zone, host);
    // A copy is returned because the record pointer is valid only while the lock is held.
    return record != nullptr ? std::optional<DomainRecord>(*record) : std::nullopt;
}

DomainGroups CUser::GetDomainGroups() {
    return Lock()->groups;
}

bool CUser::_HaveExpiredDomain() {
    // Now() takes the account mutex, which is not recursive. It and GetDomainGroups() must
    // therefore run before any Lock(); calling them with the lock held would deadlock.
    const std::time_t now = Now();
    const DomainGroups groups = GetDomainGroups();  // judged and logged outside the account lock
    std::string expired;
    // expired receives the names that HaveExpiredDomain reports, and only those are logged.
    if (!HaveExpiredDomain(groups, now, &expired)) {
        return false;
    }
    RAVEL_LOG(CUser, 2, "_HaveExpiredDomain:%s\n", expired.c_str());
    return true;
}

bool CUser::ExpiredMark() {
    return Lock()->expiredMark;
}

bool CUser::IsLoggedIn() {
    return Lock()->IsLoggedIn();
}

// The info code is copied under the lock and logged after it: no lock holder writes a log line.
bool CUser::HasPop() {
    std::string code;
    {
        auto account = Lock();
        if (!account->IsLoggedIn()) {
            return false;
        }
        code = account->InfoCode();
    }
    RAVEL_LOG(CUser, 2, "HasPop:%s\n", code.c_str());
    // The user was logged in while the code was copied, so code has at least one character.
    return code[0] == '1';
}

bool CUser::IsFreeAccount(std::string* infoCode) {
    return Lock()->IsFreeAccount(infoCode);
}

bool CUser::IsNatAccount() {
    std::string code;
    bool nat = false;
    {
        auto account = Lock();
        if (!account->IsLoggedIn()) {
            return false;
        }
        code = account->InfoCode();
        // The result comes from the same locked moment as the logged code, so the log line and the
        // return value agree.
        nat = account->IsNatAccount();
    }
    RAVEL_LOG(CUser, 2, "strInfoCode:%s\n", code.c_str());
    return nat;
}

bool CUser::GetKeyNameServer(std::string& nameServer) {
    return Lock()->GetKeyNameServer(nameServer);
}

LoginKeys CUser::GetLoginKeys() {
    return Lock()->loginKeys;
}

std::string CUser::GetUserName() {
    // The Locked temporary lives until the end of the full expression, so the view stays valid
    // while the string is built from it.
    return std::string(Lock()->UserName());
}

std::string CUser::GetPassword() {
    return std::string(Lock()->Password());
}

void CUser::SetStatusText(int slot, std::string_view text) {
    Lock()->SetStatusText(slot, text);
}

std::string CUser::GetStatusText(int slot) {
    return std::string(Lock()->StatusText(slot));
}

StatusTexts CUser::GetStatusTexts() {
    return Lock()->statusTexts;
}

void CUser::SetChannelName(std::string_view name) {
    Lock()->SetChannelName(name);
}

std::string CUser::GetChannelName() {
    return std::string(Lock()->ChannelName());
}

void CUser::SetVpnAddress(std::string_view address) {
    Lock()->SetVpnAddress(address);
}

std::string CUser::GetVpnAddress() {
    return std::string(Lock()->VpnAddress());
}

void CUser::SetClock(Clock clock) {
    std::lock_guard guard(mutex_);
    clock_ = std::move(clock);
}

std::time_t CUser::Now() {
    Clock clock;
    {
        std::lock_guard guard(mutex_);
        // The clock is copied and then called outside the lock, so a supplied clock runs without
        // the account lock held.
        clock = clock_;
    }
    // With no clock set, the system time is used.
    return clock ? clock() : std::time(nullptr);
}

void CUser::AddLogEntry(int type, std::string_view text) {
    // The option is checked first, so Now() is not called when logging is off.
    if (!CUtility::IsLogEnabled()) {
        return;
    }
    log_.Append(type, text, Now());
}

std::optional<LogEntry> CUser::OpenLog() {
    return log_.Open();
}

std::optional<LogEntry> CUser::NextLogEntry() {
    return log_.Next();
}

bool CUser::ClearLog() {
    return log_.Clear();
}

std::vector<LogEntry> CUser::NewestLogEntries(size_t maxCount) {
    return log_.ReadNewest(maxCount);
}

void CUser::ReplacePassword(std::string_view password) {
    log::AddSecret(password);
    auto account = Lock();
    // "Logged in" here means a non-empty user name, not a set login key. After Logout the name
    // stays, so the password is still replaced.
    if (!account->userName.empty()) {
        account->password.assign(password);
    }
}

void CUser::SetWorkerThread(std::jthread thread) {
    std::jthread previous;
    {
        std::lock_guard guard(mutex_);
        // The old worker is taken out under the lock, but it is stopped and joined after the lock
        // is released, because a worker that takes the account lock would otherwise deadlock the
        // join.
        previous = std::exchange(worker_, std::move(thread));
    }
    StopAndJoin(previous);
    // Threads retired by earlier self-stops are joined now, from this thread.
    JoinRetired();
}

void CUser::StopWorkerThread() {
    std::jthread worker;
    {
        std::lock_guard guard(mutex_);
        // Moving the thread out leaves worker_ empty, so HasWorkerThread() is false from here on.
        worker = std::move(worker_);
    }
    StopAndJoin(worker);
    JoinRetired();
}

void CUser::StopAndJoin(std::jthread& thread) {
    if (!thread.joinable()) {
        return;
    }
    // The stop is requested before the join, so a worker that waits on its stop token can end and
    // the join can return.
    thread.request_stop();
    if (thread.get_id() == std::this_thread::get_id()) {
        // A thread cannot join itself: it is kept, asked to stop, and joined by the next caller on another
        // thread or by the account's end, so it never outlives the account object.
        std::lock_guard guard(mutex_);
        retired_.push_back(std::move(thread));
        return;
    }
    thread.join();
}

void CUser::JoinRetired() {
    std::vector<std::jthread> retired;
    {
        std::lock_guard guard(mutex_);
        // The list is taken under the lock and joined outside it. If the caller's own thread is in
        // the list, StopAndJoin puts it back into retired_.
        retired.swap(retired_);
    }
    for (std::jthread& thread : retired) {
        StopAndJoin(thread);
    }
}

bool CUser::HasWorkerThread() {
    std::lock_guard guard(mutex_);
    return worker_.joinable();
}

}  // namespace ravel
