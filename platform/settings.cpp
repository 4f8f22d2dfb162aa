// The settings store: values of the machine-wide hive, addressed by root key and account.

#include <cstdio>
#include <mutex>

#include "base/text_util.h"
#include "platform/language.h"
#include "platform/linux/autostart.h"
#include "platform/linux/files.h"
#include "platform/linux/hive.h"
#include "platform/linux/paths.h"
#include "platform/log.h"
#include "platform/utility.h"

namespace ravel {
namespace {

constexpr size_t kValueBytes = 256;  // a value is read into 256 bytes: at most 255 characters

// g_userLock guards g_userName. Readers receive a copy, so the name can change while a caller
// still uses the text it got.
std::mutex g_userLock;
std::string g_userName;

// Every read of the hive passes through here, so every getter sees the same 255-byte cap.
std::optional<std::string> ReadValue(std::string_view keyPath, std::string_view name) {
    auto value = os::HiveRead(keyPath, name);
    if (value) {
        *value = std::string(CutUtf8(*value, kValueBytes - 1));
    }
    return value;
}

}  // namespace

void CUtility::SetAccountUserName(std::string_view userName) {
    std::lock_guard guard(g_userLock);
    g_userName = userName;
}

std::string CUtility::GetAccountUserName() {
    std::lock_guard guard(g_userLock);
    return g_userName;
}

std::string CUtility::GetRegistryRoot() {
    return LoadLanguageText("Registry", "RegistryPath", kDefaultRegistryRoot, 512);
}

void CUtility::EnsureRegistryRoot() {
    os::HiveEnsureKey(GetRegistryRoot());
}

std::string CUtility::AccountKey(std::string_view userName) {
    std::string key = GetRegistryRoot();
    key += '\\';
    key += userName;
    return key;
}

std::optional<std::string> CUtility::GetRegistryValue(std::string_view userName, std::string_view name) {
    return ReadValue(AccountKey(userName), name);
}

void CUtility::SetRegistryValue(std::string_view userName, std::string_view name, std::string_view text) {
    // The root key is made before the write, like every writer here. A failed write is only
    // logged, with the last file-lock error; the caller is not told.
    EnsureRegistryRoot();
    if (!os::HiveWrite(AccountKey(userName), name, text)) {
        RAVEL_LOG(Ravel, 2, "CUtility::SetRegistryValue failed name[%.*s] %s\n",
                  static_cast<int>(name.size()), name.data(), os::LastFileLockError().c_str());
    }
}

void CUtility::DeleteRegistryValue(std::string_view userName, std::string_view name) {
    // Unlike the writers, this neither makes the root key nor reports or logs a failure.
    os::HiveDelete(AccountKey(userName), name);
}

std::string CUtility::GetRootRegistryValue(std::string_view name) {
    // A missing value and an empty value both come back as "".
    return ReadValue(GetRegistryRoot(), name).value_or(std::string());
}

std::optional<std::string> CUtility::GetKeyRegistryValue(std::string_view basePath, std::string_view subkey,
                                                         std::string_view name) {
    std::string key(basePath);
    key += '\\';
    key += subkey;
    return ReadValue(key, name);
}

bool CUtility::GetSwitch(const char* name, bool whenMissing) {
    const auto value = GetRegistryValue(GetAccountUserName(), name);
    // Only a value that AtoI reads as 1 is on: "1" is on, while "2" or "yes" is off. whenMissing
    // applies only when no value is found.
    return value ? AtoI(*value) == 1 : whenMissing;
}

void CUtility::SetSwitch(const char* name, int on) {
    SetRegistryValue(GetAccountUserName(), name, on != 0 ? "1" : "0");
}

int CUtility::GetNumber(const char* name, int whenMissing) {
    const auto value = GetRegistryValue(GetAccountUserName(), name);
    return value ? static_cast<int>(AtoI(*value)) : whenMissing;
}

bool CUtility::IsRunAsService() {
    return GetSwitch(reg::kRunAsService, false);
}
void CUtility::SetRunAsService(int on) {
    SetSwitch(reg::kRunAsService, on);
}
bool CUtility::IsLogEnabled() {
    return GetSwitch(reg::kIsLog, false);
}
void CUtility::SetLogEnabled(int on) {
    SetSwitch(reg::kIsLog, on);
}
bool CUtility::IsAutoDial() {
    return GetSwitch(reg::kIsAutoDial, false);
}
void CUtility::SetAutoDial(int on) {
    SetSwitch(reg::kIsAutoDial, on);
}
bool CUtility::IsAutoLogin() {
    return GetSwitch(reg::kAutoLogin, false);
}
void CUtility::SetAutoLogin(int on) {
    SetSwitch(reg::kAutoLogin, on);
}
bool CUtility::IsAutoMinimize() {
    return GetSwitch(reg::kAutoMinimize, false);
}
bool CUtility::IsAutoVersionCheck() {
    return GetSwitch(reg::kAutoVersionCheck, true);
}
void CUtility::SetAutoVersionCheck(int on) {
    SetSwitch(reg::kAutoVersionCheck, on);
}

void CUtility::SetAutoMinimize(int on) {
    // Written to the root key so that it takes effect at the next start-up, before any login.
    SetRegistryValue("", reg::kAutoMinimize, on != 0 ? "1" : "0");
}

int CUtility::GetMaxLog() {
    return GetNumber(reg::kMaxLog, 100);
}
void CUtility::SetMaxLog(int count) {
    // The count is stored as decimal text, for example 100 as "100", which GetNumber reads back
    // through AtoI.
    SetRegistryValue(GetAccountUserName(), reg::kMaxLog, std::to_string(count));
}
int CUtility::GetDefaultAutoDial() {
    return GetNumber(reg::kDefaultAutoDial, 0);
}
void CUtility::SetDefaultAutoDial(int index) {
    SetRegistryValue(GetAccountUserName(), reg::kDefaultAutoDial, std::to_string(index));
}
int CUtility::GetDDNSNotAsDefault() {
    return GetNumber(reg::kDDNSNotAsDefault, 0);
}

std::string CUtility::GetCurVersion() {
    return GetRegistryValue(GetAccountUserName(), reg::kCurVersion).value_or(kDefaultCurVersion);
}

std::string CUtility::GetVendor() {
    return GetRootRegistryValue(reg::kVendor);
}

bool CUtility::GetServerIP(std::string& ip) {
    const auto value = GetRegistryValue(GetAccountUserName(), reg::kServerIP);
    // On failure ip keeps its old content, so callers must check the result before using it.
    if (!value || !IsDottedIPv4(*value)) {
        return false;
    }
    ip = *value;
    return true;
}

bool CUtility::IsAfterV303() {
    // Presence alone counts here; any stored value, even "0", means the flag is set.
    return GetRegistryValue(GetAccountUserName(), reg::kAfterV303).has_value();
}
void CUtility::SetAfterV303() {
    SetRegistryValue(GetAccountUserName(), reg::kAfterV303, "1");
}
bool CUtility::IsErp() {
    return GetNumber(reg::kErp, 0) != 0;
}
bool CUtility::IsVu() {
    return GetNumber(reg::kVu, 0) != 0;
}

std::string CUtility::GetWireCodePage() {
    std::string page = GetRootRegistryValue(reg::kWireCodePage);
    // A missing or empty root value falls back to "GBK".
    return page.empty() ? std::string("GBK") : page;
}

ClientOptions CUtility::ReadClientOptions() {
    ClientOptions options;
    // Each switch is stored in the record as exactly 0 or 1. The two numbers are copied as read.
    options.autoRun = IsAutoRun() ? 1 : 0;
    options.runAsService = IsRunAsService() ? 1 : 0;
    options.isLog = IsLogEnabled() ? 1 : 0;
    options.isAutoDial = IsAutoDial() ? 1 : 0;
    options.autoLogin = IsAutoLogin() ? 1 : 0;
    options.autoMinimize = IsAutoMinimize() ? 1 : 0;
    options.defaultAutoDial = GetDefaultAutoDial();
    options.maxLog = GetMaxLog();
    return options;
}

void CUtility::WriteClientOptions(const ClientOptions& options) {
    // Autorun goes to the autostart entry rather than the hive. Each of the other setters writes
    // on its own, so a failure partway through leaves the earlier values stored.
    SetAutoRun(options.autoRun != 0);
    SetAutoDial(options.isAutoDial);
    SetLogEnabled(options.isLog);
    SetRunAsService(options.runAsService);
    SetMaxLog(options.maxLog);
    SetDefaultAutoDial(options.defaultAutoDial);
    SetAutoLogin(options.autoLogin);
    SetAutoMinimize(options.autoMinimize);
}

void CUtility::GetDomainOption(std::string_view fullName, bool& served, bool& localIP) {
    // With no stored value, both options are on unless DDNS_NOT_asDefault is nonzero.
    const bool byDefault = GetDDNSNotAsDefault() == 0;
    const std::string user = GetAccountUserName();
    const auto value = GetRegistryValue(user, fullName);
    RAVEL_LOG(Ravel, 5, "GetDomainOption GetRegistryValue ret:%s\n", value ? value->c_str() : "(null)");
    if (!value) {
        served = byDefault;
        localIP = byDefault;
        RAVEL_LOG(Ravel, 5, "pRet==NULL m_Username:%s\n", user.c_str());
        return;
    }
    // Each character is read as a one-character number: only '1' is on.
    served = !value->empty() && (*value)[0] == '1';
    // "10" gives served and not local. "1" gives served but not local, because the missing second
    // character counts as off.
    localIP = value->size() > 1 && (*value)[1] == '1';
}

void CUtility::SetDomainOption(std::string_view fullName, bool served, bool localIP) {
    // This stores two characters, for example served without localIP as "10", in the same form
    // GetDomainOption reads.
    const char text[3] = {served ? '1' : '0', localIP ? '1' : '0', '\0'};
    SetRegistryValue(GetAccountUserName(), fullName, text);
}

void CUtility::SetDomainOptions(const std::vector<DomainOptionValue>& options) {
    if (options.empty()) {
        return;
    }
    const std::string key = AccountKey(GetAccountUserName());
    std::vector<os::HiveEntry> entries;
    entries.reserve(options.size() + 1);
    entries.push_back({GetRegistryRoot(), "", ""});  // the root key exists, as after every writer
    for (const DomainOptionValue& option : options) {
        entries.push_back(
            {key, option.fullName, std::string{option.served ? '1' : '0', option.localIP ? '1' : '0'}});
    }
    if (!os::HiveWriteMany(entries)) {
        RAVEL_LOG(Ravel, 2, "CUtility::SetDomainOptions failed count[%zu] %s\n", options.size(),
                  os::LastFileLockError().c_str());
    }
}

namespace {

// This is an ASCII-only case-insensitive comparison. Bytes outside A–Z must match exactly, so
// non-ASCII letters that differ only in case are different names.
bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool CUtility::IsServiceUser(std::string_view list, std::string_view userName) {
    if (userName.empty()) {
        return false;
    }
    for (const auto& entry : ParseServiceUserList(list)) {
        if (SameName(entry, userName)) {
            return true;
        }
    }
    return false;
}

bool CUtility::UpdateServiceUserList(const std::function<std::string(const std::string&)>& change) {
    EnsureRegistryRoot();
    const bool ok = os::HiveUpdate(GetRegistryRoot(), reg::kServiceUserList,
                                   [&change](const std::optional<std::string>& stored) {
                                       // A missing stored list reaches change as "". The callback
                                       // always returns a value, so whatever change returns is
                                       // stored.
                                       return std::optional<std::string>(change(stored.value_or("")));
                                   });
    if (!ok) {
        RAVEL_LOG(Ravel, 2, "CUtility::UpdateServiceUserList failed %s\n", os::LastFileLockError().c_str());
    }
    return ok;
}

std::string CUtility::AddServiceUser(std::string_view list, std::string_view userName) {
    // With list "user1,", the name "USER1" returns the list unchanged, while "user2" gives
    // "user2,user1,".
    if (userName.empty() || IsServiceUser(list, userName)) {
        return std::string(list);
    }
    std::string out(userName);
    out += ',';
    // The new name goes in front together with its comma, which keeps the trailing-comma form of
    // the list.
    out += list;
    return out;
}

std::vector<std::string> CUtility::ParseServiceUserList(std::string_view list) {
    std::vector<std::string> names;
    if (list.empty()) {
        return names;
    }
    // The last character is dropped whether or not it is a comma: "a,b," yields a and b, but "a,b"
    // yields only a.
    list.remove_suffix(1);
    size_t start = 0;
    // The <= bound lets the piece after the last comma be handled. start then moves past the end,
    // which stops the loop; empty pieces such as the gap in "a,,b" are skipped.
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string_view::npos) {
            comma = list.size();
        }
        if (comma > start) {
            names.emplace_back(list.substr(start, comma - start));
        }
        start = comma + 1;
    }
    return names;
}

void CUtility::SetAutoRun(bool on) {
    if (on) {
        // On creates an entry that starts the client from the program folder with no arguments.
        // Off removes the entry whatever account it named.
        os::WriteAutostartEntry(kAutorunName, os::ProgramDir() + "/" + kClientProgram);
    } else {
        os::RemoveAutostartEntry(kAutorunName);
    }
}

bool CUtility::SetAutoRunAccount(std::string_view account) {
    std::vector<std::string> args;
    if (!account.empty()) {
        args.emplace_back(account);
    }
    return os::WriteAutostartEntry(kAutorunName, os::ProgramDir() + "/" + kClientProgram, args);
}

std::string CUtility::GetAutoRunAccount() {
    const auto args = os::ReadAutostartArguments(kAutorunName);
    // Without an entry, or with one that has no arguments, the result is the empty text.
    return args && !args->empty() ? args->front() : std::string();
}

bool CUtility::IsAutoRun() {
    // The autorun counts as on only when the entry has a non-empty Exec.
    const auto exec = os::ReadAutostartExec(kAutorunName);
    return exec && !exec->empty();
}

bool CUtility::IsDebugEnabled() {
    // The function-local static is initialised once, safely across threads, so a flag file created
    // after the first call is not noticed until the process restarts.
    static const bool enabled = os::PathExists(os::StateFile(kDebugFlagFile));
    return enabled;
}

}  // namespace ravel
