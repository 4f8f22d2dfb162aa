// CUser::Login against the reference service on loopback: the server lists per "Lines" and "vu", a real
// shuffle, a successful login and what it stores, every row of the failure table, the expiry judged per
// reply, the paid retry, the phone verification (answered, refused, stopped, impossible, remembered), the
// NoCache marker and the whole user name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "base/stop_wait.h"
#include "engine/account/login.h"
#include "engine/net/current_server.h"
#include "engine/probe/name_resolution.h"
#include "engine/ui_post.h"
#include "ipc/ui_messages.h"
#include "ipc/user_segments.h"
#include "platform/linux/files.h"
#include "platform/linux/paths.h"
#include "platform/utility.h"
#include "protocol/server_messages.h"
#include "tests/engine/login_fixture.h"
#include "tests/engine/login_test_log.h"

namespace ravel {
namespace {

// Registers the capture from a static initialiser so that the log file opens in the capture folder
// before any test runs; the value itself is never read.
[[maybe_unused]] const bool g_capture = test::CaptureDebugLog();

using test::LoginResult;
using Outcome = CUser::LoginOutcome;
using Strings = std::vector<std::string>;

// Used only to print a readable outcome when an EXPECT fails; "?" covers a value outside the four
// listed enumerators.
const char* OutcomeName(Outcome outcome) {
    switch (outcome) {
        case Outcome::Ok:
            return "Ok";
        case Outcome::Refused:
            return "Refused";
        case Outcome::Network:
            return "Network";
        case Outcome::Stopped:
            return "Stopped";
    }
    return "?";
}

// The text a network failure reports, taken from the same message table the login uses, so the
// tests do not spell it out.
std::string NetworkText() {
    return ServerMessageText(kMsgNetworkErr);
}

// Turns list[from, to) into a set so that a group is compared without regard to its order, since
// resolution shuffles the addresses. Callers check from <= to <= list.size() first.
std::set<std::string> AsSet(const Strings& list, size_t from, size_t to) {
    return {list.begin() + static_cast<std::ptrdiff_t>(from), list.begin() + static_cast<std::ptrdiff_t>(to)};
}

using LoginTest = test::LoginTest;

TEST_F(LoginTest, ServerListFollowsLinesAndVuOfTheUserLoggingIn) {
    // Overlapping groups: every address is listed once, in the first group that has it.
    Names("alt.test", {"10.9.0.1"});
    Names("paid-com.test", {"10.9.1.1", "10.9.1.2"});
    Names("paid-cn.test", {"10.9.1.2", "10.9.1.3", "10.9.0.1"});
    Names("free-com.test", {"10.9.2.1", "10.9.1.1"});
    SetRoot("HostFreeCn", "10.9.2.2");  // a dotted address stands for itself
    const struct {
        const char* lines;
        const char* vu;
        std::vector<std::set<std::string>> groups;
        bool tryPaid;
    } cases[] = {
        {"", "", {{"10.9.2.1", "10.9.1.1", "10.9.2.2"}}, true},
        {"", "1", {{"10.9.1.1", "10.9.1.2", "10.9.1.3", "10.9.0.1"}, {"10.9.2.1", "10.9.2.2"}}, false},
        {"tietong", "0", {{"10.9.0.1"}, {"10.9.2.1", "10.9.1.1", "10.9.2.2"}}, true},
        {"tietong",
         "1",
         {{"10.9.0.1"}, {"10.9.1.1", "10.9.1.2", "10.9.1.3"}, {"10.9.2.1", "10.9.2.2"}},
         false},
        {"other", "2", {{"10.9.2.1", "10.9.1.1", "10.9.2.2"}}, true},
    };
    // Another account is in use: its settings must not count.
    CUtility::SetAccountUserName("previous");
    CUtility::SetRegistryValue("previous", "Lines", "tietong");
    CUtility::SetRegistryValue("previous", "vu", "1");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("Lines ") + c.lines + " vu " + c.vu);
        CUtility::SetRegistryValue("alice", "Lines", c.lines);
        CUtility::SetRegistryValue("alice", "vu", c.vu);
        // The flag is preset to the opposite of the expected value, so the check below proves that
        // BuildLoginServerList writes it. It is true only in the rows without a paid group, that
        // is, where vu is not "1".
        user_->Lock()->tryPaidServers = !c.tryPaid;
        // The "stale" entry checks that the list is replaced rather than appended to, and the
        // count must equal its size.
        Strings list = {"stale"};
        const int n = user_->BuildLoginServerList("alice", list);
        ASSERT_EQ(n, static_cast<int>(list.size()));
        EXPECT_EQ(user_->Lock()->tryPaidServers, c.tryPaid);
        // at walks through the list one group at a time, and the final check that it reaches the
        // list's size proves that no extra addresses follow.
        size_t at = 0;
        for (const auto& group : c.groups) {
            ASSERT_LE(at + group.size(), list.size());
            EXPECT_EQ(AsSet(list, at, at + group.size()), group);
            at += group.size();
        }
        EXPECT_EQ(at, list.size());
    }
    EXPECT_EQ(dns_->Queries("10.9.2.2"), 0);

    Strings list = {"stale"};
    EXPECT_EQ(user_->BuildLoginServerList("", list), 0);
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(CUser::BuildPaidServerList(list));
    EXPECT_EQ(AsSet(list, 0, list.size()),
              (std::set<std::string>{"10.9.1.1", "10.9.1.2", "10.9.1.3", "10.9.0.1"}));
}

TEST_F(LoginTest, ResolveServerNamesShufflesForRealAndKeepsEachAddressOnce) {
    const Strings names = {"10.8.0.1", "10.8.0.2", "10.8.0.3", "10.8.0.4", "10.8.0.5",
                           "10.8.0.6", "10.8.0.7", "10.8.0.8", "10.8.0.3", ""};
    // The set is built from all but the last element, which is the empty name.
    const std::set<std::string> distinct(names.begin(), names.end() - 1);
    std::set<Strings> orders;
    std::set<std::string> firsts;
    // Drawn within a second or two: a generator reseeded from the clock per draw would give one order.
    for (int i = 0; i < 400; ++i) {
        Strings list;
        ASSERT_EQ(ResolveServerNames(names, list), 8);
        ASSERT_EQ(std::set<std::string>(list.begin(), list.end()), distinct);
        orders.insert(list);
        firsts.insert(list.front());
    }
    // Eight addresses allow 40320 orders, so 400 draws from a generator seeded once should give
    // far more than 100 distinct ones.
    EXPECT_GT(orders.size(), 100u);
    EXPECT_EQ(firsts.size(), 8u);  // every address comes first sometimes
}

// With both the free and the paid names unresolvable, both vu values fail before any request. This
// leaves the service's log and the operation log empty.
TEST_F(LoginTest, NoServerNameResolvesFailsWithoutARequest) {
    Names("free-com.test", {});
    Names("paid-com.test", {});
    SetRoot("LoginSvrIP", api_);  // never reached: no web API client is made
    for (const char* vu : {"0", "1"}) {
        CUtility::SetRegistryValue("free1", "vu", vu);
        const LoginResult r = Login("free1", "free1pass");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, "域名解析失败！\n");
        EXPECT_EQ(r.outcome, Outcome::Network) << OutcomeName(r.outcome);
    }
    EXPECT_EQ(RequestLog().size(), 0u);
    EXPECT_TRUE(OperationLog().empty());
    EXPECT_FALSE(user_->IsLoggedIn());
}

TEST_F(LoginTest, FreeAndVipAccountsLogIn) {
    const struct {
        const char* user;
        const char* password;
        const char* vu;
        const char* zone;
    } cases[] = {
        {"free1", "free1pass", "0", "free1.example.net"},
        {"vip1", "vip1pass", "1", "vip1.example.com"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        CUtility::SetRegistryValue(c.user, "vu", c.user == std::string("vip1") ? "0" : "1");  // replaced
        // Marks the debug log before the login so that DebugLogSince reads only this login's
        // lines.
        const size_t mark = test::DebugLogMark();
        const LoginResult r = Login(c.user, c.password);
        ASSERT_TRUE(r.ok) << r.message;
        EXPECT_EQ(r.outcome, Outcome::Ok);
        EXPECT_EQ(r.message, "");
        EXPECT_EQ(CUtility::GetRegistryValue(c.user, "vu").value_or(""), c.vu);
        EXPECT_EQ(GetCurrentServerAddress(), api_);
        EXPECT_EQ(m_CurSvrIpAndAdaptor.ServerIp(), api_);
        EXPECT_EQ(user_->GetUserName(), c.user);
        EXPECT_EQ(user_->GetStatusText(kStatusUser), c.user);
        EXPECT_TRUE(user_->FindDomain(c.zone, "www").has_value());
        EXPECT_FALSE(user_->ExpiredMark());

        // The login values, also in record 0 of the account's "UserCheckID".
        const LoginKeys keys = user_->GetLoginKeys();
        EXPECT_EQ(keys.Key().size() > 3, true);
        LoginKeys shared{};
        ASSERT_TRUE(TheUserSegments()->userCheckID.Read(0, shared));
        // A bytewise comparison, so the whole LoginKeys record in the shared section must equal
        // what GetLoginKeys returns.
        EXPECT_EQ(std::memcmp(&shared, &keys, sizeof keys), 0);
        const auto logins = Requests("client_login.php");
        ASSERT_FALSE(logins.empty());
        // The reference service answers on port 5353 of api_, and the request log records the
        // server it was reached at.
        EXPECT_EQ(logins.back()["server"].asString(), api_ + ":5353");
        EXPECT_EQ(logins.back()["query"]["user_name"].asString(), c.user);

        const Strings log = OperationLog();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), "0|用户登录");
        const std::string debug = test::DebugLogSince(mark);
        EXPECT_NE(debug.find("CUser::Login CurrentResquestServerIP Is[" + api_ + "]"), std::string::npos);
        EXPECT_EQ(debug.find(c.password), std::string::npos);  // never in clear
    }
    // One NAT clear for each of the two successful logins. No NAT step runs outside a "-tdpro"
    // process.
    EXPECT_EQ(ClearNatCalls(), 2);
    EXPECT_TRUE(NatSteps().empty());
}

// Each row resets the service and installs a fixed login reply when one is given. It then makes a
// fresh CUser with its own log file, so the operation log holds only that row's login.
TEST_F(LoginTest, FailureTable) {
    const std::string expiredText = ServerMessageText(kMsgDomainExpired);
    const struct {
        const char* user;
        const char* password;
        const char* reply;  // a fixed login reply of the service; null: none
        std::string message;
        bool expired;  // the login's event entry stays, no failure entry
    } cases[] = {
        {"inactive1", "inactive1pass", nullptr, "用户不存在或未激活！", false},
        {"free1", "wrong", nullptr, "用户名或密码错误！", false},
        {"frozen1", "frozen1pass", nullptr, "账号已冻结，请联系客服", false},
        {"free1", "free1pass", "07 no message here", NetworkText(), false},
        {"expired1", "expired1pass", nullptr, expiredText, true},
        {"zoneless", "zonelesspass", nullptr, expiredText, true},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user + std::string(" ") + c.password);
        ASSERT_EQ(svc_->Control("POST", "/reset").status, 200);
        // A row with a reply replaces the service's login answer. The answer is still a reply from
        // a server, so its outcome is Refused even though the message is the network text.
        if (c.reply != nullptr) {
            Json::Value fault;
            fault["path"] = "client_login.php";
            fault["mode"] = "reply";
            fault["reply"] = c.reply;
            AddFault(fault);
        }
        user_ = std::make_unique<CUser>(state_ + "/tarsel-" + std::to_string(++index) + ".log");
        SetCurrentServerAddress("before");
        const size_t mark = test::DebugLogMark();
        const LoginResult r = Login(c.user, c.password);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.outcome, Outcome::Refused) << OutcomeName(r.outcome);
        EXPECT_EQ(GetCurrentServerAddress(), api_);  // a server answered
        const Strings log = OperationLog();
        const std::string debug = test::DebugLogSince(mark);
        // The expired rows (including "zoneless", an account without zones) first logged in, so
        // their operation log keeps the login entry, group 0 of the domains is empty, and a
        // separate debug line is written.
        if (c.expired) {
            EXPECT_EQ(log, (Strings{"0|用户登录"}));
            EXPECT_FALSE(user_->GetDomainGroups()[0].has_value());
            EXPECT_NE(debug.find("CUser::Login Have Expired Domain2[" + c.message + "]! "),
                      std::string::npos);
        } else {
            EXPECT_EQ(log, (Strings{"2|" + c.message}));
            EXPECT_NE(debug.find("CUser::Login Faile[" + c.message + "]! "), std::string::npos);
            EXPECT_FALSE(user_->IsLoggedIn());
        }
    }
    EXPECT_EQ(ClearNatCalls(), 2);  // the expired ones were logged in first
    EXPECT_TRUE(NatSteps().empty());
}

TEST_F(LoginTest, AllServersClosedIsANetworkFailure) {
    // Every name resolves to an address where nothing listens. LoginSvrIP is cleared so that only
    // these addresses are tried.
    Names("free-com.test", {down1_});
    Names("free-cn.test", {down2_});
    Names("paid-com.test", {down2_});
    SetRoot("LoginSvrIP", "");
    SetCurrentServerAddress("before");
    m_CurSvrIpAndAdaptor.SetServerIp("10.0.0.9");
    const LoginResult r = Login("free1", "free1pass");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, NetworkText());
    EXPECT_EQ(r.outcome, Outcome::Network) << OutcomeName(r.outcome);
    EXPECT_EQ(OperationLog(), (Strings{"2|" + NetworkText()}));
    // No server answered, so both the current server address and m_CurSvrIpAndAdaptor keep their
    // earlier values.
    EXPECT_EQ(GetCurrentServerAddress(), "before");
    EXPECT_EQ(m_CurSvrIpAndAdaptor.ServerIp(), "10.0.0.9");
    EXPECT_EQ(RequestLog().size(), 0u);
}

// After free1, two expired accounts log in on the same CUser, and each leaves group 0 empty. vip1
// then logs in and its zone is found, so no expiry carries over from one reply to the next.
TEST_F(LoginTest, EachLoginJudgesExpiryByItsOwnReply) {
    ASSERT_TRUE(Login("free1", "free1pass").ok);
    EXPECT_FALSE(user_->ExpiredMark());
    for (const char* expired : {"expired1", "zoneless"}) {
        const LoginResult r = Login(expired, std::string(expired) + "pass");
        EXPECT_FALSE(r.ok) << expired;
        EXPECT_EQ(r.message, ServerMessageText(kMsgDomainExpired));
        EXPECT_EQ(r.outcome, Outcome::Refused);
        EXPECT_FALSE(user_->GetDomainGroups()[0].has_value());
    }
    ASSERT_TRUE(Login("vip1", "vip1pass").ok);
    EXPECT_TRUE(user_->FindDomain("vip1.example.com", "www").has_value());
}

TEST_F(LoginTest, PaidRetryAfterTheFreeServersGaveNoAnswer) {
    Names("free-com.test", {down1_});
    Names("free-cn.test", {down2_});
    Names("paid-com.test", {paid_});
    SetRoot("LoginSvrIP", "");

    // With the free servers closed, vip1 is asked once at paid_ whether it is paid, then logs in
    // there, and that server becomes the current one.
    const LoginResult vip = Login("vip1", "vip1pass");
    ASSERT_TRUE(vip.ok) << vip.message;
    EXPECT_EQ(vip.outcome, Outcome::Ok);
    EXPECT_EQ(GetCurrentServerAddress(), paid_);
    EXPECT_EQ(m_CurSvrIpAndAdaptor.ServerIp(), paid_);
    const auto asked = Requests("IsPaiedUser.php");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["server"].asString(), paid_ + ":5353");
    const auto logins = Requests("client_login.php");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0]["server"].asString(), paid_ + ":5353");
    EXPECT_EQ(OperationLog(), (Strings{"0|用户登录"}));  // the free servers' failure is not reported
    EXPECT_EQ(CUtility::GetRegistryValue("vip1", "vu").value_or(""), "1");

    // A free account is not paid: the network text, one failure entry.
    user_ = std::make_unique<CUser>(state_ + "/tarsel-free.log");
    SetRoot("LoginSvrIP", "");
    const LoginResult free = Login("free1", "free1pass");
    EXPECT_FALSE(free.ok);
    EXPECT_EQ(free.message, NetworkText());
    EXPECT_EQ(free.outcome, Outcome::Network);
    EXPECT_EQ(OperationLog(), (Strings{"2|" + NetworkText()}));
    // The paid question was asked once more for free1, making two in all. There is still only
    // vip1's login request, so free1 was never sent one.
    EXPECT_EQ(Requests("IsPaiedUser.php").size(), 2u);
    EXPECT_EQ(Requests("client_login.php").size(), 1u);

    // A refusal on the paid servers is reported as it is.
    user_ = std::make_unique<CUser>(state_ + "/tarsel-frozen.log");
    SetRoot("LoginSvrIP", "");
    const LoginResult frozen = Login("frozen1", "frozen1pass");
    EXPECT_FALSE(frozen.ok);
    EXPECT_EQ(frozen.message, "账号已冻结，请联系客服");
    EXPECT_EQ(frozen.outcome, Outcome::Refused);
    EXPECT_EQ(OperationLog(), (Strings{"2|账号已冻结，请联系客服"}));

    // A paid account ("vu" 1) lists the paid servers itself and is not retried.
    CUtility::SetRegistryValue("vip1", "vu", "1");
    // A vu of "1" lists the paid names directly, and they now resolve only to a closed address.
    // The request log is emptied first, so the zero below shows that no paid question and no login
    // were sent.
    SetRoot("HostPaidCom", "paid-down.test");
    Names("paid-down.test", {down1_});
    user_ = std::make_unique<CUser>(state_ + "/tarsel-vu.log");
    SetRoot("LoginSvrIP", "");
    ASSERT_EQ(svc_->Control("DELETE", "/log").status, 200);
    const LoginResult none = Login("vip1", "vip1pass");
    EXPECT_EQ(none.outcome, Outcome::Network);
    EXPECT_EQ(RequestLog().size(), 0u);
}

TEST_F(LoginTest, LoginFromServersForPaiedUsersDirectly) {
    Names("paid-com.test", {paid_});
    // On success the stale message is cleared and the outcome is written through the pointer.
    std::string message = "stale";
    Outcome outcome = Outcome::Stopped;
    ASSERT_TRUE(user_->LoginFromServersForPaiedUsers("vip1", "vip1pass", message, {}, &outcome)) << message;
    EXPECT_EQ(outcome, Outcome::Ok);
    EXPECT_EQ(message, "");
    EXPECT_EQ(GetCurrentServerAddress(), paid_);

    // nowhere.test is given no addresses on the scripted name server, so the paid list is empty
    // and the call fails with the resolution text and the Network outcome.
    SetRoot("HostPaidCom", "nowhere.test");
    user_ = std::make_unique<CUser>(state_ + "/tarsel-none.log");
    const size_t mark = test::DebugLogMark();
    EXPECT_FALSE(user_->LoginFromServersForPaiedUsers("vip1", "vip1pass", message, {}, &outcome));
    EXPECT_EQ(message, "域名解析失败！\n");
    EXPECT_EQ(outcome, Outcome::Network);
    EXPECT_NE(test::DebugLogSince(mark).find("CUser::LoginFromServersForPaiedUsers\t域名解析失败！"),
              std::string::npos);
}

TEST_F(LoginTest, PhoneVerificationAnsweredKeepsItsResultForTheProcess) {
    // A NAT rank shows that the verified path skips the NAT step.
    Json::Value rank;
    // The NAT rank given to phone1 shows that the verified path skips the NAT step: the rank stays
    // "4" in the key, and no NAT steps are recorded.
    rank["rank"] = "4";
    ChangeAccount("phone1", rank);
    {
        // The block ends the desktop side's thread before the checks after it. That thread writes
        // the success code once it sees the request.
        test::DesktopSide desktop(WM_RAVEL_VERIFYSUCCESS);
        const size_t mark = test::DebugLogMark();
        const LoginResult r = Login("phone1", "phone1pass");
        ASSERT_TRUE(r.ok) << r.message;
        EXPECT_EQ(r.outcome, Outcome::Ok);
        EXPECT_TRUE(desktop.SawRequest());
        EXPECT_NE(test::DebugLogSince(mark).find("CUser::Login Wait PhoneNumber Verify Result! "),
                  std::string::npos);
    }
    // The result stays 1 after the login, so the second login later in this test proceeds without
    // waiting.
    EXPECT_EQ(GetVerificationResult(), 1);
    EXPECT_EQ(user_->GetLoginKeys().Key().substr(1, 1), "4");
    EXPECT_TRUE(user_->FindDomain("phone1.example.net", "www").has_value());
    EXPECT_EQ(ClearNatCalls(), 1);
    EXPECT_TRUE(NatSteps().empty());
    EXPECT_TRUE(Posts().empty());

    // A second "05" proceeds at once with the kept result, desktop side or not.
    SetDesktopSideHolds(false);
    const LoginResult again = Login("phone1", "phone1pass");
    EXPECT_TRUE(again.ok) << again.message;
    EXPECT_EQ(Requests("client_login.php").size(), 2u);
}

TEST_F(LoginTest, PhoneVerificationRefusedPostsTheExitCommand) {
    // 19 through the receiving loop, and a value other than 0, 1 and 2 set directly.
    const struct {
        int32_t code;   // written by the desktop side; 0: the result is set directly
        int32_t value;  // set directly when code is 0
    } cases[] = {{WM_RAVEL_VERIFYFAILED, 0}, {0, 7}};
    // Posts are never cleared between rows, so the expected count grows by one per row.
    size_t posts = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // Resets the result that an earlier row or test may have left.
        SetVerificationResult(0);
        std::function<void()> action;
        // With code 0 the desktop side calls the action instead of writing a code. The action sets
        // 7 directly, and the login treats this value as a refusal, just as it does the failure
        // code.
        if (c.code == 0) {
            action = [value = c.value] { SetVerificationResult(value); };
        }
        test::DesktopSide desktop(c.code, action);
        const size_t mark = test::DebugLogMark();
        const LoginResult r = Login("phone1", "phone1pass");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.outcome, Outcome::Refused);
        EXPECT_EQ(r.message, "");
        ASSERT_EQ(Posts().size(), ++posts);
        EXPECT_EQ(Posts().back(), std::make_pair(kMsgCommand, kCmdExit));
        EXPECT_NE(test::DebugLogSince(mark).find("CUser::Login Wait PhoneNumber Verify Result Faile! \n"),
                  std::string::npos);
        EXPECT_FALSE(user_->IsLoggedIn());
        EXPECT_TRUE(OperationLog().empty());
    }
}

TEST_F(LoginTest, PhoneVerificationWaitEndsOnTheStopToken) {
    std::stop_source stop;
    // On seeing the request, the desktop side requests the stop instead of answering. The wait
    // then ends with Stopped, no exit post, and the result unchanged at 0.
    test::DesktopSide desktop(0, [&stop] { stop.request_stop(); });
    const LoginResult r = Login("phone1", "phone1pass", stop.get_token());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.outcome, Outcome::Stopped) << OutcomeName(r.outcome);
    EXPECT_EQ(r.message, "");
    EXPECT_TRUE(desktop.SawRequest());
    EXPECT_TRUE(Posts().empty());
    EXPECT_EQ(GetVerificationResult(), 0);
    EXPECT_FALSE(user_->IsLoggedIn());
}

TEST_F(LoginTest, PhoneVerificationWithoutADesktopSideFailsAtOnce) {
    SetDesktopSideHolds(false);
    // Only a fault would make the stop necessary: the login must end by itself.
    std::stop_source stop;
    // The watchdog stops the login only if it is still running after 60 s.
    std::jthread watchdog([&stop](const std::stop_token& own) {
        if (SleepUnlessStopped(own, std::chrono::seconds(60))) {
            stop.request_stop();
        }
    });
    const size_t mark = test::DebugLogMark();
    const LoginResult r = Login("phone1", "phone1pass", stop.get_token());
    // Assigning an empty jthread requests a stop on the watchdog and joins it, so its sleep ends
    // early.
    watchdog = {};
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.outcome, Outcome::Refused) << OutcomeName(r.outcome);
    EXPECT_EQ(r.message, "");
    EXPECT_NE(test::DebugLogSince(mark).find("Verify Result Faile! no desktop side holds UIMessageEvent"),
              std::string::npos);
    EXPECT_TRUE(Posts().empty());
    EXPECT_EQ(GetVerificationResult(), 0);
    // The desktop UI was still told.
    EXPECT_EQ(TheUserSegments()->uiMessage.ReadInt(), WM_RAVEL_NEED_VERIFY);
}

TEST_F(LoginTest, StopBeforeTheRequestSendsNothing) {
    std::stop_source stop;
    // Already stopped before the call, so the login returns Stopped without sending a request.
    stop.request_stop();
    const LoginResult r = Login("free1", "free1pass", stop.get_token());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.outcome, Outcome::Stopped);
    EXPECT_EQ(r.message, "");
    EXPECT_EQ(RequestLog().size(), 0u);
}

TEST_F(LoginTest, NoCacheMarkerAddsTheTimeOnceAndGoesEitherWay) {
    const std::string marker = os::StateFile(kNoCacheFile);
    // No marker exists yet, so consuming finds nothing.
    EXPECT_FALSE(ConsumeNoCache());
    ASSERT_TRUE(CreateNoCache());
    ASSERT_TRUE(os::PathExists(marker));
    ASSERT_TRUE(Login("free1", "free1pass").ok);
    // The first login consumed the marker and added "&time=" to its request; the second had no
    // marker, so its request has no "&time=".
    EXPECT_FALSE(os::PathExists(marker));
    ASSERT_TRUE(Login("free1", "free1pass").ok);
    const auto logins = Requests("client_login.php");
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_NE(logins[0]["target"].asString().find("&time="), std::string::npos);
    EXPECT_EQ(logins[1]["target"].asString().find("&time="), std::string::npos);

    // Gone also when the login fails.
    SetRoot("HostFreeCom", "closed.test");
    SetRoot("HostPaidCom", "closed.test");
    Names("closed.test", {down1_});
    SetRoot("LoginSvrIP", "");  // the server of the last login would answer
    user_ = std::make_unique<CUser>(state_ + "/tarsel-down.log");
    ASSERT_TRUE(CreateNoCache());
    EXPECT_FALSE(Login("free1", "free1pass").ok);
    EXPECT_FALSE(os::PathExists(marker));
    // The marker is gone, so a second consume finds nothing.
    EXPECT_FALSE(ConsumeNoCache());
}

TEST_F(LoginTest, TheAccountKeepsALongUserNameWhole) {
    const std::string name = test::kChineseUser;
    // Ten characters of three UTF-8 bytes each give 30 bytes.
    ASSERT_EQ(name.size(), 30u);
    const LoginResult r = Login(name, test::kChineseUserPassword);
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(user_->GetUserName(), name);
    EXPECT_EQ(user_->GetPassword(), test::kChineseUserPassword);
    EXPECT_EQ(CUtility::GetRegistryValue(name, "vu").value_or(""), "1");
    // The status slot keeps nine characters (27 bytes), while the user name, the password and the
    // registry key keep all 30 bytes.
    EXPECT_EQ(user_->GetStatusText(kStatusUser), "一二三四五六七八九");  // the slot alone is cut
}

}  // namespace
}  // namespace ravel
