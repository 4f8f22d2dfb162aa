// Tests of the proxy supervisor: the proxy's start with its secret on a pipe, restarts, the re-parse flag,
// failed starts, the cloud user status against the reference service, and two threads calling at once.
#include "engine/nat/proxy_supervisor.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "engine/nat/nat_mode.h"
#include "engine/net/current_server.h"
#include "ipc/proxy_handover.h"
#include "ipc/ui_messages.h"
#include "ipc/user_segments.h"
#include "modules/proxy/proxy_follower.h"
#include "platform/linux/files.h"
#include "platform/utility.h"
#include "protocol/api_codec.h"
#include "tests/support/refsvc_process.h"
#include "tests/support/test_env.h"

namespace ravel {
namespace {

// Waits (at most 20 s) until cond holds.
bool WaitFor(const std::function<bool()>& cond) {
    // Polls about 20 s in 10 ms steps, with a final check after the loop.
    for (int i = 0; i < 2000; ++i) {
        if (cond()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

bool Alive(pid_t pid) {
    // Pid 0, which `ProxyPid` returns when there is no proxy, reads as not alive.
    // `ARunningProxyIsLeftAloneAKilledOneRestarted` relies on a killed but unreaped child also
    // reading as not alive.
    return pid > 0 && os::ProcessStartTime(pid).has_value();
}

NatMapEntry Entry(int32_t channel, const char* address, const char* name) {
    NatMapEntry e{};
    e.channel = channel;
    e.firstValue = 9000;
    e.secondValue = 80;
    std::memcpy(e.address, address, std::min(std::strlen(address), sizeof e.address - 1));
    std::memcpy(e.name, name, std::min(std::strlen(name), sizeof e.name - 1));
    return e;
}

// The live processes of the proxy program that this process started (found by the client's id in their
// environment).
int OurProxies() {
    // Counts running proxy programs whose environment, a NUL-separated list, holds the client-id
    // entry with this process's pid. The `'\0'` after the mark stops pid 12 from matching an entry
    // for 123.
    int n = 0;
    const std::string mark = ProxyEnvEntry(kProxyEnvClientPid, std::to_string(getpid()));
    for (const auto& p : os::ListProcesses()) {
        if (p.name != kProxyProgramName || !Alive(p.pid)) {
            continue;
        }
        const std::string env = os::ReadWholeFile("/proc/" + std::to_string(p.pid) + "/environ").value_or("");
        n += env.find(mark + '\0') != std::string::npos ? 1 : 0;
    }
    return n;
}

class ProxySupervisorTest : public test::IsolatedTest {
  protected:
    // One reference service serves the whole suite on loopback address 31. Nothing listens on
    // address 32, which gives the no-reply status case.
    static void SetUpTestSuite() {
        api_ = test::LoopbackAddress(31);
        closed_ = test::LoopbackAddress(32);  // nothing listens here
        svc_ = std::make_unique<test::RefSvcProcess>(test::RefSvcProcess::Options{{api_}, {}, {}, {}});
    }
    static void TearDownTestSuite() { svc_.reset(); }

    // The proxies inherit the interval entry set here. `SetUp` opens the "nat6" user segments,
    // selects the client NAT mode and points both server settings at the service. It then writes a
    // one-row table, so by default a proxy is wanted.
    void SetUp() override {
        IsolatedTest::SetUp();
        setenv(std::string(kProxyEnvInterval).c_str(), "50", 1);
        CUtility::EnsureRegistryRoot();
        SetUserSegments(OpenUserSegments("nat6", false));
        segments_ = TheUserSegments();
        SetNatMode(kNatModeYunClient);
        m_CurSvrIpAndAdaptor.SetServerIp(api_);
        SetCurrentServerAddress(api_);
        SetTable({Entry(4, "198.51.100.40", "www.nat6.example.org")});
    }
    void TearDown() override {
        // The supervisor goes first, so the count below checks that destroying it ended every
        // proxy it started.
        supervisor_.reset();
        EXPECT_EQ(OurProxies(), 0) << "a proxy outlived its supervisor";
        SetUserSegments(nullptr);
        SetNatMode(kNatModeNone);
        m_CurSvrIpAndAdaptor.SetServerIp("");
        SetCurrentServerAddress("");
        unsetenv(std::string(kProxyEnvInterval).c_str());
        IsolatedTest::TearDown();
    }

    // Assigning `supervisor_` destroys any earlier supervisor. The credentials hook reads `user_`
    // and `password_` when called, not when built. The reparse hook counts calls and runs
    // `onReparse_`, which lets a case change the table during the re-parse.
    YunProxySupervisor& Make(std::chrono::milliseconds reparseWait = std::chrono::milliseconds(20),
                             std::string programDir = test::StageDir()) {
        YunProxyOptions options;
        options.accountName = "nat6";
        options.scope = kShareSession;
        options.reparseWait = reparseWait;
        options.programDir = std::move(programDir);
        YunProxyHooks hooks;
        hooks.credentials = [this] { return std::make_pair(user_, password_); };
        hooks.reparse = [this](const std::stop_token& /*stop*/) {
            ++reparses_;
            if (onReparse_) {
                onReparse_();
            }
        };
        supervisor_ = std::make_unique<YunProxySupervisor>(std::move(options), std::move(hooks));
        return *supervisor_;
    }

    void SetTable(const std::vector<NatMapEntry>& entries) {
        // Writes all table rows, zeroing those past `entries`, so rows from an earlier call do not
        // linger.
        for (size_t k = 0; k < kNatMapTableEntries; ++k) {
            segments_->natMapInfo.Write(k, k < entries.size() ? entries[k] : NatMapEntry{});
        }
    }

    std::optional<proxy::State> ProxyState() const {
        const auto text = os::ReadWholeFile(state_ + "/proxy-nat6.state");
        return text ? proxy::ParseState(*text) : std::nullopt;
    }

    static inline std::string api_;
    static inline std::string closed_;
    static inline std::unique_ptr<test::RefSvcProcess> svc_;

    UserSegments* segments_ = nullptr;
    std::unique_ptr<YunProxySupervisor> supervisor_;
    std::string user_ = "nat6";
    std::string password_ = "nat6pass";
    std::atomic<int> reparses_{0};
    std::function<void()> onReparse_;
};

TEST_F(ProxySupervisorTest, TheSecretGoesOnlyThroughThePipe) {
    auto& sup = Make();
    // A call that starts the proxy returns 1.
    EXPECT_EQ(sup.CheckAndRunYunParseProgram(), 1);
    const pid_t pid = sup.ProxyPid();
    ASSERT_GT(pid, 0);
    // The proxy takes its state only once its secret, its client and its section were found good.
    ASSERT_TRUE(WaitFor([&] { return ProxyState() && ProxyState()->following; }))
        << os::ReadWholeFile(state_ + "/proxy-nat6.state").value_or("(no state)");
    EXPECT_EQ(ProxyState()->pid, pid);

    const std::string proc = "/proc/" + std::to_string(pid);
    const std::string cmdline = os::ReadWholeFile(proc + "/cmdline").value_or("");
    const std::string environ = os::ReadWholeFile(proc + "/environ").value_or("");
    // The command line is exactly the program path and the user name, each ended by NUL. No secret
    // material may appear in it or in the environment: not the password, not its MD5 hex, not the
    // byte `\x01`.
    EXPECT_EQ(cmdline, test::StageDir() + "/" + std::string(kProxyProgramName) + '\0' + "nat6" + '\0');
    const std::string digest = Md5Hex("nat6pass");
    for (const std::string* text : {&cmdline, &environ}) {
        EXPECT_EQ(text->find(digest), std::string::npos);
        EXPECT_EQ(text->find("nat6pass"), std::string::npos);
        EXPECT_EQ(text->find('\x01'), std::string::npos);
    }
    // The environment must hold the account, the scope as "1", this process as client and secret
    // fd 3, each as a whole NUL-ended entry.
    for (const auto& entry : {ProxyEnvEntry(kProxyEnvAccount, "nat6"), ProxyEnvEntry(kProxyEnvScope, "1"),
                              ProxyEnvEntry(kProxyEnvClientPid, std::to_string(getpid())),
                              ProxyEnvEntry(kProxyEnvSecretFd, "3")}) {
        EXPECT_NE(environ.find(entry + '\0'), std::string::npos) << entry;
    }
}

TEST_F(ProxySupervisorTest, ARunningProxyIsLeftAloneAKilledOneRestarted) {
    auto& sup = Make();
    sup.CheckAndRunYunParseProgram();
    const pid_t first = sup.ProxyPid();
    ASSERT_GT(first, 0);
    // A second call with the proxy alive keeps the same pid.
    sup.CheckAndRunYunParseProgram();
    EXPECT_EQ(sup.ProxyPid(), first);

    kill(first, SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return !Alive(first); }));  // ended, not yet reaped
    // After a kill the next call starts a new proxy and reaps the old one.
    sup.CheckAndRunYunParseProgram();
    const pid_t second = sup.ProxyPid();
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_FALSE(Alive(first)) << "the killed proxy was reaped";
    // (A program just started shows its environment a moment after its start returned.)
    EXPECT_TRUE(WaitFor([] { return OurProxies() == 1; }));
}

TEST_F(ProxySupervisorTest, TheReparseFlagCausesOneReparse) {
    struct Case {
        const char* what;
        bool emptyTable;  // the re-parse empties the table
        bool proxyAfter;
    };
    // In the first case the re-parse empties the table, so no proxy should follow it; in the
    // second the table stays and a new proxy starts.
    const Case cases[] = {{"table emptied", true, false}, {"table kept", false, true}};
    for (const auto& c : cases) {
        SetTable({Entry(4, "198.51.100.40", "www.nat6.example.org")});
        auto& sup = Make();
        reparses_ = 0;
        onReparse_ = [this, &c] {
            if (c.emptyTable) {
                SetTable({});
            }
        };
        sup.CheckAndRunYunParseProgram();
        const pid_t before = sup.ProxyPid();
        ASSERT_GT(before, 0) << c.what;

        // With the flag set, one call runs the re-parse once, clears the flag and ends the proxy
        // from before it.
        sup.SetReparseFlag();
        EXPECT_EQ(sup.CheckAndRunYunParseProgram(), 1);
        EXPECT_EQ(reparses_, 1) << c.what;
        EXPECT_FALSE(sup.ReparseFlag()) << c.what;
        EXPECT_FALSE(Alive(before)) << c.what << ": the proxy from before the re-parse was ended";
        if (c.proxyAfter) {
            EXPECT_GT(sup.ProxyPid(), 0) << c.what;
            EXPECT_NE(sup.ProxyPid(), before) << c.what;
        } else {
            EXPECT_EQ(sup.ProxyPid(), 0) << c.what;
        }
        // The next pass does not parse again.
        sup.CheckAndRunYunParseProgram();
        EXPECT_EQ(reparses_, 1) << c.what;
        onReparse_ = nullptr;
        // Destroying the supervisor ends this case's proxy before the next case starts.
        supervisor_.reset();
    }
}

TEST_F(ProxySupervisorTest, TheWaitBeforeAReparseEndsOnStop) {
    // The re-parse wait is 10 minutes, far longer than `WaitFor`'s 20 s, so `done` turning true
    // shows the stop request ended the wait.
    auto& sup = Make(std::chrono::minutes(10));
    sup.SetReparseFlag();
    std::atomic<bool> done{false};
    std::stop_source stop;
    std::jthread caller([&] {
        sup.CheckAndRunYunParseProgram(stop.get_token());
        done = true;
    });
    stop.request_stop();
    EXPECT_TRUE(WaitFor([&] { return done.load(); })) << "the wait did not end on the stop request";
    caller.join();
    EXPECT_EQ(reparses_, 0);
    // The stop left the re-parse unrun, so the flag stays set and no proxy was started.
    EXPECT_TRUE(sup.ReparseFlag()) << "a re-parse that did not run is still asked for";
    EXPECT_EQ(sup.ProxyPid(), 0);
}

TEST_F(ProxySupervisorTest, NoProxyWithoutAMappingOrForAnotherMode) {
    struct Case {
        const char* what;
        int mode;
        std::vector<NatMapEntry> table;
    };
    // Each case first starts a proxy with the client mode and a good row, then switches. An empty
    // table, a row with too short an address or a mode other than the client mode must end it. The
    // status check then reports online without starting one.
    const Case cases[] = {
        {"empty table", kNatModeYunClient, {}},
        {"six-character address", kNatModeYunClient, {Entry(4, "1.2.34", "x")}},
        {"no NAT mode", kNatModeNone, {Entry(4, "198.51.100.40", "x")}},
        {"NAT without client", kNatModeNoClient, {Entry(4, "198.51.100.40", "x")}},
    };
    auto& sup = Make();
    for (const auto& c : cases) {
        SetNatMode(kNatModeYunClient);
        SetTable({Entry(4, "198.51.100.40", "www.nat6.example.org")});
        sup.CheckAndRunYunParseProgram();
        const pid_t running = sup.ProxyPid();
        ASSERT_GT(running, 0) << c.what;
        SetNatMode(c.mode);
        SetTable(c.table);
        sup.CheckAndRunYunParseProgram();
        EXPECT_EQ(sup.ProxyPid(), 0) << c.what << ": ended";
        EXPECT_FALSE(Alive(running)) << c.what;
        EXPECT_EQ(sup.CheckYunParseUserStatus(), kYunUserOnline) << c.what;
        EXPECT_EQ(sup.ProxyPid(), 0) << c.what << ": the status check starts none";
    }
    // A short address further down does not hide a good one after it; "1.2.3.4" counts.
    SetNatMode(kNatModeYunClient);
    // The short address in row 0 is skipped and the good address in row 1 still starts a proxy.
    SetTable({Entry(4, "1.2.34", "x"), Entry(4, "1.2.3.4", "y")});
    sup.CheckAndRunYunParseProgram();
    EXPECT_GT(sup.ProxyPid(), 0);
}

TEST_F(ProxySupervisorTest, AMissingProgramIsReportedToTheUi) {
    // The program folder is a fresh empty folder, so the start fails.
    auto& sup = Make(std::chrono::milliseconds(20), test::MakeTempDir("noprogram"));
    // The UI message is zeroed before each call, which shows that call itself wrote
    // `WM_RAVEL_YUN_START_FAILED`. The start call still returns 1 with no proxy, and the status
    // check reports the same failure.
    segments_->uiMessage.WriteInt(0);
    EXPECT_EQ(sup.CheckAndRunYunParseProgram(), 1);
    EXPECT_EQ(segments_->uiMessage.ReadInt(), WM_RAVEL_YUN_START_FAILED);
    EXPECT_EQ(sup.ProxyPid(), 0);

    segments_->uiMessage.WriteInt(0);
    EXPECT_EQ(sup.CheckYunParseUserStatus(), kYunUserOnline);
    EXPECT_EQ(segments_->uiMessage.ReadInt(), WM_RAVEL_YUN_START_FAILED);
}

TEST_F(ProxySupervisorTest, UserStatusFromTheService) {
    ASSERT_TRUE(svc_->ok()) << svc_->error();
    struct Case {
        const char* user;
        const char* password;
        std::string server;
        int status;
        int32_t uiCode;
        bool proxy;
    };
    // An online user gives `kYunUserOnline` and the YES message, an offline user gives offline and
    // NO, and a server with nothing listening gives no reply and FAILED. The proxy is started
    // again afterwards only when the service replied.
    const Case cases[] = {
        {"nat6", "nat6pass", api_, kYunUserOnline, WM_RAVEL_USERSTATUS_YES, true},
        {"nat6off", "nat6offpass", api_, kYunUserOffline, WM_RAVEL_USERSTATUS_NO, true},
        {"nat6", "nat6pass", closed_, kYunUserNoReply, WM_RAVEL_USERSTATUS_FAILED, false},
    };
    for (const auto& c : cases) {
        user_ = c.user;
        password_ = c.password;
        auto& sup = Make();
        sup.CheckAndRunYunParseProgram();
        const pid_t before = sup.ProxyPid();
        ASSERT_GT(before, 0);
        m_CurSvrIpAndAdaptor.SetServerIp(c.server);
        SetCurrentServerAddress(c.server);
        const int status = sup.CheckYunParseUserStatus();
        EXPECT_EQ(status, c.status) << c.user << " on " << c.server;
        EXPECT_EQ(UserStatusMessage(status), c.uiCode);
        // Every status check ends the running proxy first, so the pid afterwards always differs
        // from the old one.
        EXPECT_FALSE(Alive(before)) << "the status check ends the proxy first";
        EXPECT_EQ(sup.ProxyPid() > 0, c.proxy) << c.user << " on " << c.server;
        EXPECT_NE(sup.ProxyPid(), before);
        // The server settings are restored for the next case.
        m_CurSvrIpAndAdaptor.SetServerIp(api_);
        SetCurrentServerAddress(api_);
        supervisor_.reset();
    }
}

TEST_F(ProxySupervisorTest, StatusRepliesOfTheWrongShapeCountAsOffline) {
    struct Case {
        const char* reply;
        bool ok;
        int status;
    };
    // `queryStatus` stands in for the service. Only the first reply counts online: retcode as the
    // string "0", and `info` holding `clientdevid` and `online` as strings, the latter exactly
    // "true". Upper-case "TRUE", a boolean, a numeric `clientdevid` or retcode, a null `info` and
    // non-JSON all read offline. A hook returning false gives no reply.
    const Case cases[] = {
        {R"({"retcode":"0","retmsg":"ok","info":{"clientdevid":"d","online":"true"}})", true, kYunUserOnline},
        {R"({"retcode":"0","retmsg":"ok","info":{"online":"TRUE"}})", true, kYunUserOffline},
        {R"({"retcode":"0","retmsg":"ok","info":{"online":true}})", true, kYunUserOffline},
        {R"({"retcode":"0","retmsg":"ok","info":{"clientdevid":5,"online":"true"}})", true, kYunUserOffline},
        {R"({"retcode":0,"retmsg":"ok","info":{"online":"true"}})", true, kYunUserOffline},
        {R"({"retcode":"0","retmsg":"ok","info":null})", true, kYunUserOffline},
        {"not json", true, kYunUserOffline},
        {"", false, kYunUserNoReply},
    };
    for (const auto& c : cases) {
        YunProxyOptions options;
        options.accountName = "nat6";
        options.programDir = test::StageDir();
        YunProxyHooks hooks;
        hooks.credentials = [] { return std::make_pair(std::string("nat6"), std::string("nat6pass")); };
        hooks.queryStatus = [&c](const std::string& user, std::string& reply,
                                 const std::stop_token& /*stop*/) {
            EXPECT_EQ(user, "nat6");
            reply = c.reply;
            return c.ok;
        };
        // A local supervisor, not `supervisor_`, so no proxy is started and `TearDown` is not
        // involved.
        YunProxySupervisor sup(std::move(options), std::move(hooks));
        EXPECT_EQ(sup.CheckYunParseUserStatus(), c.status) << c.reply;
    }
}

TEST_F(ProxySupervisorTest, TwoThreadsNeverLeaveTwoProxies) {
    ASSERT_TRUE(svc_->ok()) << svc_->error();
    auto& sup = Make();
    // One thread starts the proxy 20 times while the other checks the status and sets the re-parse
    // flag four times; at no point may two proxies be left running.
    std::jthread worker([&sup] {
        for (int i = 0; i < 20; ++i) {
            sup.CheckAndRunYunParseProgram();
        }
    });
    std::jthread window([&sup] {
        for (int i = 0; i < 4; ++i) {
            sup.CheckYunParseUserStatus();
            sup.SetReparseFlag();
        }
    });
    worker.join();
    window.join();
    EXPECT_LE(OurProxies(), 1);
    // One more pass after both threads end must leave exactly one proxy, found once its
    // environment is readable.
    sup.CheckAndRunYunParseProgram();
    EXPECT_GT(sup.ProxyPid(), 0);
    EXPECT_TRUE(WaitFor([] { return OurProxies() == 1; }));
}

TEST_F(ProxySupervisorTest, TheClientsExitEndsTheProxy) {
    auto& sup = Make();
    sup.CheckAndRunYunParseProgram();
    const pid_t running = sup.ProxyPid();
    ASSERT_GT(running, 0);
    ASSERT_TRUE(WaitFor([&] { return ProxyState() && ProxyState()->following; }));
    // `OnExit` ends the proxy with `SIGTERM`, so the proxy still writes "terminated" rather than
    // being killed.
    sup.OnExit();
    EXPECT_EQ(sup.ProxyPid(), 0);
    EXPECT_FALSE(Alive(running));
    ASSERT_TRUE(ProxyState().has_value());
    EXPECT_EQ(ProxyState()->ended, "terminated") << "ended by SIGTERM, not killed";

    // Any other way out: the supervisor going ends it too.
    sup.CheckAndRunYunParseProgram();
    const pid_t again = sup.ProxyPid();
    ASSERT_GT(again, 0);
    // Destroying the supervisor also ends a running proxy.
    supervisor_.reset();
    EXPECT_FALSE(Alive(again));
}

TEST_F(ProxySupervisorTest, TheInstalledSupervisorEndsItsProxyWhenRemoved) {
    Make();
    YunProxySupervisor* installed = supervisor_.get();
    // The global takes ownership of the supervisor. Replacing it with `nullptr` destroys it, which
    // must end its proxy.
    SetYunProxySupervisor(std::move(supervisor_));
    ASSERT_EQ(TheYunProxySupervisor(), installed);
    TheYunProxySupervisor()->CheckAndRunYunParseProgram();
    const pid_t running = TheYunProxySupervisor()->ProxyPid();
    ASSERT_GT(running, 0);
    SetYunProxySupervisor(nullptr);
    EXPECT_EQ(TheYunProxySupervisor(), nullptr);
    EXPECT_FALSE(Alive(running));
}

}  // namespace
}  // namespace ravel
