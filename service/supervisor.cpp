// The supervisor: slots, client start and restart, stop, sweeps, update schedule, the suite's account.
#include "service/supervisor.h"

#include <cerrno>
#include <cstring>

#include "platform/language.h"
#include "platform/linux/dynlib.h"
#include "platform/linux/file_trust.h"
#include "platform/linux/files.h"
#include "platform/linux/paths.h"
#include "platform/linux/process_identity.h"
#include "platform/linux/service_manager.h"
#include "platform/linux/system_log.h"
#include "platform/log.h"
#include "platform/modules.h"
#include "platform/utility.h"
#include "service/service_log.h"

namespace ravel::service {
namespace {

// The listed user names are cut to this many before any of them is checked, so rejected names
// still use up places.
constexpr size_t kMaxListedNames = 10;
constexpr size_t kMaxClientName = 127;
// How long TerminateProcess waits for a swept program to end.
constexpr int kSweepGraceMs = 2000;

// Variables of the service's own manager that a client must not see (it would report to systemd as if it
// were the service) or that describe descriptors the client does not have.
const std::vector<std::string> kDroppedEnv = {"NOTIFY_SOCKET", "RAVEL_SERVICE_MANAGED", "LISTEN_FDS",
                                              "LISTEN_PID",    "LISTEN_FDNAMES",        "WATCHDOG_USEC",
                                              "WATCHDOG_PID"};

// A message box of the service: nobody would see a window, so the system log and standard error.
void MessageBox(const std::string& text) {
    os::SystemLogError(kServiceName, text);
    std::fprintf(stderr, "%s\n", text.c_str());
    ServiceLog("%s\n", text.c_str());
}

// Folds only ASCII A to Z. Any other byte, such as UTF-8 in a name, must match exactly.
bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        x = (x >= 'A' && x <= 'Z') ? static_cast<char>(x - 'A' + 'a') : x;
        y = (y >= 'A' && y <= 'Z') ? static_cast<char>(y - 'A' + 'a') : y;
        if (x != y) {
            return false;
        }
    }
    return true;
}

std::string ClientPath() {
    return os::ProgramDir() + "/" + kClientProgram;
}

}  // namespace

// Rejects names that the client would read as a switch or split: empty, over 127 bytes, a leading
// '-', control bytes, space, DEL or '/'. The search for the switch words is case-sensitive, so
// "bob-silent" is refused but "bob-SILENT" is not.
bool IsAcceptableClientName(std::string_view name) {
    if (name.empty() || name.size() > kMaxClientName || name.front() == '-') {
        return false;
    }
    for (const char c : name) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '/') {
            return false;
        }
    }
    for (const std::string_view word : {"-silent", "-tdpro", "-CrashReport"}) {
        if (name.find(word) != std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// Both outputs are cleared first, so a failed load leaves them empty. The module is loaded only
// after IsTrustedCodeFile accepts it. The buffers are forced to end in a terminator, and they are
// copied out even when the entry returns 0.
bool GetUserForRUZAVA1(std::string& userName, std::string& password) {
    userName.clear();
    password.clear();
    const std::string path = os::ProgramDir() + "/" + kSuiteModule;
    void* module = os::IsTrustedCodeFile(path) ? os::LoadModule(path) : nullptr;
    if (module == nullptr) {
        MessageBox(std::string("不能装载动态链接库\"") + kSuiteModule + "\"！");
        return false;
    }
    using GetDNSAccountFn = int (*)(char*, int, char*, int, int);
    const auto entry = reinterpret_cast<GetDNSAccountFn>(os::ModuleEntry(module, "GetDNSAccount"));
    if (entry == nullptr) {
        MessageBox(std::string("动态链接库\"") + kSuiteModule + "\"中找不到指定函数！");
        return false;
    }
    char user[256] = {};
    char pass[256] = {};
    const int ok = entry(user, 255, pass, 255, 0);
    user[255] = '\0';
    pass[255] = '\0';
    userName = user;
    password = pass;
    return ok != 0;
}

CServiceSupervisor::CServiceSupervisor(Clock& clock, SupervisorTimings timings)
    : clock_(clock), timings_(timings) {}

CServiceSupervisor::~CServiceSupervisor() {
    // Only a supervisor that ran stops anything: "-install", "-help" or a refused second supervisor must
    // not sweep the programs of the one that runs.
    if (instanceLock_ && !stopping_) {
        StopSupervisor();
    }
}

// Returns false only when the instance lock is refused. A missing account, a failed module or an
// empty list still return true, and the service then runs with no client.
bool CServiceSupervisor::StartSupervisor() {
    const std::string root = CUtility::GetRegistryRoot();
    ServiceLog("\n\n--------------------------CDDNSServer Start Version[%s]-----------------\n",
               CUtility::GetRootRegistryValue(reg::kVersion).c_str());
    ServiceLog("strRegPath = [%s]\n", root.c_str());
    std::string error;
    instanceLock_ = os::LockServiceInstance(kServiceName, error);
    if (!instanceLock_) {
        ServiceLog("StartSupervisor refused: %s\n", error.c_str());
        MessageBox("RavelService: " + error);
        return false;
    }
    // Clears any proxy left over from an earlier run before anything is started.
    _KillApp(kProxyProgram);

    if (CUtility::GetVendor() == kSuiteVendor) {
        std::string userName;
        std::string password;
        if (!GetUserForRUZAVA1(userName, password)) {
            ServiceLog("GetUserForRUZAVA1(sUserName, sPasswd) == FALSE\n");
            return true;
        }
        // The password is registered as a secret before any line could contain it.
        log::AddSecret(password);  // never in a line, whoever writes it
        if (userName.empty()) {
            ServiceLog("sUserName == \n");
            return true;
        }
        if (!IsAcceptableClientName(userName)) {
            ServiceLog("UserName:%s skipped: not a name a client accepts\n", userName.c_str());
            return true;
        }
        // A client still running under this name from an earlier supervisor is ended before slot 0
        // starts a new one.
        EndLeftoverClients({userName});
        UseSlot(0, userName, password);
        StartClient(0);
        return true;
    }

    const std::string list = CUtility::GetRootRegistryValue(reg::kServiceUserList);
    ServiceLog("strTmp %s sRegistryValue %s\n", root.c_str(), list.c_str());
    // A list shorter than two bytes is taken as no list at all.
    if (list.size() < 2) {
        ServiceLog("No User Set As Server\n");
        return true;
    }
    // Empty entries are skipped (not the end of the list); names a client cannot take safely too.
    std::vector<std::string> names = CUtility::ParseServiceUserList(list);
    if (names.size() > kMaxListedNames) {
        names.resize(kMaxListedNames);
    }
    std::vector<std::string> accepted;
    for (const auto& name : names) {
        if (IsAcceptableClientName(name)) {
            accepted.push_back(name);
        } else {
            ServiceLog("UserName:%s skipped: not a name a client accepts\n", name.c_str());
        }
    }
    // Every accepted name is swept, including names past the last slot, which get no client.
    EndLeftoverClients(accepted);
    for (int slot = 0; slot < kServiceSlots && slot < static_cast<int>(accepted.size()); ++slot) {
        ServiceLog("UserName:%s %d\n", accepted[slot].c_str(), slot);
        // List accounts get no password here; HandPassword takes one from the slot's password
        // section when it holds data.
        UseSlot(slot, accepted[slot], "");
        StartClient(slot);
    }
    return true;
}

void CServiceSupervisor::UseSlot(int slot, const std::string& userName, const std::string& password) {
    Slot& s = slots_[slot];
    // The old sections are released before the slot's sections are opened again.
    s.sections.reset();
    s.ddnsPassword.reset();
    s.sections = std::make_unique<ServiceSlotSections>(slot, SectionOpen::kOpenOrCreate);
    s.ddnsPassword = OpenServiceAccountPassword(userName);
    s.used = true;
    s.userName = userName;
    s.password = password;
    // A fresh schedule and a start time of now, so CheckClients would start the client at once if
    // StartClient were not called right after.
    s.schedule.emplace(timings_);
    s.nextStart = clock_.Now();
    if (!s.sections->username.WriteText(userName)) {
        ServiceLog("Service SharedMem[%d]: Username section refused\n", slot);
    }
    // The password goes in before the client starts, so that it finds it at once.
    if (!password.empty() && !s.sections->password.WriteText(password)) {
        ServiceLog("Service SharedMem[%d]: Password section refused: no password handed over\n", slot);
    }
    HandPassword(slot);
}

void CServiceSupervisor::HandPassword(int slot) {
    Slot& s = slots_[slot];
    // Data in the shared password section wins over the password kept in memory. If both are
    // empty, nothing is handed over.
    std::string password = s.sections->password.HasData() ? s.sections->password.ReadText() : s.password;
    if (password.empty()) {
        return;
    }
    if (!s.ddnsPassword->WriteText(password)) {
        ServiceLog("Service SharedMem[%d]: DDNSPassword section of %s refused: no password handed over\n",
                   slot, s.userName.c_str());
    }
}

bool CServiceSupervisor::StartClient(int slot) {
    Slot& s = slots_[slot];
    // Does nothing while stopping, for an unused slot, or when the slot already has a client, so a
    // double start is harmless.
    if (stopping_ || !s.used || s.client) {
        return false;
    }
    const std::string path = ClientPath();
    ServiceLog("Run as service sCmdLine:%s %s -silent\n", path.c_str(), s.userName.c_str());
    int error = 0;
    std::optional<os::ProcessHandle> child;
    if (!os::IsTrustedCodeFile(path)) {
        // EPERM means the file exists but was refused; ENOENT means it is missing.
        error = os::PathExists(path) ? EPERM : ENOENT;
        ServiceLog("%s is missing or may be written by others: not started\n", path.c_str());
    } else {
        os::SpawnOptions options;
        options.detach = true;
        options.dropEnv = kDroppedEnv;
        // Exactly three arguments, path, user and "-silent", which is the shape EndLeftoverClients
        // looks for.
        child = os::SpawnProcess({path, s.userName, "-silent"}, options, &error);
    }
    const auto now = clock_.Now();
    // Set on a failed start as well, so a failure also leads to a new status report.
    statusChanged_ = true;
    if (!child) {
        ServiceLog("RunProgram Error:%d\n", error);
        s.nextStart = s.schedule->StartFailed(now);
        ServiceLog("slot %d: next start in %lld ms\n", slot,
                   static_cast<long long>(
                       std::chrono::duration_cast<std::chrono::milliseconds>(s.nextStart - now).count()));
        return false;
    }
    s.schedule->Started(now);
    s.client = std::move(child);
    // The new generation makes the event loop swap in this client's pidfd.
    ++s.generation;
    const int pid = static_cast<int>(s.client->Pid());
    s.sections->processID.WriteInt(pid);
    s.sections->username.WriteText(s.userName);
    ServiceLog("Service SharedMem[%d]:ProcessID:%d Username:%s %d\n", slot, pid, s.userName.c_str(), slot);
    return true;
}

void CServiceSupervisor::OnClientEnded(int slot) {
    Slot& s = slots_[slot];
    if (!s.client) {
        return;
    }
    // A poll from CheckClients on a running client finds it still active and changes nothing.
    const int code = s.client->ExitCodeNow();
    if (code == os::kStillActive) {
        return;
    }
    const int pid = static_cast<int>(s.client->Pid());
    s.client.reset();
    ++s.generation;
    statusChanged_ = true;
    // The section's process ID is cleared only while it still holds this pid.
    if (s.sections->processID.ReadInt() == pid) {
        s.sections->processID.WriteInt(0);
    }
    const auto now = clock_.Now();
    s.nextStart = s.schedule->Ended(now);
    ServiceLog("pelorinDDNS [%d] of slot %d (%s) ended with code %d; restart %lld ms after its last start\n",
               pid, slot, s.userName.c_str(), code,
               static_cast<long long>(
                   std::chrono::duration_cast<std::chrono::milliseconds>(s.schedule->Delay()).count()));
    // The restart happens here only when the schedule allows it now; otherwise CheckClients starts
    // the client once nextStart has passed.
    if (!stopping_ && s.nextStart <= now && StartClient(slot)) {
        HandPassword(slot);
    }
}

void CServiceSupervisor::CheckClients() {
    if (stopping_) {
        return;
    }
    const auto now = clock_.Now();
    for (int slot = 0; slot < kServiceSlots; ++slot) {
        Slot& s = slots_[slot];
        if (!s.used) {
            continue;
        }
        // A slot with a client is only checked for an end here. A start is tried only for slots
        // without one.
        if (s.client) {
            OnClientEnded(slot);  // ends seen here too where the kernel gives no pidfd
            continue;
        }
        if (now >= s.nextStart && StartClient(slot)) {
            HandPassword(slot);
        }
    }
}

void CServiceSupervisor::StopSupervisor() {
    if (!instanceLock_ || stopping_) {
        return;  // never started (or refused), or stopped already
    }
    stopping_ = true;
    ServiceLog("Services is Closing...\n");
    // Every client is asked to end before any waiting, so they all share one grace period.
    for (auto& s : slots_) {
        if (s.client) {
            s.client->RequestEnd();
        }
    }
    // One grace for all of them, then SIGKILL for the rest; every client is reaped.
    const auto deadline = std::chrono::steady_clock::now() + timings_.stopGrace;
    for (;;) {
        std::vector<int> fds;
        for (auto& s : slots_) {
            if (s.client && s.client->ExitCodeNow() == os::kStillActive) {
                fds.push_back(s.client->Fd());
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (fds.empty() || left.count() <= 0) {
            break;
        }
        // Waits in steps of at most 100 ms, then checks again which clients are still running.
        os::WaitForReadable(fds, static_cast<int>(std::min<int64_t>(left.count(), 100)));
    }
    for (int slot = 0; slot < kServiceSlots; ++slot) {
        Slot& s = slots_[slot];
        if (!s.client) {
            continue;
        }
        const int pid = static_cast<int>(s.client->Pid());
        const int code = s.client->Terminate(0);
        ServiceLog("StopProgram pelorinDDNS :[%d] (exit code %d)\n", pid, code);
        s.client.reset();
        // The generation bump and the reset client let the loop see that the fd is gone.
        ++s.generation;
        if (s.sections && s.sections->processID.ReadInt() == pid) {
            s.sections->processID.WriteInt(0);
        }
    }
    statusChanged_ = true;
    // The proxy and the pptp program are swept after the clients.
    _KillApp(kProxyProgram);
    _KillApp(kPptpProgram);
}

void CServiceSupervisor::_KillApp(std::string_view program) {
    ServiceLog("_KillApp %.*s\n", static_cast<int>(program.size()), program.data());
    // Only the program of ours, run by the service's user: a program of the same name elsewhere is
    // someone else's.
    const std::string path = os::ProgramDir() + "/" + std::string(program);
    const uid_t me = os::EffectiveUserId();
    const pid_t self = os::CurrentProcessId();
    for (const auto& entry : os::ListProcesses()) {
        // Only processes running our own binary path, under the service's own user, and never this
        // process itself, are ended.
        if (entry.pid == self || entry.path != path || os::ProcessUserId(entry.pid) != me) {
            continue;
        }
        if (os::TerminateProcess(entry.pid, entry.name, kSweepGraceMs)) {
            ServiceLog("TerminateProcess %d\n", static_cast<int>(entry.pid));
        }
    }
}

void CServiceSupervisor::EndLeftoverClients(const std::vector<std::string>& names) {
    const std::string path = ClientPath();
    const uid_t me = os::EffectiveUserId();
    for (const auto& entry : os::ListProcesses()) {
        if (entry.path != path || os::ProcessUserId(entry.pid) != me) {
            continue;
        }
        const auto args = os::ProcessArguments(entry.pid);
        // Only the exact client shape "path user -silent" counts. With an empty names list,
        // nothing is ended.
        if (!args || args->size() != 3 || (*args)[2] != "-silent") {
            continue;
        }
        bool listed = false;
        for (const auto& name : names) {
            listed = listed || EqualsNoCase((*args)[1], name);
        }
        if (listed && os::TerminateProcess(entry.pid, entry.name, kSweepGraceMs)) {
            ServiceLog("leftover client %d of %s ended\n", static_cast<int>(entry.pid), (*args)[1].c_str());
        }
    }
}

// An empty path does nothing and does not set the base. In the same units, with updateAfter 10 and
// updateRenew 100: a call at 0 sets the base, 5 waits, 15 runs the update, 50 waits because it is
// done, 100 renews the base, and 115 runs it again.
void CServiceSupervisor::RunUpdateSchedule(const std::string& registryPath) {
    if (registryPath.empty()) {
        return;
    }
    const auto now = clock_.Now();
    if (!updateBaseSet_) {
        updateBase_ = now;
        updateBaseSet_ = true;
    }
    const auto elapsed = now - updateBase_;
    if (updateDone_ || elapsed <= timings_.updateAfter) {
        if (elapsed >= timings_.updateRenew) {
            updateBase_ = now;
            updateDone_ = false;
        }
        return;
    }
    // The fallback text is used when no language text is found.
    const std::string appName = LoadLanguageText("LoadStringini", "IDS_APP_NAM", "动态域名客户端", 512);
    const auto result = update::DoAutoUpdate(appName, registryPath);
    if (!result) {
        // The service runs on without it; the next try comes after the base renews.
        ServiceLog("DoAutoUpdate: the update module is missing or not genuine; update skipped\n");
    } else {
        ServiceLog("DoAutoUpdate returned %d\n", *result);
        update::RunAuApplet();
    }
    // Counts attempts, including those where the update module was missing.
    ++updateRuns_;
    updateDone_ = true;
}

int CServiceSupervisor::ClientFd(int slot) const {
    const Slot& s = slots_[slot];
    return s.client ? s.client->Fd() : -1;
}

// For example "slot=0 user=u1 pid=1234; slot=1 user=u2 pid=0", where pid 0 means the slot has no
// running client.
std::string CServiceSupervisor::StatusText() const {
    std::string text;
    for (int slot = 0; slot < kServiceSlots; ++slot) {
        const Slot& s = slots_[slot];
        if (!s.used) {
            continue;
        }
        text += text.empty() ? "" : "; ";
        text += "slot=" + std::to_string(slot) + " user=" + s.userName +
                " pid=" + std::to_string(s.client ? s.client->Pid() : 0);
    }
    return text.empty() ? "no client" : text;
}

// Reads the flag and clears it, so each change is published at most once.
bool CServiceSupervisor::TakeStatusChanged() {
    const bool changed = statusChanged_;
    statusChanged_ = false;
    return changed;
}

}  // namespace ravel::service
