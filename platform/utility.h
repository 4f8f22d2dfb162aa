// CUtility: the settings store of both programs (the machine-wide hive with one key per account, the
// option record, per-domain options, autorun, the debug flag file), and the process, shell and text
// helpers. All members are static and keep no state but the logged-in user name and one cached flag. Any
// thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ipv4.h"

namespace ravel {

// Value names of the hive, as stored.
namespace reg {
inline constexpr const char* kRunAsService = "runAsServic";
inline constexpr const char* kIsLog = "isLog";
inline constexpr const char* kIsAutoDial = "isAutoDial";
inline constexpr const char* kAutoLogin = "autoLogin";
inline constexpr const char* kAutoMinimize = "autoMinimize";
inline constexpr const char* kMaxLog = "maxLog";
inline constexpr const char* kDefaultAutoDial = "defaultAutoDial";
inline constexpr const char* kDDNSNotAsDefault = "DDNS_NOT_asDefault";
inline constexpr const char* kCurVersion = "curVersion";
inline constexpr const char* kAutoVersionCheck = "AutoVersionCheck";
inline constexpr const char* kAfterV303 = "afterV303";
inline constexpr const char* kServerIP = "ServerIP";
inline constexpr const char* kVu = "vu";
inline constexpr const char* kRank = "rank";
inline constexpr const char* kErp = "erp";
inline constexpr const char* kVersion = "version";
inline constexpr const char* kLoginSvrIP = "LoginSvrIP";
inline constexpr const char* kLines = "Lines";
inline constexpr const char* kNetworkCardNum = "NetworkCardNum";
inline constexpr const char* kNATServerIPBak = "NATServerIPBak";
inline constexpr const char* kChangeCheckMethod = "ChangeCheckMethod";
inline constexpr const char* kVendor = "vendor";
inline constexpr const char* kServiceUserList = "ServiceUserList";
inline constexpr const char* kWireCodePage = "WireCodePage";
// Subkey of the root shared with the VPN module, addressed like an account key.
inline constexpr const char* kVpnClientKey = "VpnClient";
inline constexpr const char* kUsePPTP = "UsePPTP";
inline constexpr const char* kDeviceID = "DeviceID";
inline constexpr const char* kVirtualNICID = "VirtualNICID";
inline constexpr const char* kMutexName = "MutexName";
inline constexpr const char* kUserKey1 = "UserKey1";
inline constexpr const char* kUserKey2 = "UserKey2";
}  // namespace reg

inline constexpr const char* kDefaultRegistryRoot = "SOFTWARE\\pelorin\\ravel";
inline constexpr const char* kDefaultCurVersion = "ver4.2.4";
inline constexpr const char* kAutorunName = "Tarsel";
inline constexpr const char* kClientProgram = "pelorinDDNS";
inline constexpr const char* kDebugFlagFile = "EnableravelDebug";
inline constexpr const char* kServiceName = "RavelService";

// CUtility::QueryServiceState for a service that is not installed.
inline constexpr int kServiceNotInstalled = 0x10000000;
// CUtility::RunProgram without wait, for a program that runs.
inline constexpr int kStillActiveCode = 259;
// Shortcut folders: the desktop and the programs menu (the applications folder).
inline constexpr int kShortcutDesktop = 0;
inline constexpr int kShortcutPrograms = 23;

// The option record the options dialog edits: eight 32-bit integers in this order.
struct ClientOptions {
    int32_t autoRun = 0;
    int32_t runAsService = 0;
    int32_t isLog = 0;
    int32_t isAutoDial = 0;
    int32_t autoLogin = 0;
    int32_t autoMinimize = 0;
    int32_t defaultAutoDial = 0;
    int32_t maxLog = 100;
};
static_assert(sizeof(ClientOptions) == 32);
static_assert(offsetof(ClientOptions, autoRun) == 0 && offsetof(ClientOptions, maxLog) == 28);

// One per-domain option of a batch write (CUtility::SetDomainOptions).
struct DomainOptionValue {
    std::string fullName;
    bool served = false;
    bool localIP = false;
};

class CUtility {
  public:
    // --- addressing ---------------------------------------------------------------------------------
    // The user name whose key the per-account getters and setters use; empty (the root key) before a
    // login and after a logout. The account engine sets it.
    static void SetAccountUserName(std::string_view userName);
    static std::string GetAccountUserName();

    // The root key path: "Registry"/"RegistryPath" of Language.ini, default "SOFTWARE\pelorin\ravel".
    // Read anew at every call.
    static std::string GetRegistryRoot();
    // Makes the root key exist. Every writer calls it first.
    static void EnsureRegistryRoot();

    // The value under root\userName (an empty user name is the root key); none when missing or empty.
    // Values are cut to 255 bytes, as a read into 256 bytes.
    static std::optional<std::string> GetRegistryValue(std::string_view userName, std::string_view name);
    // Stores text under root\userName. Failures are silent.
    static void SetRegistryValue(std::string_view userName, std::string_view name, std::string_view text);
    // Removes a value. Failures are silent.
    static void DeleteRegistryValue(std::string_view userName, std::string_view name);
    // A value of the root key; the empty text when missing.
    static std::string GetRootRegistryValue(std::string_view name);
    // The value under basePath\subkey (another product's root may be given).
    static std::optional<std::string> GetKeyRegistryValue(std::string_view basePath, std::string_view subkey,
                                                          std::string_view name);

    // --- switches and numbers of the logged-in account (the root before login) -----------------------
    static bool IsRunAsService();
    static void SetRunAsService(int on);
    static bool IsLogEnabled();
    static void SetLogEnabled(int on);
    static bool IsAutoDial();
    static void SetAutoDial(int on);
    static bool IsAutoLogin();
    static void SetAutoLogin(int on);
    static bool IsAutoMinimize();         // read through the account key
    static void SetAutoMinimize(int on);  // written to the root key
    static bool IsAutoVersionCheck();     // on when missing
    static void SetAutoVersionCheck(int on);
    static int GetMaxLog();  // 100 when missing
    static void SetMaxLog(int count);
    static int GetDefaultAutoDial();
    static void SetDefaultAutoDial(int index);
    static int GetDDNSNotAsDefault();
    static std::string GetCurVersion();  // "ver4.2.4" when missing
    static std::string GetVendor();      // root key; empty when missing
    // Copies "ServerIP" into ip only when it is a dotted IPv4 address; reports whether it did.
    static bool GetServerIP(std::string& ip);
    static bool IsAfterV303();
    static void SetAfterV303();
    static bool IsErp();
    static bool IsVu();
    // The wire encoding of texts sent to the service (root "WireCodePage", default "GBK").
    static std::string GetWireCodePage();

    // --- option record -------------------------------------------------------------------------------
    static ClientOptions ReadClientOptions();
    // Stores in this order: autorun, isAutoDial, isLog, runAsServic, maxLog, defaultAutoDial, autoLogin,
    // autoMinimize.
    static void WriteClientOptions(const ClientOptions& options);

    // --- per-domain options ("10": served, not local) --------------------------------------------------
    static void GetDomainOption(std::string_view fullName, bool& served, bool& localIP);
    static void SetDomainOption(std::string_view fullName, bool served, bool localIP);
    // Stores many options of the logged-in account at once: one hive lock, one read and at most one
    // replacement; options whose value is already stored are skipped. Failures are logged.
    static void SetDomainOptions(const std::vector<DomainOptionValue>& options);

    // --- service list: "name1,name2," ------------------------------------------------------------------
    // The list with userName put in front (unchanged when it is already an entry of the list, compared
    // without regard to ASCII case as hive keys are, and when userName is empty).
    static std::string AddServiceUser(std::string_view list, std::string_view userName);
    // The entries of a list (the last character dropped, split at commas, empty entries left out).
    static std::vector<std::string> ParseServiceUserList(std::string_view list);
    // Whether userName is a whole entry of list (ASCII case ignored); never for the empty name.
    static bool IsServiceUser(std::string_view list, std::string_view userName);
    // One locked read-modify-write of the root value "ServiceUserList": change gets the stored list (empty
    // when missing) and returns the list to store. False (nothing stored) when the hive cannot be locked,
    // read or replaced. Two writers never lose each other's change.
    static bool UpdateServiceUserList(const std::function<std::string(const std::string&)>& change);

    // --- autorun and debug flag ------------------------------------------------------------------------
    // On writes the autostart entry with the client's path in the program folder; off removes it.
    static void SetAutoRun(bool on);
    static bool IsAutoRun();
    // The autostart entry that starts the client for one account: Exec is the client in the program folder
    // followed by the account name (the client then logs that account in). False when it cannot be written.
    static bool SetAutoRunAccount(std::string_view account);
    // The account the autostart entry starts: its first argument; empty when the entry has none (or is
    // missing).
    static std::string GetAutoRunAccount();
    // The debug flag file "EnableravelDebug" in the state folder; tested once per process, then cached.
    static bool IsDebugEnabled();

    // --- processes (stateless; any thread) ---------------------------------------------------------------
    // Starts a command line (split into words as a POSIX shell does, no expansion; a program name without a
    // '/' is looked up in the program folder first, then along $PATH) in a session of its own. With wait:
    // waits without limit and returns the exit code (128 + signal number when a signal ended it). Without
    // wait: the program runs on its own (no one has to reap it) and the result is kStillActiveCode (259).
    // -1 when the line is empty or malformed or the program cannot be started.
    static int RunProgram(std::string_view commandLine, bool wait);
    // The id of the first process (ascending ids) whose executable name contains name; 0 when none does
    // or name is empty.
    static int GetProcessidFromName(std::string_view name);
    // The full executable path of a process; false when it cannot be read (another user's process needs
    // root).
    static bool GetProcessFilePathByPId(int pid, std::string& path);
    // Ends every process, this one excepted, whose executable name contains name (SIGTERM, SIGKILL after
    // a short grace). Processes that cannot be read are skipped. Returns how many were ended.
    static int KillApp(std::string_view name);
    // Nothing to enable on Linux (reading another user's process needs root instead); reports success.
    static bool EnablePrivilege(std::string_view privilege, bool on);
    // The state of a service through the service manager: kServiceNotInstalled when it is not installed,
    // -1 when the manager cannot be asked, otherwise 1 (stopped) to 7 (the service state numbers).
    static int QueryServiceState(std::string_view serviceName);

    // --- shell and files -------------------------------------------------------------------------------
    // The program folder (no trailing slash).
    static std::string GetModuleDir();
    // The part of path before its last '/'; empty when there is none.
    static std::string GetFileDir(std::string_view path);
    // Renames the shortcut <oldName>.desktop to <newName>.desktop (and its shown name) in the folder
    // given by folderId (kShortcutDesktop, kShortcutPrograms) and subfolder. Failures are ignored.
    static void RenameShortcut(int folderId, std::string_view subfolder, std::string_view oldName,
                               std::string_view newName);
    // Deletes the shortcut <name>.desktop in the same way. Failures are ignored.
    static void DeleteShortcut(int folderId, std::string_view subfolder, std::string_view name);
    // True when address is an http or https address of at most 2048 bytes without blanks or controls: the
    // only kind of address the client hands to the desktop's opener.
    static bool IsWebAddress(std::string_view address);
    // Opens an http or https page with xdg-open (not waiting for it). False when the address is not such a
    // page or xdg-open cannot be started.
    static bool ShowNoticeDialog(std::string_view address);

    // --- text helpers ----------------------------------------------------------------------------------
    // out = text without leading and trailing spaces, CRs and LFs.
    static void TrimText(std::string_view text, std::string& out);
    // out = text with every from replaced by to.
    static void ReplaceChar(std::string_view text, char from, char to, std::string& out);
    // Lower-cases the ASCII upper-case letters of text.
    static void ToLowerInPlace(std::string& text);
    // A dotted IPv4 address (IsDottedIPv4) other than "255.255.255.255", which the system's parser
    // refuses as its error value.
    static bool IsValidIPv4(std::string_view text);
    // A uniformly drawn value in 0 to n - 1; 0 when n is 1 or less. Any thread.
    static int RandomBelow(int n);
    // Formats time with strftime into buffer (size bytes) after replacing the first "%s" of format by
    // milliseconds (0 to 999, three digits). Returns the length written; 0 (and an empty buffer) when the
    // result does not fit.
    static size_t FormatTimeMs(char* buffer, size_t size, std::string_view format, const std::tm& time,
                               int milliseconds);

  private:
    static std::string AccountKey(std::string_view userName);
    static bool GetSwitch(const char* name, bool whenMissing);
    static void SetSwitch(const char* name, int on);
    static int GetNumber(const char* name, int whenMissing);
};

}  // namespace ravel
