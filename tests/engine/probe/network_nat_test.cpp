// The line classification and the outside address detection in the network test bed: two lines that tell
// different addresses, the carrier's router at the chosen hop (private, shared or public address), the
// carrier page; detection after the outside address changed, and a client that holds the outside address
// itself (no request once Lanconn is 0). The page search and the hop check as pure functions first.
// The bed tests need root and namespaces (they skip without, and fail with CI=true).
#include "engine/probe/network_nat.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/text_encoding.h"
#include "engine/account/user.h"
#include "engine/net/current_server.h"
#include "engine/probe/outside_address.h"
#include "engine/probe/ping.h"
#include "platform/utility.h"
#include "protocol/server_messages.h"
#include "tests/engine/login_test_log.h"
#include "tests/support/test_env.h"
#include "tests/support/testbed.h"

namespace ravel {
namespace {

[[maybe_unused]] const bool g_capture = test::CaptureDebugLog();

using namespace std::chrono_literals;

std::string Gbk(const std::string& utf8) {
    return ConvertEncoding(utf8, "UTF-8", "GBK").value_or("(no GBK)");
}

// ---- pure checks ------------------------------------------------------------------------------------------

TEST(LineClassPure, CarrierNameInTheGbkPage) {
    // "通" follows "铁" in the first name; its GBK bytes are those of "联通" too. 0xB6 0xD2 0xC6 0xB6 0xAF
    // holds the bytes of "移动" from its second byte on, where no character starts.
    const std::string misaligned = std::string("\xB6\xD2\xC6\xB6\xAF\xB0", 6);
    struct Case {
        std::string page;
        int carrier;
    };
    const Case cases[] = {
        {Gbk("<p>来自：中国铁通</p>"), 1},
        {Gbk("来自：移动"), 2},
        {Gbk("长城宽带"), 3},
        {Gbk("长城宽带 移动 铁通"), 1},  // asked in the fixed order, not by position
        {Gbk("来自：电信"), 0},
        {Gbk("联通"), 0},
        {"移动", 0},  // UTF-8, not GBK
        {"", 0},
        {misaligned, 0},
        {"a" + misaligned.substr(1), 2},  // after a one-byte character the name starts on a character
        {std::string(kCarrierPageLimit - 4, 'x') + Gbk("移动"), 2},
        {std::string(kCarrierPageLimit - 3, 'x') + Gbk("移动"), 0},  // beyond the searched part
        {std::string(kCarrierPageLimit + 10, '\xD2'), 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FindCarrierName(c.page), c.carrier) << "page of " << c.page.size() << " bytes";
    }
}

TEST(LineClassPure, PrivateCarrierHop) {
    for (const char* hop :
         {"10.0.0.1", "10.255.1.1", "172.16.0.1", "172.31.0.1", "010.1.1.1", "172.016.0.1"}) {
        EXPECT_TRUE(IsCarrierPrivateHop(hop)) << hop;
    }
    for (const char* hop : {"172.217.0.1", "172.15.0.1", "172.32.0.1", "100.64.0.1", "192.168.1.1",
                            "11.0.0.1", "1.10.0.1", "", "10.0.0", "10.0.0.1 ", "10.0.0.1x", "172.16.0.1.5"}) {
        EXPECT_FALSE(IsCarrierPrivateHop(hop)) << hop;
    }
}

// A stop requested before the call: nothing is asked, looked up or sent.
TEST(LineClassPure, StoppedBeforeItStarts) {
    std::stop_source stop;
    stop.request_stop();
    CPing ping(PingSocket::None);
    LineFindings found;
    found.first = "stale";
    NetworkNatOptions options;
    options.stop = stop.get_token();
    const size_t mark = test::DebugLogMark();
    EXPECT_EQ(IsNetworkNAT(ping, options, &found), kLineDirect);
    EXPECT_EQ(found.first, "");
    EXPECT_EQ(found.ttl, 0);
    const std::string log = test::DebugLogSince(mark);
    EXPECT_EQ(log.find("Query:"), std::string::npos) << log;
    EXPECT_NE(log.find("IsNetworkNAT IP:,\n"), std::string::npos) << log;
}

// ---- in the test bed --------------------------------------------------------------------------------------

class BedTest : public test::IsolatedTest {
  protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        SetLanconn(1);
        ResetEchoRecheckTime();
    }
    void TearDown() override {
        unsetenv("RAVEL_RESOLV_CONF");
        ResetCurrentServerAddress();
        m_CurSvrIpAndAdaptor.SetServerIp("");
        SetLanconn(1);
        ResetEchoRecheckTime();
        IsolatedTest::TearDown();
    }

    // A bed with these options and every host of the client set to the bed's addresses; false (with a
    // failure) when it could not be made.
    bool BringUp(test::TestBed::Options options = {}) {
        bed_ = std::make_unique<test::TestBed>(options);
        if (!bed_->ok()) {
            ADD_FAILURE() << bed_->error();
            return false;
        }
        api1_ = bed_->Value("API1");
        api2_ = bed_->Value("API2");
        CUtility::EnsureRegistryRoot();
        for (const char* name : {"HostFreeCom", "HostFreeCn", "HostPaidCom", "HostPaidCn", "HostPing",
                                 "HostProbe1", "HostProbe2", "HostProbe3", "HostProbe4"}) {
            CUtility::SetRegistryValue("", name, api1_);
        }
        CUtility::SetRegistryValue("", "IPEchoPage", "http://" + api1_ + "/client_ipinfo.php");
        // The engine's own lookups ask the bed's name server.
        setenv("RAVEL_RESOLV_CONF", bed_->Value("RESOLV_CONF").c_str(), 1);
        SetCurrentServerAddress(api1_);
        m_CurSvrIpAndAdaptor.SetServerIp(api1_);
        return true;
    }

    void Fault(const std::string& json) {
        ASSERT_EQ(bed_->Control("POST", "/faults", json).status, 200) << json;
    }
    void Carrier(const std::string& name) {
        ASSERT_EQ(bed_->Control("POST", "/ipinfo", R"({"carrier": ")" + name + "\"}").status, 200);
    }
    size_t Requests() const {
        Json::Value log;
        Json::Reader().parse(bed_->Control("GET", "/log").body, log);
        return log["entries"].size();
    }

    // IsNetworkNAT on the client host with a fresh CPing over the raw socket.
    int Classify(LineFindings& findings) const {
        int result = -1;
        EXPECT_TRUE(bed_->In("client", [&] {
            CPing ping(PingSocket::Raw);
            ASSERT_TRUE(ping.IsUsable());
            NetworkNatOptions options;
            options.timeoutMs = 3000;
            result = IsNetworkNAT(ping, options, &findings);
        }));
        return result;
    }

    std::unique_ptr<test::TestBed> bed_;
    std::string api1_;
    std::string api2_;
};

class LineClassBedTest : public BedTest {};

TEST_F(LineClassBedTest, TwoLinesThenThePage) {
    RAVEL_REQUIRE_NAMESPACES();
    ASSERT_TRUE(BringUp());
    const std::string outside = bed_->Value("OUTSIDE");

    // Both lines (the second through the echo host's name in the bed's name server) see the router's
    // address; the TTL-3 echo reaches the public side; the page names an ordinary carrier.
    LineFindings found;
    const size_t mark = test::DebugLogMark();
    EXPECT_EQ(Classify(found), kLineDirect);
    EXPECT_EQ(found.first, outside);
    EXPECT_EQ(found.second, outside);
    EXPECT_EQ(found.ttl, 3);  // the client host's eth0 is up with an address
    EXPECT_EQ(found.hop, api1_);
    EXPECT_EQ(found.carrier, 0);
    const std::string log = test::DebugLogSince(mark);
    EXPECT_NE(log.find("Query:http://" + api1_ + ":5353/client_getIP.php? 00" + outside), std::string::npos)
        << log;
    EXPECT_NE(log.find("IsNetworkNAT IP:" + outside + "," + outside + "\n"), std::string::npos) << log;

    // The second line is told another address: translated, without a ping or the page.
    CUtility::SetRegistryValue("", "HostEchoSecondLine", api2_);
    Fault(R"({"path": "client_getIP.php", "server": ")" + api2_ +
          R"(", "mode": "reply", "reply": "00198.18.0.9"})");
    EXPECT_EQ(Classify(found), kLineTranslated);
    EXPECT_EQ(found.second, "198.18.0.9");
    EXPECT_EQ(found.ttl, 0);

    // A second line that tells no dotted address counts as none: the steps go on.
    ASSERT_EQ(bed_->Control("DELETE", "/faults").status, 200);
    Fault(R"({"path": "client_getIP.php", "server": ")" + api2_ + R"(", "mode": "reply", "reply": "00x.y"})");
    Carrier("中国移动");
    EXPECT_EQ(Classify(found), kLineCarrierMarked);
    EXPECT_EQ(found.second, "");
    EXPECT_EQ(found.carrier, 2);

    // Without the page: no carrier found.
    Fault(R"({"path": "client_ipinfo.php", "mode": "close"})");
    EXPECT_EQ(Classify(found), kLineDirect);
}

// The carrier's second hop (TTL 3 from the client: router, first hop, second hop) answers from each address.
TEST_F(LineClassBedTest, CarrierRouterAtTheChosenHop) {
    RAVEL_REQUIRE_NAMESPACES();
    struct Case {
        const char* hop;
        const char* carrier;
        int result;
    };
    const Case cases[] = {
        {"172.31.0.1", "中国移动", kLineTranslated},  // private: the page is not asked
        {"100.64.0.1", "电信", kLineDirect},          // shared address space: on to the page
        {"172.217.0.1", "中国移动", kLineCarrierMarked},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hop);
        test::TestBed::Options options;
        options.carriers = {"100.65.0.1", c.hop};
        ASSERT_TRUE(BringUp(options));
        Carrier(c.carrier);
        LineFindings found;
        EXPECT_EQ(Classify(found), c.result);
        EXPECT_EQ(found.ttl, 3);
        EXPECT_EQ(found.hop, c.hop);
        const size_t pages = [&] {
            Json::Value log;
            Json::Reader().parse(bed_->Control("GET", "/log").body, log);
            size_t n = 0;
            for (const auto& entry : log["entries"]) {
                n += entry["path"].asString() == "client_ipinfo.php" ? 1 : 0;
            }
            return n;
        }();
        EXPECT_EQ(pages, c.result == kLineTranslated ? 0U : 1U);
        bed_.reset();
    }
}

// ---- detection in the bed
// -----------------------------------------------------------------------------------

class DetectionBedTest : public BedTest {
  protected:
    void LogIn() {
        LoadServerMessageTexts();
        ASSERT_TRUE(bed_->In("client", [&] {
            std::string message;
            ASSERT_TRUE(CUser::Instance().Login("free1", "free1pass", message)) << message;
        }));
    }
};

TEST_F(DetectionBedTest, NewOutsideAddressIsSeenByTheOneHopCheckAndTheDetection) {
    RAVEL_REQUIRE_NAMESPACES();
    ASSERT_TRUE(BringUp());
    LogIn();
    const std::string before = bed_->Value("OUTSIDE");
    const std::string after = "203.0.113.77";
    ManualClock clock;
    CUser& user = CUser::Instance();
    ASSERT_TRUE(bed_->In("client", [&] {
        CPing ping(PingSocket::Raw);
        ASSERT_TRUE(ping.IsUsable());
        const OneHopCheck oneHop = [&](std::string_view address) {
            return ping.Ping(std::string(address), 1) ? 1 : 0;
        };
        std::string address;
        int lanconn = -1;
        ASSERT_TRUE(GetMyOutIP(user, address, lanconn));
        EXPECT_EQ(address, before);
        EXPECT_EQ(lanconn, 1);
        // The router holds the address: it answers the TTL-1 echo.
        EXPECT_EQ(CheckPublicNatIpStatusPing(user, oneHop, address, clock), 1);
        clock.Advance(60001ms);
        EXPECT_EQ(CheckPublicNatIpStatusPing(user, oneHop, address, clock), 1);  // the echo agrees
    }));
    ASSERT_TRUE(bed_->SetOutsideAddress(after));
    ASSERT_TRUE(bed_->In("client", [&] {
        CPing ping(PingSocket::Raw);
        const OneHopCheck oneHop = [&](std::string_view address) {
            return ping.Ping(std::string(address), 1) ? 1 : 0;
        };
        // The old address is gone from the router: its TTL-1 echo ends there unanswered.
        EXPECT_EQ(CheckPublicNatIpStatusPing(user, oneHop, before, clock), 0);
        clock.Advance(60001ms);
        EXPECT_EQ(CheckPublicNatIpStatusPing(user, oneHop, before, clock), 0);  // the echo tells another
        std::string address;
        int lanconn = -1;
        ASSERT_TRUE(GetMyOutIP(user, address, lanconn));
        EXPECT_EQ(address, after);
        EXPECT_EQ(lanconn, 1);
        EXPECT_EQ(CheckPublicNatIpStatusPing(user, oneHop, address, clock), 1);
    }));
}

TEST_F(DetectionBedTest, ClientHoldingTheOutsideAddressAsksOnce) {
    RAVEL_REQUIRE_NAMESPACES();
    test::TestBed::Options options;
    options.direct = true;
    ASSERT_TRUE(BringUp(options));
    const std::string outside = bed_->Value("OUTSIDE");
    EXPECT_EQ(bed_->Value("CLIENT_ADDR"), outside);
    LogIn();
    CUser& user = CUser::Instance();
    std::string address;
    int lanconn = -1;
    ASSERT_TRUE(bed_->In("client", [&] {
        ASSERT_TRUE(GetMyOutIP(user, address, lanconn));  // asks the echo once
    }));
    EXPECT_EQ(address, outside);
    EXPECT_EQ(lanconn, 0);
    EXPECT_EQ(GetLanconn(), 0);
    const size_t requests = Requests();
    ASSERT_TRUE(bed_->In("client", [&] {
        for (int i = 0; i < 3; ++i) {
            lanconn = -1;
            ASSERT_TRUE(GetMyOutIP(user, address, lanconn));
            EXPECT_EQ(address, outside);
            EXPECT_EQ(lanconn, 0);
        }
    }));
    EXPECT_EQ(Requests(), requests);

    // The address changes on the client itself: the shortcut hands out the new one, still without a request.
    ASSERT_TRUE(bed_->SetOutsideAddress("198.18.0.20"));
    ASSERT_TRUE(bed_->In("client", [&] { ASSERT_TRUE(GetMyOutIP(user, address, lanconn)); }));
    EXPECT_EQ(address, "198.18.0.20");
    EXPECT_EQ(lanconn, 0);
    EXPECT_EQ(Requests(), requests);
}

}  // namespace
}  // namespace ravel
