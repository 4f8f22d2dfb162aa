// The VPN path over a scripted stand-in module: the login's polling, its bound and stop, the address
// checks and the proxy rule; the status check; the group change against the reference service; the adapter
// values.
#include "engine/nat/vpn_channel.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "engine/account/user.h"
#include "engine/net/current_server.h"
#include "platform/linux/hive.h"
#include "platform/utility.h"
#include "platform/vpn_module.h"
#include "protocol/api_codec.h"
#include "tests/engine/login_test_log.h"
#include "tests/support/refsvc_process.h"
#include "tests/support/test_env.h"

namespace ravel {
namespace {

// Set up at static initialisation so every test can search the captured debug log.
[[maybe_unused]] const bool g_capture = test::CaptureDebugLog();

// ---- a scripted module ----------------------------------------------------------------------------------

// What the stand-in module answers and what it was asked. Reset per case.
struct Script {
    // What logIn returns; cases set 0 to have the login refused.
    int32_t loginResult = 1;
    std::vector<int32_t> statuses;  // answered in turn; the last one repeats
    // Index of the next status to answer; getStatus clamps it to the last entry, so every case
    // sets at least one status.
    size_t next = 0;
    std::string address = "10.20.30.40";
    // Atomic because the stop test reads it on the test thread while getStatus increments it on
    // the login thread.
    std::atomic<int> polls{0};
    std::string group, deviceKey, password;
    // The wait value each logOut call was given, in call order; empty means no logout happened.
    std::vector<int32_t> logouts;
    int proxyStarts = 0;
};
// The entries are captureless lambdas, so they reach the current Script through this pointer,
// which Reset repoints and TearDown clears.
Script* g_script = nullptr;

// With withProxy false the startProxy entry stays empty; the proxy rule test uses that to get a
// module lacking StartProxy.
VpnEntries ScriptedEntries(bool withProxy) {
    VpnEntries e;
    e.logIn = [](const char* group, const char* key, const char* password, int32_t* connection,
                 VpnMessageCallback callback) -> int32_t {
        g_script->group = group;
        g_script->deviceKey = key;
        g_script->password = password;
        *connection = 7;
        callback(0, "scripted login");
        return g_script->loginResult;
    };
    e.logOut = [](int32_t* wait) -> int32_t {
        g_script->logouts.push_back(*wait);
        return 0;
    };
    e.getAddress = [](int32_t connection, char* buffer, int32_t size) -> int32_t {
        EXPECT_EQ(connection, 7);
        // snprintf cuts the text to size and terminates it, so an address longer than the buffer
        // arrives truncated.
        std::snprintf(buffer, static_cast<size_t>(size), "%s", g_script->address.c_str());
        return 0;
    };
    e.getStatus = [](int32_t) -> int32_t {
        g_script->polls++;
        const auto& s = g_script->statuses;
        // For statuses {1, 1, 2}, calls one to three answer 1, 1, 2 and any later call answers 2
        // again.
        const int32_t status = s[std::min(g_script->next, s.size() - 1)];
        g_script->next++;
        return status;
    };
    if (withProxy) {
        e.startProxy = [](int32_t, int32_t) -> int32_t {
            g_script->proxyStarts++;
            return 0;
        };
    }
    // The adapter entries report success and an installed adapter, so login never takes an install
    // path here.
    e.installAdapter = []() -> int32_t { return 0; };
    e.isAdapterInstalled = []() -> int32_t { return 1; };
    return e;
}

class VpnChannelTest : public test::IsolatedTest {
  protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        CUtility::EnsureRegistryRoot();
        // The script must exist before anything can call into the entries.
        Reset();
        user_ = std::make_unique<CUser>(state_ + "/tarsel.log");
        // The channel name is what the module receives as its group.
        user_->SetChannelName("pl_ddns2");
    }
    void TearDown() override {
        // The user goes before the script pointer is cleared, and the account user name is reset
        // so the next test starts without one.
        user_.reset();
        g_script = nullptr;
        CUtility::SetAccountUserName("");
        IsolatedTest::TearDown();
    }
    // A fresh script for the stand-in module.
    void Reset() {
        script_ = std::make_unique<Script>();
        g_script = script_.get();
    }
    // Options whose waits only move a manual clock, recording each wait.
    VpnLoginOptions ManualOptions(VPN& vpn) {
        VpnLoginOptions o;
        o.vpn = &vpn;
        o.clock = &clock_;
        o.wait = [this](const std::stop_token&, Clock::Duration d) {
            waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
            clock_.Advance(d);
            return true;
        };
        // Combined with kVpnLoginSecret into the password digest checked at the end of the first
        // test.
        o.deviceKey = "DEVKEY";
        return o;
    }

    std::unique_ptr<Script> script_;
    std::unique_ptr<CUser> user_;
    ManualClock clock_;
    std::vector<std::chrono::milliseconds> waits_;
};

TEST_F(VpnChannelTest, LoginPollsUntilConnectedOrFailedAndStoresOnlyADottedAddress) {
    using std::chrono::milliseconds;
    const struct {
        const char* what;
        std::vector<int32_t> statuses;
        std::string address;
        int result;
        size_t waits;
        bool stored;
        std::vector<int32_t> logouts;
    } cases[] = {
        {"1,1,2 waits twice", {1, 1, 2}, "10.20.30.40", 1, 2, true, {}},
        {"connected at once", {2}, "10.20.30.40", 1, 0, true, {}},
        {"3 fails", {1, 3}, "10.20.30.40", 0, 1, false, {}},
        {"5 fails", {5}, "10.20.30.40", 0, 0, false, {}},
        {"never connecting ends at the bound", {1}, "10.20.30.40", 0, 75, false, {0}},
        {"a module's text that is no address", {2}, "10.20.30", 0, 0, false, {0}},
        {"an empty address", {2}, "", 0, 0, false, {0}},
    };
    VPN vpn(ScriptedEntries(true));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        script_->statuses = c.statuses;
        script_->address = c.address;
        waits_.clear();
        // Cleared so that the stored check reflects only this case.
        user_->SetVpnAddress("");
        int32_t status = -1;
        int32_t connection = 0;
        char address[kVpnAddressBufferSize];
        // Filling the buffer with 'x' shows whether the login wrote it; on failure it must read as
        // an empty string.
        std::memset(address, 'x', sizeof address);
        EXPECT_EQ(VpnLogin(*user_, status, connection, address, sizeof address, ManualOptions(vpn)),
                  c.result);
        EXPECT_EQ(waits_.size(), c.waits);
        for (const auto& w : waits_) {
            EXPECT_EQ(w, milliseconds(800));
        }
        // The last status the login saw is the one at index waits, clamped to the list: {1, 3}
        // with one wait gives index 1, status 3; {1} with 75 waits clamps to index 0, status 1.
        EXPECT_EQ(status, c.statuses[std::min(c.statuses.size(), c.waits + 1) - 1]);
        EXPECT_EQ(connection, 7);
        EXPECT_EQ(user_->GetVpnAddress(), c.stored ? c.address : "");
        EXPECT_STREQ(address, c.stored ? c.address.c_str() : "");
        EXPECT_EQ(script_->logouts, c.logouts);
    }
    // What the module was given: the channel as group, the device key, the digest of secret and key.
    EXPECT_EQ(script_->group, "pl_ddns2");
    EXPECT_EQ(script_->deviceKey, "DEVKEY");
    EXPECT_EQ(script_->password, Md5Hex(std::string(kVpnLoginSecret) + "DEVKEY"));
    // The digest is the module password, so it must never reach the debug log.
    EXPECT_EQ(test::DebugLogText().find(script_->password), std::string::npos)
        << "the digest is a log secret";
}

TEST_F(VpnChannelTest, LoginRefusedUnavailableOrProxyRuleDecide) {
    int32_t status = 0;
    int32_t connection = 0;
    char address[kVpnAddressBufferSize] = {};

    VPN withProxy(ScriptedEntries(true));
    script_->statuses = {2};
    // A login result of 0 ends the call before any status poll, even though a status of 2 is
    // scripted.
    script_->loginResult = 0;
    EXPECT_EQ(VpnLogin(*user_, status, connection, address, sizeof address, ManualOptions(withProxy)), 0);
    EXPECT_EQ(script_->polls, 0) << "a refused login is not polled";

    // An empty VpnEntries gives a module with no entry points, and the login fails with 0.
    VPN missing{VpnEntries{}};
    EXPECT_EQ(VpnLogin(*user_, status, connection, address, sizeof address, ManualOptions(missing)), 0);

    // "UsePPTP" "2" in the VPN client's key: the result is whether the module has StartProxy.
    ASSERT_TRUE(os::HiveWrite("SOFTWARE\\pelorin\\quillet\\Server\\VpnClient", "UsePPTP", "2"));
    Reset();
    script_->statuses = {2};
    EXPECT_EQ(VpnLogin(*user_, status, connection, address, sizeof address, ManualOptions(withProxy)), 1);
    EXPECT_EQ(script_->proxyStarts, 1);
    VPN noProxy(ScriptedEntries(false));
    // Cleared so the next check proves this failing login stored the address again.
    user_->SetVpnAddress("");
    EXPECT_EQ(VpnLogin(*user_, status, connection, address, sizeof address, ManualOptions(noProxy)), 0);
    EXPECT_EQ(user_->GetVpnAddress(), "10.20.30.40") << "stored before the proxy rule";
    // With UsePPTP "1" the missing StartProxy no longer matters and the same module logs in.
    ASSERT_TRUE(os::HiveWrite("SOFTWARE\\pelorin\\quillet\\Server\\VpnClient", "UsePPTP", "1"));
    EXPECT_EQ(VpnLogin(*user_, status, connection, address, sizeof address, ManualOptions(noProxy)), 1);
}

TEST_F(VpnChannelTest, AStopRequestEndsAPollThatNeverConnects) {
    // No clock or wait is set here, so the login waits in real time and only the stop token can
    // end it early.
    VPN vpn(ScriptedEntries(true));
    script_->statuses = {1};
    int result = -1;
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration took{};
    {
        std::jthread login([&](const std::stop_token& stop) {
            VpnLoginOptions o;
            o.vpn = &vpn;
            o.stop = stop;
            o.deviceKey = "DEVKEY";
            int32_t status = 0;
            int32_t connection = 0;
            char address[kVpnAddressBufferSize];
            result = VpnLogin(*user_, status, connection, address, sizeof address, o);
            took = std::chrono::steady_clock::now() - start;
        });
        // Waiting for two polls makes sure the login is inside its polling loop, not still before
        // it, when the stop comes.
        while (script_->polls.load() < 2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }  // stop requested and joined here
    EXPECT_EQ(result, 0);
    EXPECT_LT(took, std::chrono::seconds(5)) << "ended by the stop, not by the 60 s bound";
    // The stopped login logs out once, with a wait of 0.
    EXPECT_EQ(script_->logouts, std::vector<int32_t>{0});
}

TEST_F(VpnChannelTest, StatusCheckLogsOutOnlyWhenLost) {
    VPN vpn(ScriptedEntries(true));
    const struct {
        int32_t status;
        int result;
    } cases[] = {{2, 1}, {1, 1}, {3, 1}, {6, 0}};
    for (const auto& c : cases) {
        Reset();
        script_->statuses = {c.status};
        int32_t status = -1;
        int32_t connection = 7;
        EXPECT_EQ(CheckNatNomalAndNatMobileStatus(status, connection, &vpn), c.result) << c.status;
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(connection, c.result == 0 ? 0 : 7);
        EXPECT_EQ(script_->logouts, c.result == 0 ? std::vector<int32_t>{3000} : std::vector<int32_t>{});
    }
    // With no module the check returns 1, so a caller keeps waiting instead of treating the link
    // as lost.
    VPN missing{VpnEntries{}};
    int32_t status = 0;
    int32_t connection = 7;
    EXPECT_EQ(CheckNatNomalAndNatMobileStatus(status, connection, &missing), 1)
        << "unavailable: keep waiting";
}

// pllan01 keeps its own value set; a missing or any other DeviceID gets ravel01 with its NIC and
// mutex names. VirtualNICName must agree with the value written.
TEST_F(VpnChannelTest, PrepareVirtualNICWritesOneOfTwoValueSets) {
    const std::string key = CUtility::GetRegistryRoot() + "\\VpnClient";
    const struct {
        const char* deviceId;  // null: missing
        const char* device;
        const char* nic;
        const char* mutex;
    } cases[] = {
        {"pllan01", "pllan01", "Pelorin", "TapWriteQueue"},
        {nullptr, "ravel01", "Ravel", "ravelTapWriteQueue"},
        {"plaid01", "ravel01", "Ravel", "ravelTapWriteQueue"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.deviceId != nullptr ? c.deviceId : "(missing)");
        // Deleted first so the missing case really has no DeviceID left from the case before.
        os::HiveDelete(key, "DeviceID");
        if (c.deviceId != nullptr) {
            ASSERT_TRUE(os::HiveWrite(key, "DeviceID", c.deviceId));
        }
        PrepareVirtualNIC();
        EXPECT_EQ(os::HiveRead(key, "DeviceID").value_or(""), c.device);
        EXPECT_EQ(os::HiveRead(key, "VirtualNICID").value_or(""), c.nic);
        EXPECT_EQ(os::HiveRead(key, "MutexName").value_or(""), c.mutex);
        EXPECT_EQ(VirtualNICName(), c.nic);
    }
}

// ---- the group change against the reference service ---------------------------------------------------

class VpnGroupTest : public VpnChannelTest {
  protected:
    // One reference service process per suite at loopback address 41; each test resets its state
    // through /reset instead of restarting it.
    static void SetUpTestSuite() {
        api_ = test::LoopbackAddress(41);
        svc_ = std::make_unique<test::RefSvcProcess>(test::RefSvcProcess::Options{{api_}, {}, {}, {}});
    }
    static void TearDownTestSuite() { svc_.reset(); }
    void SetUp() override {
        VpnChannelTest::SetUp();
        ASSERT_TRUE(svc_->ok()) << svc_->error();
        ASSERT_EQ(svc_->Control("POST", "/reset").status, 200);
        // Points the client's requests at the reference service; TearDown sets it back to empty.
        SetCurrentServerAddress(api_);
    }
    void TearDown() override {
        SetCurrentServerAddress("");
        VpnChannelTest::TearDown();
    }
    // Reads the service's whole state as JSON and returns accounts[user].nat_channel; jsoncpp's
    // asInt gives 0 for a missing member.
    static int ChannelAtService(const std::string& user) {
        Json::Value state;
        std::istringstream in(svc_->Control("GET", "/state").body);
        Json::CharReaderBuilder builder;
        std::string errors;
        EXPECT_TRUE(Json::parseFromStream(builder, in, &state, &errors)) << errors;
        return state["accounts"][user]["nat_channel"].asInt();
    }
    // With mode "reply" and count 1, only the next setNatDdnsChannel.php request gets this text
    // instead of the service's own answer, and the account at the service stays as it was.
    static void ReplyFault(const std::string& reply) {
        Json::Value fault;
        fault["path"] = "setNatDdnsChannel.php";
        fault["mode"] = "reply";
        fault["reply"] = reply;
        fault["count"] = 1;
        Json::StreamWriterBuilder w;
        ASSERT_EQ(svc_->Control("POST", "/faults", Json::writeString(w, fault)).status, 200);
    }

    static inline std::string api_;
    static inline std::unique_ptr<test::RefSvcProcess> svc_;
};

TEST_F(VpnGroupTest, ChannelTable) {
    const struct {
        const char* name;
        int channel;
    } cases[] = {{"pl_ddns1", 2}, {"pl_ddns2", 1}, {"pl_ddns3", 4}, {"pl_ddns4", 3},
                 {"pl_ddns5", 0}, {"", 0},         {"pl_ddns", 0},  {"pl_ddns12", 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(NextVpnChannel(c.name), c.channel) << c.name;
    }
}

TEST_F(VpnGroupTest, ChangeMovesTheAccountAndRefusalKeepsTheChannel) {
    user_->SetLoggedInUser("nat4", "nat4pass");
    const struct {
        const char* what;
        const char* channelBefore;
        const char* password;
        const char* fault;  // a fixed reply of the service; null: none
        bool ok;
        const char* channelAfter;
        int atService;
    } cases[] = {
        {"pl_ddns2 asks for 1", "pl_ddns2", "nat4pass", nullptr, true, "pl_ddns1", 1},
        {"pl_ddns1 asks for 2", "pl_ddns1", "nat4pass", nullptr, true, "pl_ddns2", 2},
        {"pl_ddns3 asks for 4", "pl_ddns3", "nat4pass", nullptr, true, "pl_ddns4", 4},
        {"a wrong password is refused", "pl_ddns4", "wrong", nullptr, false, "pl_ddns4", 4},
        {"an unknown channel is refused", "nat_x", "nat4pass", nullptr, false, "nat_x", 4},
        {"digits after Result:00 count as success", "pl_ddns4", "nat4pass", "Result:0012", true, "pl_ddns3",
         4},
        {"a reply without Result:00", "pl_ddns4", "nat4pass", "Result:01", false, "pl_ddns4", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        user_->SetLoggedInUser("nat4", c.password);
        user_->SetChannelName(c.channelBefore);
        if (c.fault != nullptr) {
            ReplyFault(c.fault);
        }
        const size_t mark = test::DebugLogMark();
        EXPECT_EQ(ChangeVPNGroup(*user_), c.ok);
        EXPECT_EQ(user_->GetChannelName(), c.channelAfter);
        EXPECT_EQ(ChannelAtService("nat4"), c.atService);
        const std::string log = test::DebugLogSince(mark);
        // The request is logged with its passphrase masked, and the digest of user name and
        // password never appears in the log.
        EXPECT_NE(log.find("PassPhrase=***&pType="), std::string::npos) << log;
        EXPECT_EQ(log.find(Md5Hex(std::string("nat4") + c.password)), std::string::npos) << log;
    }
}

TEST_F(VpnGroupTest, NoServerAnsweringIsAFailure) {
    // Nothing answering counts as a failure and leaves the channel name unchanged.
    SetCurrentServerAddress(test::LoopbackAddress(42));  // nothing listens there
    user_->SetLoggedInUser("nat4", "nat4pass");
    user_->SetChannelName("pl_ddns2");
    EXPECT_FALSE(ChangeVPNGroup(*user_));
    EXPECT_EQ(user_->GetChannelName(), "pl_ddns2");
}

}  // namespace
}  // namespace ravel
