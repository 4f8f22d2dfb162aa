// The worker and the monitor on scripted operations and a clock moved by hand: intervals, detection and
// refresh calls, the no-address back-off and its wake, the VPN conflict, worker replacement and stopping,
// and the update schedule.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "engine/account/operation_log.h"
#include "engine/account/user.h"
#include "engine/monitor/monitor.h"
#include "engine/nat/nat_mode.h"
#include "engine/ui_post.h"
#include "ipc/ui_messages.h"
#include "ipc/user_segments.h"
#include "platform/language.h"
#include "platform/utility.h"
#include "tests/support/test_env.h"

namespace ravel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr milliseconds kRealWait{10000};  // real-time bound of every wait for the threads under test

// Polls done (real time) until it holds, at most kRealWait.
bool WaitUntilTrue(const std::function<bool()>& done) {
    for (auto until = std::chrono::steady_clock::now() + kRealWait; !done();) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Scripted operations: what they answer is set by the test, and every call is recorded as an event.
class FakeOps {
  public:
    FakeOps() = default;

    // ---- script (change under Set) ----
    struct Script {
        bool detectOk = true;
        std::string outside = "198.51.100.7";
        int lanconn = 1;
        int natMode = kNatModeNone;
        bool changeCheckMethod = false;
        bool autoDial = false;
        std::string natServer = "203.0.113.1";
        std::string yunServer = "203.0.113.2";
        bool haveAdapter = true;
        std::vector<std::string> vpnAddresses{"10.0.0.5"};  // one per login, the last one repeats
        std::string conflicting;                            // the VPN address that conflicts
        bool changeGroup = false;
        int oneHop = 1;
        int vpnStatus = 1;
        bool hangDetect = false;
        bool tandorPro = false;
        std::string tandorIp;            // empty: GetTandorProIp fails
        int unansweredAfterRefresh = 0;  // wait-pass resubmissions a refresh leaves unanswered
    };
    template <class Change>
    void Set(Change&& change) {
        std::lock_guard held(mutex_);
        change(script_);
    }

    // ---- records ----
    int Count(const std::string& prefix) {
        std::lock_guard held(mutex_);
        int n = 0;
        for (const std::string& event : events_) {
            n += event.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return n;
    }
    std::vector<std::string> Events() {
        std::lock_guard held(mutex_);
        return events_;
    }
    // Waits (real time) until prefix was recorded at least n times.
    bool WaitCount(const std::string& prefix, int n) {
        std::unique_lock held(mutex_);
        return changed_.wait_for(held, kRealWait, [&] {
            int count = 0;
            for (const std::string& event : events_) {
                count += event.rfind(prefix, 0) == 0 ? 1 : 0;
            }
            return count >= n;
        });
    }

    WorkerOps Ops() {
        WorkerOps ops;
        ops.getMyOutIP = [this](std::string& address, int& lanconn, const std::stop_token& stop) {
            return Detect("detect", address, &lanconn, stop);
        };
        ops.getMyOutIPUdp = [this](std::string& address, const std::stop_token& stop) {
            return Detect("detect-udp", address, nullptr, stop);
        };
        ops.makeOneHop = [this]() -> OneHopCheck {
            Record("make-onehop");
            return [this](std::string_view) { return Current().oneHop; };
        };
        ops.checkPublicNatIpStatusPing = [this](const OneHopCheck& oneHop, std::string_view address,
                                                const std::stop_token&) {
            const int result = oneHop(address);  // read before the event is seen
            Record("onehop " + std::string(address));
            return result;
        };
        ops.refreshAddress = [this](const std::string& address, const std::string& vpnAddress,
                                    const std::stop_token&) {
            std::lock_guard held(mutex_);
            unanswered_ = script_.unansweredAfterRefresh;
            RecordLocked("refresh " + address + " " + vpnAddress);
        };
        ops.resubmitMarks = [this](const std::stop_token&) {
            std::lock_guard held(mutex_);
            unanswered_ = std::max(0, unanswered_ - 1);
            RecordLocked("resubmit");
        };
        ops.hasUnansweredChanges = [this] {
            std::lock_guard held(mutex_);
            return unanswered_ > 0;
        };
        ops.natMode = [this] { return Current().natMode; };
        ops.getNATServerIP = [this](std::string& address) { address = Current().natServer; };
        ops.getYunNATServerIP = [this](std::string& address) { address = Current().yunServer; };
        ops.checkAndRunYunParseProgram = [this](const std::stop_token&) {
            Record("yun-check");
            return 1;
        };
        ops.getIsHaveAdapter = [this] {
            const bool result = Current().haveAdapter;
            Record("have-adapter");
            return result;
        };
        ops.prepareVirtualNIC = [this] { Record("prepare-nic"); };
        ops.vpnLogin = [this](int& status, int& connection, std::string& address, const std::stop_token&) {
            std::lock_guard held(mutex_);
            const auto& list = script_.vpnAddresses;
            address = list.empty() ? "" : list[std::min(logins_, list.size() - 1)];
            ++logins_;
            status = 2;
            connection = 7;
            RecordLocked("vpn-login " + address);
            return address.empty() ? 0 : 1;
        };
        ops.logOutVPN = [this](int32_t value) { Record("vpn-logout " + std::to_string(value)); };
        ops.changeVPNGroup = [this] {
            const bool result = Current().changeGroup;
            Record("change-group");
            return result;
        };
        ops.haveIPConflict = [this](std::string_view vpnAddress) {
            return !vpnAddress.empty() && vpnAddress == Current().conflicting;
        };
        ops.checkNatNomalAndNatMobileStatus = [this](int& status, int& /*connection*/) {
            status = Current().vpnStatus;
            Record("vpn-status");
            return status == 6 ? 0 : 1;
        };
        ops.isTandorPro = [this](std::string& adapterName) {
            const bool result = Current().tandorPro;
            adapterName = result ? "PLAid" : "";
            Record("tandor-pro");
            return result;
        };
        ops.getTandorProIp = [this](const std::string& adapterName, std::string& address) {
            address = adapterName == "PLAid" ? Current().tandorIp : "";
            Record("tandor-ip " + address);
            return !address.empty();
        };
        ops.changeCheckMethod = [this] { return Current().changeCheckMethod; };
        ops.isAutoDial = [this] { return Current().autoDial; };
        ops.setVpnClientValue = [this](std::string_view name, std::string_view text) {
            Record("vpn-value " + std::string(name) + "=" + std::string(text));
        };
        ops.sendUiMessage = [this](int32_t code) { Record("ui " + std::to_string(code)); };
        ops.post = [this](uint32_t message, uint32_t id) {
            Record("post " + std::to_string(message) + " " + std::to_string(id));
        };
        ops.addLogEntry = [this](int type, std::string_view text) {
            Record("log " + std::to_string(type) + " " + std::string(text));
        };
        ops.beep = [this](const std::stop_token&) { Record("beep"); };
        ops.startAutoUpdateExe = [this] { Record("updater"); };
        ops.runAuApplet = [this] { Record("applet"); };
        return ops;
    }

  private:
    Script Current() {
        std::lock_guard held(mutex_);
        return script_;
    }
    bool Detect(const char* name, std::string& address, int* lanconn, const std::stop_token& stop) {
        std::unique_lock held(mutex_);
        if (script_.hangDetect) {
            RecordLocked(name);
            // A detection that hangs until the worker is asked to stop (its calls are bounded by the stop).
            (void)changed_.wait(held, stop, [] { return false; });
            return false;
        }
        address = script_.detectOk ? script_.outside : "";
        if (lanconn != nullptr) {
            *lanconn = script_.lanconn;
        }
        RecordLocked(name);
        return script_.detectOk;
    }
    void Record(const std::string& event) {
        std::lock_guard held(mutex_);
        RecordLocked(event);
    }
    void RecordLocked(const std::string& event) {
        events_.push_back(event);
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable_any changed_;
    Script script_;
    size_t logins_ = 0;
    int unanswered_ = 0;
    std::vector<std::string> events_;
};

class WorkerTest : public test::IsolatedTest {
  protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        user_ = std::make_unique<CUser>(state_ + "/tarsel.log");
    }
    void TearDown() override {
        user_.reset();
        CUtility::SetAccountUserName("");
        IsolatedTest::TearDown();
    }

    // Logs the account in with an info code whose second character is rank.
    void LogIn(char rank) {
        user_->SetLoggedInUser("dave", "pw");
        user_->ParseLoginKeys(std::string("key=0") + rank + "1ns-a&randText=r1&sid=s1");
    }
    std::shared_ptr<MonitorContext> Context(MonitorOptions options = {}) {
        options.clock = &clock_;
        if (!options.updateSchedule) {
            options.updateSchedule = std::make_shared<UpdateSchedule>();
        }
        return std::make_shared<MonitorContext>(*user_, fake_->Ops(), options);
    }
    // The worker on its own thread.
    std::jthread StartWorker(MonitorContext& context) {
        return std::jthread(
            [&context](const std::stop_token& stop) { (void)WorkerThreadProc(stop, context); });
    }
    // Lets the clock reach the end of a wait of the worker (or monitor) that is blocked on it now.
    void AdvanceBlocked(Clock::Duration step) {
        ASSERT_TRUE(clock_.WaitForSleepers(1, kRealWait));
        clock_.Advance(step);
    }

    static std::string Text(const char* key) { return LoadLanguageText("LoadStringini", key, "", 30); }

    ManualClock clock_;
    std::unique_ptr<FakeOps> fake_ = std::make_unique<FakeOps>();
    std::unique_ptr<CUser> user_;
};

TEST(CheckIntervalTest, RankThenNatMode) {
    struct Case {
        char rank;
        int natMode;
        int64_t ms;
    };
    const Case cases[] = {
        {'3', kNatModeNone, 10000},      {'3', kNatModeUser, 10000},
        {'3', kNatModeYunClient, 10000}, {'2', kNatModeNone, 20000},
        {'2', kNatModeNoClient, 20000},  {'1', kNatModeNone, 30000},
        {'1', kNatModeYunClient, 30000}, {'4', kNatModeUser, 30000},
        {'5', kNatModeNoClient, 30000},  {'6', kNatModeYunClient, 5000},
        {'0', kNatModeNone, 60000},      {'\0', kNatModeNone, 60000},
        {'4', kNatModeNone, 60000},      {'9', 7, 60000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CheckInterval(c.rank, c.natMode).count(), c.ms)
            << "rank " << c.rank << " mode " << c.natMode;
    }
}

// "ChangeCheckMethod" "1": the echo alone, and every interval back to detection and a refresh call; no
// one-hop check, no router test.
TEST_F(WorkerTest, ChangeCheckMethodDetectsAndRefreshesEveryInterval) {
    LogIn('2');
    fake_->Set([](auto& s) { s.changeCheckMethod = true; });
    auto context = Context();
    std::jthread worker = StartWorker(*context);

    ASSERT_TRUE(fake_->WaitCount("refresh", 1));
    EXPECT_EQ(user_->GetStatusText(kStatusUser), "dave");
    for (int pass = 2; pass <= 4; ++pass) {
        AdvanceBlocked(milliseconds(19999));
        AdvanceBlocked(milliseconds(1));  // the 20-second interval of rank '2'
        ASSERT_TRUE(fake_->WaitCount("refresh", pass));
        EXPECT_EQ(fake_->Count("detect-udp"), pass);
    }
    worker = {};
    EXPECT_EQ(fake_->Count("refresh 198.51.100.7 "), 4);
    EXPECT_EQ(fake_->Count("detect"), fake_->Count("detect-udp"));  // GetMyOutIP never
    EXPECT_EQ(fake_->Count("make-onehop"), 0);
    EXPECT_EQ(fake_->Count("onehop"), 0);
    EXPECT_EQ(fake_->Count("tandor-pro"), 0);  // no process walk for a plain account
    EXPECT_GE(fake_->Count("post 9218 0"), 4);
    EXPECT_EQ(fake_->Count("resubmit"), 3);
    EXPECT_EQ(context->workerHeartbeat.load(), 'Y');
}

// A plain account: the first refresh comes before the router test; the one-hop check runs each interval
// while the address holds; a failed check or a network change goes back to detection at once.
TEST_F(WorkerTest, PlainAccountChecksOneHopAndDetectsOnWake) {
    LogIn('0');
    auto context = Context();
    std::jthread worker = StartWorker(*context);

    ASSERT_TRUE(fake_->WaitCount("refresh", 1));
    AdvanceBlocked(seconds(60));
    ASSERT_TRUE(fake_->WaitCount("onehop 198.51.100.7", 1));
    const std::vector<std::string> first = fake_->Events();
    const auto position = [&](const std::string& event) {
        return std::find(first.begin(), first.end(), event) - first.begin();
    };
    EXPECT_LT(position("refresh 198.51.100.7 "), position("make-onehop"));
    EXPECT_EQ(fake_->Count("detect"), 1);

    // The address changed: the one-hop check fails and detection runs again.
    fake_->Set([](auto& s) {
        s.oneHop = 0;
        s.outside = "198.51.100.8";
    });
    AdvanceBlocked(seconds(60));
    ASSERT_TRUE(fake_->WaitCount("refresh 198.51.100.8", 1));
    EXPECT_EQ(fake_->Count("make-onehop"), 1);  // one CPing for the worker's life

    // A network change ends the wait: detection at once, without the one-hop check.
    fake_->Set([](auto& s) {
        s.oneHop = 1;
        s.outside = "198.51.100.9";
    });
    const int checks = fake_->Count("onehop");
    ASSERT_TRUE(clock_.WaitForSleepers(1, kRealWait));
    context->Wake();
    ASSERT_TRUE(fake_->WaitCount("refresh 198.51.100.9", 1));
    EXPECT_EQ(fake_->Count("onehop"), checks);
}

// No address: status texts, a REDIAL entry and beeps per attempt, attempts spaced by a back-off that
// doubles from 2 s up to the interval, and a network change that retries at once and starts over.
TEST_F(WorkerTest, NoAddressBacksOffAndWakeRetries) {
    struct Case {
        char rank;
        std::vector<int> backoffs;  // seconds
    };
    const Case cases[] = {{'0', {2, 4, 8, 16, 32, 60, 60}}, {'3', {2, 4, 8, 10, 10}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "rank " << c.rank);
        fake_ = std::make_unique<FakeOps>();
        LogIn(c.rank);
        fake_->Set([](auto& s) {
            s.detectOk = false;
            s.autoDial = true;
        });
        auto context = Context();
        std::jthread worker = StartWorker(*context);
        ASSERT_TRUE(fake_->WaitCount("detect", 1));
        int attempts = 1;
        for (int backoff : c.backoffs) {
            AdvanceBlocked(seconds(backoff) - milliseconds(1));
            std::this_thread::sleep_for(milliseconds(20));
            EXPECT_EQ(fake_->Count("detect"), attempts)
                << "an attempt before the back-off of " << backoff << " s";
            AdvanceBlocked(milliseconds(1));
            ASSERT_TRUE(fake_->WaitCount("detect", ++attempts));
        }
        // A network change during the back-off: at once, and the next back-off starts at 2 s again.
        ASSERT_TRUE(clock_.WaitForSleepers(1, kRealWait));
        context->Wake();
        ASSERT_TRUE(fake_->WaitCount("detect", ++attempts));
        AdvanceBlocked(seconds(2));
        ASSERT_TRUE(fake_->WaitCount("detect", ++attempts));
        ASSERT_TRUE(clock_.WaitForSleepers(1, kRealWait));
        worker = {};

        EXPECT_EQ(fake_->Count("refresh"), 0);
        EXPECT_EQ(fake_->Count("log 1 " + LoadLanguageText("LoadStringini", "IDS_STRING_REDIAL", "", 128)),
                  attempts);
        EXPECT_EQ(fake_->Count("beep"), attempts);
        EXPECT_FALSE(Text("IDS_NOT_CONN").empty());
        EXPECT_EQ(Text("IDS_NOT_CONN").rfind(user_->GetStatusText(kStatusConnection), 0), 0U);
        EXPECT_EQ(Text("IDS_STRING_NOTHING").rfind(user_->GetStatusText(kStatusAddress), 0), 0U);
        EXPECT_FALSE(user_->GetStatusText(kStatusAddress).empty());
        EXPECT_EQ(Text("IDS_LAN_CONN").rfind(user_->GetStatusText(kStatusLineKind), 0), 0U);
    }
}

// A submission that got no reply: the wait pass, which submits it again, comes after a back-off from 0.5 s
// that doubles, not after a whole interval; once answered the interval holds again, and the next
// unanswered submission (after a network change) starts the back-off over.
TEST_F(WorkerTest, UnansweredSubmissionIsSentAgainAfterABackOff) {
    LogIn('0');  // a 60 s interval
    fake_->Set([](auto& s) { s.unansweredAfterRefresh = 3; });
    auto context = Context();
    std::jthread worker = StartWorker(*context);
    ASSERT_TRUE(fake_->WaitCount("refresh", 1));
    int passes = 0;
    const auto passAfter = [&](milliseconds wait) {
        AdvanceBlocked(wait - milliseconds(1));
        std::this_thread::sleep_for(milliseconds(20));
        EXPECT_EQ(fake_->Count("resubmit"), passes) << "a pass before the wait of " << wait.count() << " ms";
        AdvanceBlocked(milliseconds(1));
        ASSERT_TRUE(fake_->WaitCount("resubmit", ++passes));
    };
    for (const milliseconds wait :
         {milliseconds(500), milliseconds(1000), milliseconds(2000), milliseconds(60000)}) {
        passAfter(wait);
    }
    ASSERT_TRUE(clock_.WaitForSleepers(1, kRealWait));
    context->Wake();
    ASSERT_TRUE(fake_->WaitCount("resubmit", ++passes));
    ASSERT_TRUE(fake_->WaitCount("refresh", 2));
    for (const milliseconds wait : {milliseconds(500), milliseconds(1000)}) {
        passAfter(wait);
    }
    EXPECT_EQ(fake_->Count("detect"), 2);
}

// The address to publish of a NAT_NO_CLIENT or cloud-client account is the forwarding server's: when
// nothing resolves (empty) or it is not a dotted address, nothing reaches the refresh and the no-address
// path runs; once it resolves, a network change publishes it at once.
TEST_F(WorkerTest, EmptyForwardingAddressNeverReachesRefresh) {
    struct Case {
        int natMode;
        std::string bad;
    };
    const Case cases[] = {{kNatModeNoClient, ""}, {kNatModeNoClient, "nat.example"}, {kNatModeYunClient, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.natMode << " address '" << c.bad << "'");
        fake_ = std::make_unique<FakeOps>();
        LogIn(c.natMode == kNatModeNoClient ? '5' : '6');
        fake_->Set([&](auto& s) {
            s.natMode = c.natMode;
            s.natServer = c.bad;
            s.yunServer = c.bad;
        });
        auto context = Context();
        std::jthread worker = StartWorker(*context);
        ASSERT_TRUE(fake_->WaitCount("detect", 1));
        AdvanceBlocked(seconds(2));
        ASSERT_TRUE(fake_->WaitCount("detect", 2));
        ASSERT_TRUE(clock_.WaitForSleepers(1, kRealWait));
        EXPECT_EQ(fake_->Count("refresh"), 0);
        EXPECT_EQ(fake_->Count("log 1 "), 2);
        EXPECT_EQ(Text("IDS_NOT_CONN").rfind(user_->GetStatusText(kStatusConnection), 0), 0U);

        fake_->Set([](auto& s) {
            s.natServer = "203.0.113.1";
            s.yunServer = "203.0.113.2";
        });
        context->Wake();
        const std::string expected =
            c.natMode == kNatModeNoClient ? "refresh 203.0.113.1 10.0.0.5" : "refresh 203.0.113.2 ";
        ASSERT_TRUE(fake_->WaitCount(expected, 1));
        worker = {};
        EXPECT_EQ(fake_->Count("refresh"), 1);
    }
}

// A VPN address that conflicts with the machine's: logged out, then for a NAT user the group change and a
// new login (the "VpnClient" keys cleared); a failed change, or a NAT_NO_CLIENT account, tells the UI (24)
// and the window (exit command) and ends the worker.
TEST_F(WorkerTest, VpnConflictChangesGroupOrEnds) {
    struct Case {
        int natMode;
        bool changeGroup;
        bool continues;
    };
    const Case cases[] = {
        {kNatModeUser, true, true}, {kNatModeUser, false, false}, {kNatModeNoClient, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.natMode << " change " << c.changeGroup);
        fake_ = std::make_unique<FakeOps>();
        LogIn(c.natMode == kNatModeUser ? '4' : '5');
        fake_->Set([&](auto& s) {
            s.natMode = c.natMode;
            s.vpnAddresses = {"10.0.0.5", "10.9.0.5"};
            s.conflicting = "10.0.0.5";
            s.changeGroup = c.changeGroup;
        });
        auto context = Context();
        if (c.continues) {
            std::jthread worker = StartWorker(*context);
            ASSERT_TRUE(fake_->WaitCount("refresh", 1));
            ASSERT_TRUE(clock_.WaitForSleepers(1, kRealWait));
            worker = {};
            EXPECT_EQ(fake_->Count("refresh 198.51.100.7 10.9.0.5"), 1);
            EXPECT_EQ(fake_->Count("vpn-value UserKey1="), 1);
            EXPECT_EQ(fake_->Count("vpn-value UserKey2="), 1);
            EXPECT_EQ(fake_->Count("vpn-login"), 2);
            EXPECT_EQ(fake_->Count("ui "), 0);
        } else {
            std::stop_source never;
            EXPECT_EQ(WorkerThreadProc(never.get_token(), *context), 0);  // ends by itself
            EXPECT_EQ(fake_->Count("refresh"), 0);
            EXPECT_EQ(fake_->Count("ui " + std::to_string(WM_RAVEL_VPN_CONFLICT)), 1);
            EXPECT_EQ(fake_->Count("post " + std::to_string(kMsgCommand) + " " + std::to_string(kCmdExit)),
                      1);
            EXPECT_EQ(fake_->Count("vpn-login"), 1);
            EXPECT_EQ(fake_->Count("vpn-value"), 0);
        }
        EXPECT_EQ(fake_->Count("vpn-logout 0"), 1);
        EXPECT_EQ(fake_->Count("change-group"), c.natMode == kNatModeUser ? 1 : 0);
        EXPECT_EQ(fake_->Count("tandor-pro"), 1);  // the process walk runs for the VPN modes
        EXPECT_EQ(fake_->Count("prepare-nic"), 1);
    }
}

// The VPN modes: a NAT_NO_CLIENT account on a machine running Tandor Pro takes that adapter's address and
// watches it in the wait pass; otherwise (no address from it, or a NAT user) the worker logs in to the VPN
// itself and a lost VPN (status 6) sends it back to detection and a new login.
TEST_F(WorkerTest, VpnAddressFromTandorProOrLogin) {
    struct Case {
        int natMode;
        std::string tandorIp;
        bool login;
    };
    const Case cases[] = {{kNatModeNoClient, "10.1.1.1", false},
                          {kNatModeNoClient, "", true},
                          {kNatModeUser, "10.1.1.1", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.natMode << " tandor '" << c.tandorIp << "'");
        fake_ = std::make_unique<FakeOps>();
        LogIn(c.natMode == kNatModeUser ? '4' : '5');
        fake_->Set([&](auto& s) {
            s.natMode = c.natMode;
            s.tandorPro = true;
            s.tandorIp = c.tandorIp;
            s.vpnAddresses = {"10.0.0.5", "10.0.0.6"};
        });
        auto context = Context();
        std::jthread worker = StartWorker(*context);
        const std::string publish = c.natMode == kNatModeUser ? "198.51.100.7" : "203.0.113.1";
        const std::string vpn = c.login ? "10.0.0.5" : "10.1.1.1";
        ASSERT_TRUE(fake_->WaitCount("refresh " + publish + " " + vpn, 1));

        AdvanceBlocked(seconds(30));  // unchanged: one wait pass, no detection
        ASSERT_TRUE(fake_->WaitCount(c.login ? "vpn-status" : "tandor-ip 10.1.1.1", c.login ? 1 : 2));
        ASSERT_TRUE(clock_.WaitForSleepers(1, kRealWait));
        EXPECT_EQ(fake_->Count("detect"), 1);

        // Changed: the Tandor Pro adapter's new address, or a lost VPN and a new login.
        fake_->Set([](auto& s) {
            s.tandorIp = s.tandorIp.empty() ? "" : "10.1.1.2";
            s.vpnStatus = 6;
        });
        AdvanceBlocked(seconds(30));
        const std::string next = c.login ? "10.0.0.6" : "10.1.1.2";
        ASSERT_TRUE(fake_->WaitCount("refresh " + publish + " " + next, 1));
        worker = {};
        EXPECT_EQ(fake_->Count("detect"), 2);
        EXPECT_EQ(fake_->Count("vpn-login"), c.login ? 2 : 0);
        EXPECT_EQ(fake_->Count("prepare-nic"), c.login ? 2 : 0);
    }
}

// A worker that ended (no VPN adapter) or hangs (in a detection that ends only on a stop request) is
// replaced at the monitor's second check, not the first; the hung one is stopped and joined.
TEST_F(WorkerTest, SilentWorkerReplacedAtSecondCheck) {
    struct Case {
        const char* name;
        const char* lastEvent;  // what each worker does last
        bool hang;
    };
    for (const Case& c : {Case{"ended", "have-adapter", false}, Case{"hung", "detect", true}}) {
        SCOPED_TRACE(c.name);
        fake_ = std::make_unique<FakeOps>();
        LogIn('4');
        fake_->Set([&](auto& s) {
            s.natMode = kNatModeUser;
            s.haveAdapter = false;
            s.hangDetect = c.hang;
        });
        auto context = Context();
        std::jthread monitor = StartMonitorThread(context);
        for (int check = 1; check <= 4; ++check) {
            // Each worker has ended or hangs before the clock moves.
            ASSERT_TRUE(fake_->WaitCount(c.lastEvent, context->workersStarted.load()));
            AdvanceBlocked(seconds(300));
            ASSERT_TRUE(WaitUntilTrue([&] { return context->monitorChecks.load() >= check; }));
            // Checks 2 and 4 find the heartbeat not refreshed for a whole period.
            EXPECT_EQ(context->workersStarted.load(), 1 + check / 2) << "after check " << check;
        }
        ASSERT_TRUE(fake_->WaitCount(c.lastEvent, 3));
        monitor = {};  // joins the third worker, hung or not
        EXPECT_EQ(fake_->Count(c.lastEvent), 3);
        EXPECT_EQ(fake_->Count("refresh"), 0);
    }
}

// Stopping the monitor stops and joins its worker; a new monitor (a new login) leaves no old worker.
TEST_F(WorkerTest, StoppingTheMonitorJoinsItsWorker) {
    LogIn('0');
    auto first = Context();
    StartMonitoring(first);
    ASSERT_TRUE(user_->HasWorkerThread());
    ASSERT_TRUE(fake_->WaitCount("refresh", 1));
    ASSERT_TRUE(clock_.WaitForSleepers(2, kRealWait));  // the monitor and its worker

    ManualClock secondClock;
    MonitorOptions options;
    options.clock = &secondClock;
    options.updateSchedule = std::make_shared<UpdateSchedule>();
    auto second = std::make_shared<MonitorContext>(*user_, fake_->Ops(), options);
    StartMonitoring(second);
    EXPECT_EQ(clock_.Sleepers(), 0U);  // the first monitor and its worker have ended
    EXPECT_EQ(first.use_count(), 1);   // and let go of their context
    ASSERT_TRUE(fake_->WaitCount("refresh", 2));
    ASSERT_TRUE(secondClock.WaitForSleepers(2, kRealWait));

    user_->StopWorkerThread();
    EXPECT_FALSE(user_->HasWorkerThread());
    EXPECT_EQ(secondClock.Sleepers(), 0U);
    EXPECT_EQ(second.use_count(), 1);
}

TEST(UpdateScheduleTest, UpdaterThenAppletThenStartsOver) {
    struct Case {
        int at;  // seconds after the first run
        UpdateSchedule::Step step;
    };
    using Step = UpdateSchedule::Step;
    const Case cases[] = {
        {0, Step::None},
        {7200, Step::None},
        {7201, Step::Updater},
        {7500, Step::None},
        {10800, Step::None},
        {10801, Step::Applet},
        {20000, Step::None},
        {43199, Step::None},
        {43200, Step::Restart},
        {43200 + 7200, Step::None},
        {43200 + 7201, Step::Updater},
        {43200 + 10801, Step::Applet},
    };
    UpdateSchedule schedule;
    const Clock::TimePoint start{seconds(1000)};
    for (const Case& c : cases) {
        EXPECT_EQ(schedule.Run(start + seconds(c.at)), c.step) << "at " << c.at << " s";
    }
}

// Through the monitor, every period: the updater and the applet once each in the first twelve hours (the
// schedule starts at the first check), again after; never when silent.
TEST_F(WorkerTest, MonitorRunsUpdateScheduleUnlessSilent) {
    for (bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "silent" : "interactive");
        fake_ = std::make_unique<FakeOps>();
        LogIn('4');
        fake_->Set([](auto& s) {
            s.natMode = kNatModeUser;
            s.haveAdapter = false;  // the worker ends: only the monitor waits on the clock
        });
        MonitorOptions options;
        options.silent = silent;
        auto context = Context(options);
        std::jthread monitor = StartMonitorThread(context);
        const int checks = 15 * 12;  // fifteen hours
        for (int check = 1; check <= checks; ++check) {
            ASSERT_TRUE(fake_->WaitCount("have-adapter", context->workersStarted.load()));
            AdvanceBlocked(seconds(300));
            ASSERT_TRUE(WaitUntilTrue([&] { return context->monitorChecks.load() >= check; }));
            ASSERT_EQ(context->monitorChecks.load(), check);
            if (check == 26) {  // 7800 s: 7500 s after the first check
                EXPECT_EQ(fake_->Count("updater"), silent ? 0 : 1);
                EXPECT_EQ(fake_->Count("applet"), 0);
            }
        }
        monitor = {};
        EXPECT_EQ(fake_->Count("updater"), silent ? 0 : 2);
        EXPECT_EQ(fake_->Count("applet"), silent ? 0 : 1);
    }
}

// The notice page: only for an info code starting with '1' and our own vendor; it hands the key block and
// the flag 12 to the desktop side.
TEST_F(WorkerTest, ShowHtmlHandsKeysToTheDesktopSide) {
    EXPECT_EQ(ShowHtmlThread(nullptr), -1);
    user_->SetLoggedInUser("dave", "pw");
    user_->ParseLoginKeys("key=131ns-a&randText=r1&sid=s1");
    struct Case {
        const char* vendor;
        bool shown;
    };
    for (const Case& c : {Case{"", true}, Case{"Pelorin", true}, Case{"other", false}}) {
        CUtility::SetRegistryValue("", reg::kVendor, c.vendor);
        EXPECT_EQ(ShouldShowHtml(*user_), c.shown) << "vendor '" << c.vendor << "'";
    }
    user_->ParseLoginKeys("key=031ns-a&randText=r1&sid=s1");
    CUtility::SetRegistryValue("", reg::kVendor, "");
    EXPECT_FALSE(ShouldShowHtml(*user_));  // no notice flag in the info code

    std::unique_ptr<UserSegments> segments = OpenUserSegments("dave", false);
    ASSERT_TRUE(segments->showHtmlFlag.HasData());
    EXPECT_EQ(ShowHtmlThread(user_.get(), segments.get()), 0);
    EXPECT_EQ(segments->showHtmlFlag.ReadInt(), kShowHtmlNotice);
    LoginKeys shared{};
    ASSERT_TRUE(segments->userCheckID.Read(0, shared));
    EXPECT_EQ(shared.Key(), "031ns-a");
    EXPECT_EQ(shared.RandText(), "r1");
    EXPECT_EQ(shared.Sid(), "s1");
}

}  // namespace
}  // namespace ravel
