// Outside address detection against the reference service on loopback: the reply checks, the echo from a
// connected socket (stray answers from the service's other address ignored, refusals and stop requests end
// the wait), the client_getIP.php fallback, Lanconn and its shortcut, and the one-hop check's echo re-check
// on a manual clock.
#include "engine/probe/outside_address.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stop_token>
#include <thread>

#include "engine/net/current_server.h"
#include "platform/linux/interface_addresses.h"
#include "platform/linux/udp_exchange.h"
#include "tests/engine/login_fixture.h"
#include "tests/engine/login_test_log.h"

namespace ravel {
namespace {

[[maybe_unused]] const bool g_capture = test::CaptureDebugLog();

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// ---- reply checks -----------------------------------------------------------------------------------------

TEST(OutsideAddressReplies, EchoDatagram) {
    struct Case {
        std::string datagram;
        std::string address;
    };
    const Case cases[] = {
        {std::string("1.2.3.4\0junk", 12), "1.2.3.4"},
        {std::string("1.2.3.4\0", 8), "1.2.3.4"},
        {"255.255.255.255", "255.255.255.255"},
        {"1.2.3.4", "1.2.3.4"},  // no NUL: the whole datagram
        {"", ""},
        {std::string(1, '\0'), ""},
        {std::string(300, '1'), ""},
        {"1.2.3.4x", ""},
        {"1.2.3", ""},
        {" 1.2.3.4", ""},
        {"1.2.3.4\n", ""},
        {"01.002.3.4" + std::string(1, '\0'), "01.002.3.4"},  // still a dotted address, 15 bytes at most
        {"001.002.003.0040", ""},
        {"256.1.1.1", ""},
        {std::string("\0"
                     "1.2.3.4",
                     8),
         ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EchoReplyAddress(c.datagram), c.address) << "datagram of " << c.datagram.size() << " bytes";
    }
}

TEST(OutsideAddressReplies, GetIPReply) {
    struct Case {
        std::string reply;
        std::string address;
    };
    const Case cases[] = {
        {"001.2.3.4", "1.2.3.4"},
        {"001.2.3.4\r\n", "1.2.3.4"},
        {"001.2.3.4\n\n", "1.2.3.4"},
        {"00", ""},
        {"00garbage", ""},
        {"00\r\n", ""},
        {"031.2.3.4", ""},
        {"0", ""},
        {"", ""},
        {"00 1.2.3.4", ""},
        {"001.2.3.4 ", ""},
        {"001.2.3.4\r\nx", ""},
        {"00" + std::string(300, '9'), ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetIPReplyAddress(c.reply), c.address) << "reply [" << c.reply << "]";
    }
}

TEST(OutsideAddressReplies, LocalPublicFilter) {
    const Strings publicOnes = {"1.2.3.4",     "172.15.0.1", "172.32.0.1",  "172.217.0.1", "192.167.1.1",
                                "169.253.0.1", "100.64.0.1", "203.0.113.7", "11.0.0.1"};
    const Strings notPublic = {"10.0.0.1",    "172.16.0.1", "172.31.255.255", "192.168.1.1",
                               "169.254.3.4", "127.0.0.1",  "127.0.1.1",      "",
                               "1.2.3",       "1.2.3.4 "};
    for (const std::string& a : publicOnes) {
        EXPECT_TRUE(IsLocalPublicAddress(a)) << a;
    }
    for (const std::string& a : notPublic) {
        EXPECT_FALSE(IsLocalPublicAddress(a)) << a;
    }
    std::string found = "stale";
    DetectionOptions options;
    options.ownAddresses = [] { return Strings{"192.168.1.2", "10.1.1.1", "172.32.1.1", "203.0.113.7"}; };
    EXPECT_TRUE(GetLocalPublicIP(found, options));
    EXPECT_EQ(found, "172.32.1.1");
    options.ownAddresses = [] { return Strings{"192.168.1.2", "169.254.1.1"}; };
    EXPECT_FALSE(GetLocalPublicIP(found, options));
    EXPECT_EQ(found, "");
}

// The namespace the tests run in has loopback only: no address of its own is listed.
TEST(OutsideAddressInterfaces, LoopbackLeftOut) {
    Strings list = {"stale"};
    ASSERT_EQ(os::ReadUpIPv4Addresses(list), 0);
    for (const std::string& a : list) {
        EXPECT_NE(a.rfind("127.", 0), 0U) << a;
    }
}

// ---- against the reference service -----------------------------------------------------------------------

class OutsideAddressTest : public test::LoginTest {
  protected:
    void SetUp() override {
        LoginTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        SetLanconn(1);
        ResetEchoRecheckTime();
        ASSERT_TRUE(Login("free1", "free1pass").ok);
        ASSERT_EQ(m_CurSvrIpAndAdaptor.ServerIp(), api_);
        ASSERT_EQ(svc_->Control("POST", "/echo", R"({"address": "203.0.113.7"})").status, 200);
        ASSERT_EQ(svc_->Control("DELETE", "/log").status, 200);
        // Short waits: every row that expects no reply would otherwise wait 3 s.
        options_.echoWait = 700ms;
        options_.ownAddresses = [this] { return own_; };
    }

    static Json::Value Fault(const std::string& path, const std::string& mode) {
        Json::Value f;
        f["path"] = path;
        f["mode"] = mode;
        return f;
    }
    static size_t EchoRequests() { return Requests("echo").size(); }

    DetectionOptions options_;
    Strings own_ = {"192.168.7.2"};
};

TEST_F(OutsideAddressTest, EchoRepliesTable) {
    struct Case {
        const char* name;
        Json::Value fault;  // null: none
        std::string address;
    };
    auto reply = [](const std::string& text) {
        Json::Value f = Fault("echo", "reply");
        f["reply"] = text;
        return f;
    };
    Json::Value stray = Fault("echo", "elsewhere");
    stray["reply"] = "198.51.100.1";
    Json::Value strayThenGenuine = stray;
    strayThenGenuine["genuine"] = true;
    const Case cases[] = {
        {"genuine", Json::Value(), "203.0.113.7"},
        {"NUL and junk", reply(std::string("1.2.3.4\0junk", 12)), "1.2.3.4"},
        {"empty", reply(""), ""},
        {"300 bytes", reply(std::string(300, '7')), ""},
        {"trailing letter", reply("1.2.3.4x"), ""},
        {"three parts", reply("1.2.3"), ""},
        {"from the other address", stray, ""},
        {"other address, then the genuine reply", strayThenGenuine, "203.0.113.7"},
        {"dropped", Fault("echo", "close"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(svc_->Control("DELETE", "/faults").status, 200);
        if (!c.fault.isNull()) {
            AddFault(c.fault);
        }
        std::string address = "stale";
        EXPECT_EQ(_GetMyOutIP_udp_server(*user_, address, options_), !c.address.empty());
        EXPECT_EQ(address, c.address);
    }
    // Every request carried the account's values, NUL-terminated.
    const auto requests = Requests("echo");
    ASSERT_EQ(requests.size(), std::size(cases));
    const LoginKeys keys = user_->GetLoginKeys();
    EXPECT_EQ(requests[0]["body"].asString(),
              "free1;" + std::string(keys.Key()) + ";" + std::string(keys.RandText()) + std::string(1, '\0'));
    const std::string log = test::DebugLogText();
    EXPECT_NE(log.find("UDP Host:" + api_ + " " + api_), std::string::npos);
    EXPECT_NE(log.find("_GetMyOutIP_udp_server:" + api_), std::string::npos);
    EXPECT_NE(log.find("_GetMyOutIP_udp_server:failed Server:" + api_), std::string::npos);
}

TEST_F(OutsideAddressTest, HttpFallbackTable) {
    struct Case {
        const char* name;
        Json::Value httpFault;  // null: none
        std::string address;
    };
    auto reply = [](const std::string& text) {
        Json::Value f = Fault("client_getIP.php", "reply");
        f["reply"] = text;
        return f;
    };
    const Case cases[] = {
        {"genuine", Json::Value(), "203.0.113.7"}, {"line end trimmed", reply("001.2.3.4\r\n"), "1.2.3.4"},
        {"code alone", reply("00"), ""},           {"garbage after the code", reply("00garbage"), ""},
        {"other code", reply("03"), ""},           {"no reply", Fault("client_getIP.php", "close"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(svc_->Control("DELETE", "/faults").status, 200);
        AddFault(Fault("echo", "close"));
        if (!c.httpFault.isNull()) {
            AddFault(c.httpFault);
        }
        SetLanconn(0);  // no own public address: the shortcut is not taken, and Lanconn is rewritten
        std::string address = "stale";
        int lanconn = -1;
        EXPECT_EQ(GetMyOutIP(*user_, address, lanconn, options_), !c.address.empty());
        EXPECT_EQ(address, c.address);
        EXPECT_EQ(lanconn, 1);
        EXPECT_EQ(GetLanconn(), 1);
    }
    const auto queries = Requests("client_getIP.php");
    EXPECT_GE(queries.size(), std::size(cases));
    for (const auto& q : queries) {
        EXPECT_EQ(q["query"]["user_name"].asString(), "free1");
    }
    const std::string log = test::DebugLogText();
    for (const char* line :
         {"GetMyOutIP \n", "GetMyOutIP_udp \n", "GetMyOutIP tcp \n", "GetMyOutIP tcp End\n"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
}

TEST_F(OutsideAddressTest, EchoAnswersWithoutHttp) {
    std::string address;
    int lanconn = -1;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(GetMyOutIP(*user_, address, lanconn, options_));
    const auto took = std::chrono::steady_clock::now() - start;
    std::printf("detection by echo: %.1f ms\n", std::chrono::duration<double, std::milli>(took).count());
    EXPECT_EQ(address, "203.0.113.7");
    EXPECT_EQ(lanconn, 1);
    EXPECT_EQ(EchoRequests(), 1U);
    EXPECT_TRUE(Requests("client_getIP.php").empty());
}

TEST_F(OutsideAddressTest, RefusedEchoFallsBackAtOnce) {
    // The HTTP fallback goes to the same server; with every listener closed both fail, and the echo does so
    // without waiting: the wait given is far beyond the test's time-out.
    Json::Value refuse;
    refuse["mode"] = "refuse";
    refuse["server"] = api_;
    AddFault(refuse);
    options_.echoWait = 1h;
    std::string address = "stale";
    int lanconn = -1;
    EXPECT_FALSE(GetMyOutIP(*user_, address, lanconn, options_));
    EXPECT_EQ(address, "");
    EXPECT_EQ(lanconn, 1);
    EXPECT_EQ(GetLanconn(), 1);
}

TEST_F(OutsideAddressTest, HttpDetectionTimed) {
    AddFault(Fault("echo", "close"));
    options_.echoWait = 300ms;
    std::string address;
    int lanconn = -1;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(GetMyOutIP(*user_, address, lanconn, options_));
    const auto took = std::chrono::steady_clock::now() - start;
    std::printf("detection by HTTP after a %lld ms echo wait: %.1f ms\n",
                static_cast<long long>(options_.echoWait.count()),
                std::chrono::duration<double, std::milli>(took).count());
    EXPECT_EQ(address, "203.0.113.7");
}

TEST_F(OutsideAddressTest, LanconnShortcut) {
    // The echo tells an address that is not the machine's own: Lanconn 1, and the next call asks again.
    own_ = {"10.0.0.2", "198.51.100.20"};
    std::string address;
    int lanconn = -1;
    EXPECT_TRUE(GetMyOutIP(*user_, address, lanconn, options_));
    EXPECT_EQ(lanconn, 1);
    EXPECT_TRUE(GetMyOutIP(*user_, address, lanconn, options_));
    EXPECT_EQ(EchoRequests(), 2U);

    // The machine holds the address the echo tells: Lanconn 0, and then no request at all.
    own_ = {"10.0.0.2", "203.0.113.7"};
    EXPECT_TRUE(GetMyOutIP(*user_, address, lanconn, options_));
    EXPECT_EQ(address, "203.0.113.7");
    EXPECT_EQ(lanconn, 0);
    EXPECT_EQ(GetLanconn(), 0);
    EXPECT_EQ(EchoRequests(), 3U);
    lanconn = -1;
    EXPECT_TRUE(GetMyOutIP(*user_, address, lanconn, options_));
    EXPECT_EQ(address, "203.0.113.7");
    EXPECT_EQ(lanconn, 0);
    EXPECT_EQ(EchoRequests(), 3U);
    EXPECT_TRUE(Requests("client_getIP.php").empty());

    // The own address is gone: the next call goes to the network again.
    own_ = {"10.0.0.2"};
    EXPECT_TRUE(GetMyOutIP(*user_, address, lanconn, options_));
    EXPECT_EQ(lanconn, 1);
    EXPECT_EQ(EchoRequests(), 4U);
}

TEST_F(OutsideAddressTest, OneHopCheckRechecksOncePerMinute) {
    ManualClock clock;
    int hops = 0;
    int hopResult = 1;
    const OneHopCheck oneHop = [&](std::string_view address) {
        EXPECT_EQ(address, "203.0.113.7");
        ++hops;
        return hopResult;
    };
    // Within 60 s of the first call: the one-hop result, never an echo.
    for (int i = 0; i < 3; ++i) {
        hopResult = i % 2;
        EXPECT_EQ(CheckPublicNatIpStatusPing(*user_, oneHop, "203.0.113.7", clock, options_), hopResult);
        clock.Advance(20s);
    }
    EXPECT_EQ(EchoRequests(), 0U);  // 60 s have passed: not more than the interval
    EXPECT_EQ(CheckPublicNatIpStatusPing(*user_, oneHop, "203.0.113.7", clock, options_), hopResult);
    EXPECT_EQ(EchoRequests(), 0U);

    struct Case {
        const char* name;
        const char* told;  // the echo's address; nullptr: the echo is dropped
        int result;
    };
    const Case cases[] = {
        {"same address", "203.0.113.7", 1}, {"new address", "203.0.113.8", 0}, {"no echo", nullptr, 1}};
    hopResult = 0;
    size_t echoes = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(svc_->Control("DELETE", "/faults").status, 200);
        if (c.told == nullptr) {
            AddFault(Fault("echo", "close"));
        } else {
            ASSERT_EQ(svc_->Control("POST", "/echo", std::string(R"({"address": ")") + c.told + "\"}").status,
                      200);
        }
        clock.Advance(60001ms);
        EXPECT_EQ(CheckPublicNatIpStatusPing(*user_, oneHop, "203.0.113.7", clock, options_), c.result);
        EXPECT_EQ(EchoRequests(), ++echoes);
        // Right after a re-check the next call is the one-hop result again.
        EXPECT_EQ(CheckPublicNatIpStatusPing(*user_, oneHop, "203.0.113.7", clock, options_), 0);
        EXPECT_EQ(EchoRequests(), echoes);
    }
    EXPECT_EQ(hops, 4 + 2 * static_cast<int>(std::size(cases)));
    const std::string log = test::DebugLogText();
    EXPECT_NE(log.find("CUser::CheckPublicNatIpStatusPing newIP:203.0.113.7 Result:0 \n"), std::string::npos);
    EXPECT_NE(log.find("CUser::CheckPublicNatIpStatusPing Find new IP[203.0.113.8] ,old IP[203.0.113.7] \n"),
              std::string::npos);
}

// ---- the connected exchange itself
// -------------------------------------------------------------------------

TEST_F(OutsideAddressTest, ExchangeEndsOnRefusalAndStop) {
    std::string reply = "stale";
    // Nothing listens on the port: the peer's "port unreachable" ends the wait, which would otherwise
    // outlast the test's time-out.
    EXPECT_EQ(os::UdpExchange(api_, 9, "x", 64, 1h, {}, reply), ECONNREFUSED);
    EXPECT_EQ(reply, "");
    EXPECT_EQ(os::UdpExchange("1.2.3", 5353, "x", 64, 1h, {}, reply), EINVAL);

    // A stop request ends a wait for a reply that never comes (the echo drops the datagram).
    AddFault(Fault("echo", "close"));
    std::stop_source stop;
    std::jthread stopper([&] { stop.request_stop(); });
    EXPECT_EQ(os::UdpExchange(api_, 5353, std::string("a;b;c") + '\0', 64, 1h, stop.get_token(), reply),
              ECANCELED);
    stopper.join();
    EXPECT_EQ(os::UdpExchange(api_, 5353, "a;b;c", 64, 1h, stop.get_token(), reply), ECANCELED);
}

}  // namespace
}  // namespace ravel
