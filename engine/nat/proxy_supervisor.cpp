// The proxy client supervisor: status check, table check, re-parse flag and the one proxy process.
#include "engine/nat/proxy_supervisor.h"

#include "base/stop_wait.h"

#include <cerrno>

#include "engine/account/user.h"
#include "engine/nat/nat_mode.h"
#include "engine/net/current_server.h"
#include "ipc/proxy_handover.h"
#include "ipc/ui_messages.h"
#include "ipc/user_segments.h"
#include "platform/linux/paths.h"
#include "platform/log.h"
#include "platform/text_encoding.h"
#include "platform/utility.h"
#include "protocol/api_codec.h"
#include "protocol/ddns_server_api.h"
#include "protocol/json_envelope.h"

namespace ravel {
namespace {

// Published pointer behind TheYunProxySupervisor; the release store in SetYunProxySupervisor pairs
// with the acquire load there, so a thread that sees the pointer also sees the fully built
// supervisor.
std::atomic<YunProxySupervisor*> g_supervisor{nullptr};
// Holds ownership of the installed supervisor; the atomic above only points at it and is never the
// owner.
std::unique_ptr<YunProxySupervisor> g_ownedSupervisor;  // touched only by start-up and exit

// Default readTable: reads records from index 0 upward and stops at the first failed read, so the
// result is always a prefix of at most kNatMapTableEntries records. With no section set it is
// empty, which HasMapping treats as no mapping.
std::vector<NatMapEntry> ReadSectionTable() {
    std::vector<NatMapEntry> table;
    UserSegments* segments = TheUserSegments();
    if (segments == nullptr) {
        return table;
    }
    for (size_t k = 0; k < kNatMapTableEntries; ++k) {
        NatMapEntry entry{};
        if (!segments->natMapInfo.Read(k, entry)) {
            break;
        }
        table.push_back(entry);
    }
    return table;
}

// Default queryStatus: builds a web API client for the current server on every call, so a server
// switch between calls is picked up. A stop ends the request, which the caller treats as no reply.
bool QueryStatusOnCurrentServer(const std::string& user, std::string& reply, const std::stop_token& stop) {
    CDDNSServerApi api({GetCurrentServerAddress()});
    api.SetStopToken(stop);
    return api.GetUserLoginStatus(user, reply);
}

// Default sendUi: a missing section set or a failed send is only logged; the caller gets no
// result.
void SendToUi(int32_t code) {
    UserSegments* segments = TheUserSegments();
    if (segments == nullptr || !SendUIMessage(segments->uiMessage, code)) {
        RAVEL_LOG(CUser, 2, "CUser::SendUIMessage no section for code[%d]\n", code);
    }
}

// "online" of the status reply's "info" object; empty when absent, null or the reply is invalid (a
// member of the wrong type makes the whole reply invalid).
std::string OnlineOf(const std::string& reply) {
    JsonEnvelope envelope;
    if (ParseJsonEnvelope(reply, "info", envelope) != 0 || !envelope.member.isObject()) {
        return {};
    }
    const Json::Value& info = envelope.member;
    // Both members are type-checked although only "online" is read, so a wrong type in either
    // rejects the whole reply. Example: {"info":{"online":true}} carries a boolean, not a string,
    // so the result is empty and the status becomes offline.
    for (const char* name : {"clientdevid", "online"}) {
        const Json::Value& value = info[name];
        if (!value.isNull() && !value.isString()) {
            return {};
        }
    }
    const Json::Value& online = info["online"];
    return online.isString() ? online.asString() : std::string();
}

}  // namespace

// Any value other than online or offline, kYunUserNoReply included, maps to the failure code.
int32_t UserStatusMessage(int status) {
    switch (status) {
        case kYunUserOnline:
            return WM_RAVEL_USERSTATUS_YES;
        case kYunUserOffline:
            return WM_RAVEL_USERSTATUS_NO;
        default:
            return WM_RAVEL_USERSTATUS_FAILED;
    }
}

// Every hook except reparse is filled with its module default here, so later calls run them
// without an emptiness test; reparse stays optional and is tested where it is called.
YunProxySupervisor::YunProxySupervisor(YunProxyOptions options, YunProxyHooks hooks)
    : options_(std::move(options)), hooks_(std::move(hooks)) {
    if (!hooks_.credentials) {
        hooks_.credentials = [] {
            CUser& user = CUser::Instance();
            return std::make_pair(user.GetUserName(), user.GetPassword());
        };
    }
    if (!hooks_.readTable) {
        hooks_.readTable = ReadSectionTable;
    }
    if (!hooks_.queryStatus) {
        hooks_.queryStatus = QueryStatusOnCurrentServer;
    }
    if (!hooks_.sendUi) {
        hooks_.sendUi = SendToUi;
    }
    if (!hooks_.natMode) {
        hooks_.natMode = GetNatMode;
    }
}

YunProxySupervisor::~YunProxySupervisor() {
    // Goes through EndProxy, so it takes the lock and may block for up to graceMs while a running
    // child is ended.
    EndProxy();
}

YunProxySupervisor::Start YunProxySupervisor::Credentials() const {
    auto [user, password] = hooks_.credentials();
    Start start;
    start.user = std::move(user);
    // The service knows the digest of the password's bytes in its own encoding.
    if (const auto wire = Utf8ToWire(password)) {
        start.digest = Md5Hex(*wire);
        log::AddSecret(start.digest);
    }
    return start;
}

std::string YunProxySupervisor::ProgramPath() const {
    // Example: programDir "/opt/x" gives "/opt/x/" followed by kProxyProgramName; an empty
    // programDir uses the running program's folder.
    const std::string dir = options_.programDir.empty() ? os::ProgramDir() : options_.programDir;
    return dir + "/" + std::string(kProxyProgramName);
}

bool YunProxySupervisor::HasMapping(const char* operation) const {
    // Any mode other than cloud-client returns false before the table is read. The table is read
    // without the lock, so it may change before the caller acts on the answer.
    if (hooks_.natMode() != kNatModeYunClient) {
        return false;
    }
    for (const auto& entry : hooks_.readTable()) {
        const std::string address(entry.Address());
        RAVEL_LOG(CUser, 2, "CUser::%s ip[%s]\n", operation, address.c_str());
        // A single dotted IPv4 entry is enough: the entries before it are logged, and those after
        // it are not looked at.
        if (IsDottedIPv4(address)) {
            return true;
        }
    }
    return false;
}

bool YunProxySupervisor::RunningLocked() {
    if (!proxy_) {
        return false;
    }
    // Polls the child without waiting. An ended child is logged with its exit code and dropped
    // from proxy_, so this check also clears the slot that lets the next start go ahead.
    const int code = proxy_->ExitCodeNow();
    if (code == os::kStillActive) {
        return true;
    }
    RAVEL_LOG(CUser, 2, "CUser::YunProxy proxy[%d] ended code[%d]\n", static_cast<int>(proxy_->Pid()), code);
    proxy_.reset();
    return false;
}

void YunProxySupervisor::EndLocked() {
    if (proxy_) {
        // Ending happens while the caller holds mutex_, so the other members block until the child
        // is gone.
        proxy_->Terminate(options_.graceMs);
        proxy_.reset();
    }
}

bool YunProxySupervisor::StartLocked(const char* operation, const Start& start) {
    const std::string program = ProgramPath();
    // This command line is used only for the log; the digest is never put into it.
    const std::string line = program + " " + start.user;
    RAVEL_LOG(CUser, 2, "CUser::%s YUN 解析创建进程[%s]\n", operation, line.c_str());
    // Starts as EINVAL so the failure log carries a code even when no pipe or spawn was tried
    // because the digest is empty.
    int error = EINVAL;
    std::optional<os::UniqueFd> secret;
    if (!start.digest.empty()) {
        // The digest reaches the child through a pipe: the pipe's descriptor is passed to the
        // child, and its number travels in the environment, not in the arguments.
        secret = os::PipeWithContent(ProxySecret(start.digest), &error);
    }
    if (secret) {
        os::SpawnOptions spawn;
        spawn.passFds = {secret->Get()};
        spawn.extraEnv = {
            ProxyEnvEntry(kProxyEnvSecretFd, std::to_string(kProxySecretFd)),
            ProxyEnvEntry(kProxyEnvAccount, options_.accountName),
            ProxyEnvEntry(kProxyEnvScope, std::to_string(options_.scope)),
            ProxyEnvEntry(kProxyEnvClientPid, std::to_string(os::CurrentProcessId())),
        };
        // A failed spawn leaves proxy_ empty, with error filled in by SpawnProcess.
        proxy_ = os::SpawnProcess({program, start.user}, spawn, &error);
    }
    if (!proxy_) {
        RAVEL_LOG(CUser, 5, "CUser::%s YUN 解析创建进程失败！[%d]\n", operation, error);
        return false;
    }
    return true;
}

int YunProxySupervisor::CheckYunParseUserStatus(const std::stop_token& stop) {
    RAVEL_LOG(CUser, 2, "CUser::CheckYunParseUserStatus \n");
    const Start start = Credentials();
    {
        // A running proxy is ended and the pending re-parse is dropped with it. The lock is
        // released before the network request, so the other members are not blocked during it.
        std::lock_guard guard(mutex_);
        if (proxy_) {
            EndLocked();
            RAVEL_LOG(CUser, 2, "CUser::CheckYunParseUserStatus 结束YUN 解析进程\n");
            reparse_.store(false);
        }
    }
    std::string reply;
    if (!hooks_.queryStatus(start.user, reply, stop)) {
        RAVEL_LOG(CUser, 2, "CUser::CheckYunParseUserStatus      GetUserLoginStatus error:%s\n",
                  reply.c_str());
        // Returns before the mapping check, so the proxy ended above stays down until a later
        // CheckAndRunYunParseProgram pass starts it.
        return kYunUserNoReply;
    }
    RAVEL_LOG(CUser, 2, "CUser::CheckYunParseUserStatus      GetUserLoginStatus strResult:%s\n",
              reply.c_str());
    int result = kYunUserOffline;
    // Only the exact string "true" counts as online: "True", "1", a missing member or an invalid
    // reply all give offline.
    if (OnlineOf(reply) == "true") {
        RAVEL_LOG(CUser, 2, "CUser::CheckYunParseUserStatus status.online = true \n");
        result = kYunUserOnline;
    } else {
        RAVEL_LOG(CUser, 2, "CUser::CheckYunParseUserStatus status.online = false \n");
    }
    // Only a cloud-client account with a mapping gets a proxy.
    if (!HasMapping("CheckYunParseUserStatus")) {
        RAVEL_LOG(CUser, 2, "CUser::CheckYunParseUserStatus no mapping: no proxy\n");
        return result;
    }
    bool failed = false;
    {
        std::lock_guard guard(mutex_);
        if (!RunningLocked()) {  // the worker may have started one meanwhile
            failed = !StartLocked("CheckYunParseUserStatus", start);
        }
    }
    // The UI hook runs after the lock is released, never under it.
    if (failed) {
        hooks_.sendUi(WM_RAVEL_YUN_START_FAILED);
    }
    return result;
}

int YunProxySupervisor::CheckAndRunYunParseProgram(const std::stop_token& stop) {
    RAVEL_LOG(CUser, 2, "CUser::CheckAndRunYunParseProgram \n");
    // The flag is cleared as the re-parse starts: one request, one re-parse.
    bool reparsed = false;
    // The flag is read and cleared in one step, so a SetReparseFlag that arrives during the wait
    // or the re-parse stays set for the next pass.
    if (reparse_.exchange(false)) {
        // A stop during the wait sets the flag again, so the request is kept, and the pass returns
        // without touching the proxy.
        if (!SleepUnlessStopped(stop, options_.reparseWait)) {
            reparse_.store(true);
            return 1;
        }
        if (hooks_.reparse) {
            hooks_.reparse(stop);
        }
        reparsed = true;
    }
    const bool mapped = HasMapping("CheckAndRunYunParseProgram");
    // Credentials are built outside the lock, and only when a proxy may be started.
    const Start start = mapped ? Credentials() : Start{};
    bool failed = false;
    {
        std::lock_guard guard(mutex_);
        if (mapped) {
            // After a re-parse a running proxy is ended, so the check below starts a fresh one.
            // Without a re-parse, a running proxy is left as it is.
            if (reparsed && proxy_) {
                EndLocked();
                RAVEL_LOG(CUser, 2, "CUser::CheckAndRunYunParseProgram 结束YUN 解析进程\n");
            }
            if (!RunningLocked()) {
                failed = !StartLocked("CheckAndRunYunParseProgram", start);
            }
        } else {
            RAVEL_LOG(CUser, 2, "CUser::CheckAndRunYunParseProgram 结束YUN 解析进程[没有发现映射数据]1\n");
            if (proxy_) {
                EndLocked();
                RAVEL_LOG(CUser, 2,
                          "CUser::CheckAndRunYunParseProgram 结束YUN 解析进程[没有发现映射数据]2\n");
            }
        }
    }
    if (failed) {
        hooks_.sendUi(WM_RAVEL_YUN_START_FAILED);
    }
    // Returns 1 on every path, failed starts included.
    return 1;
}

void YunProxySupervisor::OnExit() {
    // The mode is read before the lock. The log line needs both a running proxy and cloud-client
    // mode, but the proxy is ended in every case.
    const bool yun = hooks_.natMode() == kNatModeYunClient;
    std::lock_guard guard(mutex_);
    if (RunningLocked() && yun) {
        RAVEL_LOG(Ravel, 2, "EXIT NAT_YUN_CLIENT\n");
    }
    EndLocked();
}

void YunProxySupervisor::EndProxy() {
    std::lock_guard guard(mutex_);
    EndLocked();
}

YunProxySupervisor* TheYunProxySupervisor() {
    return g_supervisor.load(std::memory_order_acquire);
}

void SetYunProxySupervisor(std::unique_ptr<YunProxySupervisor> supervisor) {
    // The new pointer is published before ownership moves. Passing null makes readers see null
    // first; the old supervisor is then destroyed by the move, which ends its proxy.
    g_supervisor.store(supervisor.get(), std::memory_order_release);
    g_ownedSupervisor = std::move(supervisor);  // the previous one, if any, ends its proxy here
}

pid_t YunProxySupervisor::ProxyPid() {
    std::lock_guard guard(mutex_);
    // An ended child is reaped before answering, so the pid of a process that has already exited
    // is never returned.
    return RunningLocked() ? proxy_->Pid() : 0;
}

}  // namespace ravel
