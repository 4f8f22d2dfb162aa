// CDDNSServerApi against the reference service: the server-list rules with configured host names, every
// operation with its success test, the GBK wire encoding of texts and signatures, "LoginSvrIP",
// ErrorToClientMsg on the service's refusals, and a login ended by a stop request.
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <stop_token>
#include <thread>

#include "base/stop_wait.h"
#include "platform/utility.h"
#include "protocol/api_codec.h"
#include "protocol/ddns_server_api.h"
#include "protocol/json_envelope.h"
#include "protocol/name_resolver.h"
#include "protocol/server_messages.h"
#include "protocol/service_hosts.h"
#include "tests/support/refsvc_process.h"
#include "tests/support/test_env.h"

namespace ravel {

// Found by GoogleTest through the argument's namespace.
[[maybe_unused]] static void PrintTo(const RobustHTTPClient::Server& s, std::ostream* os) {
    *os << s.address << ":" << s.port << "/" << s.hostName;
}

namespace {

using Entries = std::vector<RobustHTTPClient::Server>;

// One reference service process serves the whole suite. Each test resets it, points the four
// service host names at loopback addresses through a test resolver, and loads the message texts.
class DDNSServerApiTest : public test::IsolatedTest {
  protected:
    static void SetUpTestSuite() {
        // Only api_ is passed to the reference service; down_ is a second loopback address that no
        // one serves.
        down_ = test::LoopbackAddress(21);  // nothing listens here
        api_ = test::LoopbackAddress(22);
        svc_ = std::make_unique<test::RefSvcProcess>(test::RefSvcProcess::Options{{api_}, {}, {}, {}});
    }
    static void TearDownTestSuite() { svc_.reset(); }

    void SetUp() override {
        IsolatedTest::SetUp();
        ASSERT_TRUE(svc_->ok()) << svc_->error();
        // The service is shared by the suite, so it is reset before each test.
        ASSERT_EQ(svc_->Control("POST", "/reset").status, 200);
        CUtility::EnsureRegistryRoot();
        // Every host the client may name is a test name that only our resolver knows.
        const std::map<std::string, std::string> names = {{"free-com.test", down_},
                                                          {"free-cn.test", api_},
                                                          {"paid-com.test", api_},
                                                          {"paid-cn.test", api_}};
        // free-com.test maps to down_, where nothing listens, so any request that tries the free
        // .com host first must fall through to free-cn.test.
        SetRoot("HostFreeCom", "free-com.test");
        SetRoot("HostFreeCn", "free-cn.test");
        SetRoot("HostPaidCom", "paid-com.test");
        SetRoot("HostPaidCn", "paid-cn.test");
        resolved_.clear();
        // Counts each lookup per host. A host not in the map resolves to an empty list.
        SetHostResolver([names](std::string_view host) {
            ++resolved_[std::string(host)];
            const auto it = names.find(std::string(host));
            return it == names.end() ? std::vector<std::string>() : std::vector<std::string>{it->second};
        });
        LoadServerMessageTexts();
    }
    void TearDown() override {
        SetHostResolver({});
        // Undoes the account name set by ServerListRules, which makes "vu" be read from alice's
        // settings.
        CUtility::SetAccountUserName("");
        IsolatedTest::TearDown();
    }

    static void SetRoot(const char* name, const std::string& value) {
        CUtility::SetRegistryValue("", name, value);
    }
    // Adds a fault rule to the reference service. The rules used here name a path and a mode of
    // "message", "reply" or "hang".
    static void AddFault(const Json::Value& fault) {
        Json::StreamWriterBuilder w;
        ASSERT_EQ(svc_->Control("POST", "/faults", Json::writeString(w, fault)).status, 200);
    }
    static Json::Value LogEntries() {
        Json::Value log;
        std::istringstream in(svc_->Control("GET", "/log").body);
        Json::CharReaderBuilder builder;
        std::string errors;
        EXPECT_TRUE(Json::parseFromStream(builder, in, &log, &errors)) << errors;
        return log["entries"];
    }
    // Logs user in on the reference service; the login values of the reply.
    test::LoginValues LoginOk(const std::string& user, const std::string& password) {
        // A separate object with only api_ in its list, so the login goes straight to the live
        // service.
        CDDNSServerApi api({api_});
        std::string reply;
        EXPECT_TRUE(api.Login(user, password, false, reply)) << reply;
        test::LoginValues values = test::ParseLoginReply(reply);
        EXPECT_EQ(values.code, "00") << reply;
        return values;
    }

    static inline std::map<std::string, int> resolved_;  // requests run on the test's thread
    static inline std::string down_;
    static inline std::string api_;
    static inline std::unique_ptr<test::RefSvcProcess> svc_;
};

TEST_F(DDNSServerApiTest, ServerListRules) {
    const struct {
        std::vector<std::string> given;
        const char* vu;
        const char* loginSvrIP;
        Entries entries;
    } cases[] = {
        {{"10.0.0.1", "srv.test"},
         "0",
         "",
         {{"10.0.0.1", 5353, "free-com.test"}, {"srv.test", 5353, "free-com.test"}}},
        {{}, "0", "", {{"free-com.test", 5353, "free-com.test"}, {"free-cn.test", 5353, "free-cn.test"}}},
        {{}, "1", "", {{"paid-com.test", 5353, "paid-com.test"}, {"paid-cn.test", 5353, "paid-cn.test"}}},
        {{},
         "0",
         "192.0.2.7",
         {{"free-com.test", 5353, "free-com.test"},
          {"free-cn.test", 5353, "free-cn.test"},
          {"192.0.2.7", 5353, "free-com.test"}}},
        // Given addresses always name the free host; the appended login server follows "vu".
        {{"10.0.0.1"},
         "2",
         "192.0.2.7",
         {{"10.0.0.1", 5353, "free-com.test"}, {"192.0.2.7", 5353, "paid-com.test"}}},
        {{},
         "0",
         "255.255.255.255",
         {{"free-com.test", 5353, "free-com.test"}, {"free-cn.test", 5353, "free-cn.test"}}},
        {{},
         "0",
         "srv.test",
         {{"free-com.test", 5353, "free-com.test"}, {"free-cn.test", 5353, "free-cn.test"}}},
        {{}, "x", "", {{"free-com.test", 5353, "free-com.test"}, {"free-cn.test", 5353, "free-cn.test"}}},
    };
    CUtility::SetAccountUserName("alice");
    for (const auto& c : cases) {
        CUtility::SetRegistryValue("alice", "vu", c.vu);
        SetRoot("LoginSvrIP", c.loginSvrIP);
        const CDDNSServerApi api(c.given);
        EXPECT_EQ(api.Client().Servers(), c.entries) << "vu " << c.vu << " LoginSvrIP " << c.loginSvrIP;
        EXPECT_EQ(api.Client().TimeoutMs(), 5000);
        // No request has been made yet, so there is no current server.
        EXPECT_EQ(api.CurrentServerAddress(), "");
    }
}

TEST_F(DDNSServerApiTest, HostNamesHaveDefaultsAndRootSettings) {
    // An empty setting falls back to the built-in default, and spaces around a set value are
    // trimmed.
    SetRoot("HostFreeCom", "");
    EXPECT_EQ(GetServiceHost(ServiceHost::FreeCom), "ddns.pelorin.com");
    SetRoot("HostFreeCom", "  other.test ");
    EXPECT_EQ(GetServiceHost(ServiceHost::FreeCom), "other.test");
    // The two true arguments select paid-cn.test among the four hosts set in SetUp.
    EXPECT_EQ(MainHostName(true, true), "paid-cn.test");
    // Every row has a setting and a default, and the setting names are distinct.
    std::map<std::string, int> seen;
    // Duplicate setting names would push a count in seen above 1.
    for (const auto& row : ServiceHostSettings()) {
        EXPECT_NE(std::string(row.defaultValue), "");
        EXPECT_EQ(++seen[row.valueName], 1) << row.valueName;
    }
    EXPECT_EQ(ProbeHosts().size(), 4u);
}

// With no servers given, the free list is used. free-com.test resolves to down_, so the login
// fails over to free-cn.test, and the address that name resolved to, api_, is stored as
// LoginSvrIP.
TEST_F(DDNSServerApiTest, EmptyListGoesToFreeComThenFreeCnAndStoresLoginSvrIP) {
    CDDNSServerApi api;
    std::string reply;
    EXPECT_TRUE(api.Login("free1", "free1pass", false, reply)) << reply;
    EXPECT_EQ(reply.substr(0, 2), "00");
    EXPECT_EQ(api.CurrentServerAddress(), "free-cn.test");
    EXPECT_EQ(CUtility::GetRootRegistryValue("LoginSvrIP"), api_);
    // Only one request reached the service; the attempt at down_ never arrived.
    const Json::Value entries = LogEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["path"].asString(), "client_login.php");

    // The next object appends the stored server, and a later request on the same object starts at .cn.
    const CDDNSServerApi next;
    // Three entries: the two free hosts plus the stored LoginSvrIP.
    ASSERT_EQ(next.Client().Servers().size(), 3u);
    EXPECT_EQ(next.Client().Servers()[2].address, api_);
    // This is the lookup count for free-com.test before a second request on api. It must not grow,
    // because that object now starts at the server that answered.
    const int comTried = resolved_["free-com.test"];
    EXPECT_GT(comTried, 0);
    std::string list;
    EXPECT_TRUE(api.GetDomainList("free1", "k", "r", list));
    // "k" is not a session key, so the service answers "03".
    EXPECT_EQ(list, "03");
    EXPECT_EQ(resolved_["free-com.test"], comTried);  // not tried again
    EXPECT_EQ(LogEntries().size(), 2u);
}

TEST_F(DDNSServerApiTest, LoginSvrIPStoredEvenWhenTheLoginFails) {
    // LoginSvrIP is overwritten with the server that answered, even though "01" is a refusal.
    SetRoot("LoginSvrIP", "192.0.2.1");
    {
        CDDNSServerApi api({api_});
        std::string reply;
        EXPECT_TRUE(api.Login("free1", "wrong", false, reply));  // "01" is a result code
        EXPECT_EQ(reply, "01");
    }
    EXPECT_EQ(CUtility::GetRootRegistryValue("LoginSvrIP"), api_);
    // No server answers: false, an empty reply, and the last server tried is stored.
    SetRoot("LoginSvrIP", "");
    // Only down_ is given, and nothing listens there.
    CDDNSServerApi api({down_});
    std::string reply = "old";
    EXPECT_FALSE(api.Login("free1", "free1pass", true, reply));
    EXPECT_EQ(reply, "");
    EXPECT_EQ(CUtility::GetRootRegistryValue("LoginSvrIP"), down_);
}

TEST_F(DDNSServerApiTest, LoginRequestCarriesTheGbkPasswordByteExactly) {
    // version and vendor are read from root settings into the query.
    SetRoot("version", "4.2.4");
    SetRoot("vendor", "test-vendor");
    CDDNSServerApi api({api_});
    std::string reply;
    ASSERT_TRUE(api.Login("gbkuser", "a b&中文", true, reply)) << reply;
    EXPECT_EQ(reply.substr(0, 2), "00");
    const Json::Value entries = LogEntries();
    ASSERT_EQ(entries.size(), 1u);
    // The logged target must carry the password encoded as in the codec test, "a+b%26" followed by
    // one %XX per GBK byte, with the other fields in this order.
    const std::string target = entries[0]["target"].asString();
    EXPECT_NE(target.find(
                  "/client_login.php?user_name=gbkuser&passwd=a+b%26%D6%D0%CE%C4&agent=windows&version=4.2.4"
                  "&clientkey="),
              std::string::npos)
        << target;
    EXPECT_NE(target.find("&vendor=test-vendor&cversion=1.1&time="), std::string::npos) << target;
    EXPECT_NE(target.find("&osver="), std::string::npos) << target;
}

TEST_F(DDNSServerApiTest, SessionOperationsAndTheirSuccessTests) {
    // Each operation has its own success test. GetDomainList returns true for any result code, so
    // "03" still gives true, while GetOutIPByDDNSHttp and SubmitIPToServer give false on "03" and
    // "05".
    const test::LoginValues v = LoginOk("free1", "free1pass");
    CDDNSServerApi api({api_});
    std::string reply;
    EXPECT_TRUE(api.GetDomainList("free1", v.key, v.randText, reply));
    EXPECT_EQ(reply.substr(0, 2), "00");
    EXPECT_NE(reply.find("free1.example.net"), std::string::npos) << reply;
    EXPECT_TRUE(api.GetDomainList("free1", "bad", v.randText, reply));  // "03" is a result code
    EXPECT_EQ(reply, "03");

    EXPECT_TRUE(api.GetOutIPByDDNSHttp("free1", v.key, v.randText, reply));
    EXPECT_TRUE(IsDottedIPv4(reply.substr(2))) << reply;
    EXPECT_FALSE(api.GetOutIPByDDNSHttp("free1", "bad", v.randText, reply));
    EXPECT_EQ(reply, "03");

    EXPECT_TRUE(
        api.SubmitIPToServer("free1", v.key, v.randText, "free1.example.net|www,192.0.2.99", v.sid, reply));
    EXPECT_EQ(reply, "00");
    // A stale sid gives "05".
    EXPECT_FALSE(
        api.SubmitIPToServer("free1", v.key, v.randText, "free1.example.net|www,192.0.2.99", "stale", reply));
    EXPECT_EQ(reply, "05");
    const Json::Value entries = LogEntries();
    // The second-to-last entry is the accepted submit, since the refused one was logged after it.
    // Its parameters travel in the POST body, with the domain value unchanged.
    const Json::Value& post = entries[entries.size() - 2];
    EXPECT_EQ(post["method"].asString(), "POST");
    EXPECT_EQ(post["body"].asString(), "user_name=free1&key=" + v.key + "&randText=" + v.randText +
                                           "&domain=free1.example.net|www,192.0.2.99&sid=" + v.sid);
}

TEST_F(DDNSServerApiTest, SignedQueries) {
    CDDNSServerApi api({api_});
    // True only for the paid account with its right password.
    EXPECT_TRUE(api.QueryIsPaiedUser("vip1", "vip1"));
    EXPECT_FALSE(api.QueryIsPaiedUser("free1", "free1"));  // "Result:01"
    EXPECT_FALSE(api.QueryIsPaiedUser("vip1", "wrong"));   // "Result:03"

    std::string reply;
    // CheckGroupType returns true for any result code and leaves the code in reply. A password
    // given as byte 1 followed by its MD5 hex gives the same answer as the plain one.
    EXPECT_TRUE(api.CheckGroupType("group02", "group02pass", reply));
    EXPECT_EQ(reply, "Result:02");
    EXPECT_TRUE(api.CheckGroupType("group02", "\x01" + Md5Hex("group02pass"), reply));
    EXPECT_EQ(reply, "Result:02");
    EXPECT_TRUE(api.CheckGroupType("group02", "wrong", reply));
    EXPECT_EQ(reply, "Result:01");
    EXPECT_TRUE(api.CheckGroupType("nat4", "nat4pass", reply));
    EXPECT_EQ(reply, "Result:00");

    // The expected reply embeds api_, the address the reference service listens on.
    EXPECT_TRUE(api.GetYunDomains("www.nat6.example.org", reply));
    EXPECT_EQ(reply, "Result:00www.nat6.example.org,4," + api_ + ",9000,80,0");
    EXPECT_TRUE(api.GetNatMobileDomains("nat5.example.net,ssh.nat5.example.net", reply));
    EXPECT_EQ(reply.substr(0, 9), "Result:00");
    // GetNatMobileDomains returns false for "Result:02", even though it is a result code.
    EXPECT_FALSE(api.GetNatMobileDomains("nobody.example", reply));
    EXPECT_EQ(reply, "Result:02");

    // GetNatDomains answers in the "APIResult;" form, and the request it logged carries an empty
    // ptype.
    EXPECT_TRUE(api.GetNatDomains("www.nat4.example.com,web.nat4.example.com", reply));
    EXPECT_EQ(reply, "APIResult;www.nat4.example.com,2;web.nat4.example.com,2");
    const Json::Value entries = LogEntries();
    EXPECT_EQ(entries[entries.size() - 1]["query"]["ptype"].asString(), "") << entries[entries.size() - 1];

    // GetUserLoginStatus returns a JSON envelope whose member sits under "info".
    EXPECT_TRUE(api.GetUserLoginStatus("nat6", reply));
    JsonEnvelope envelope;
    ASSERT_EQ(ParseJsonEnvelope(reply, "info", envelope), 0) << reply;
    EXPECT_EQ(envelope.retcode, "0");
    EXPECT_EQ(envelope.member["clientdevid"].asString(), "dev-nat6-0001");
}

TEST_F(DDNSServerApiTest, RefusalsBecomeMessages) {
    const auto rows = ResultCodeRows();
    CDDNSServerApi api({api_});
    std::string reply;
    std::string message;
    // inactive1's "02" is translated through the loaded rows; frozen1's "07" carries a server
    // message instead.
    EXPECT_TRUE(api.Login("inactive1", "inactive1pass", false, reply));
    EXPECT_FALSE(ErrorToClientMsg(reply, message));
    EXPECT_EQ(message, rows[2].text);
    EXPECT_EQ(reply, "");

    EXPECT_TRUE(api.Login("frozen1", "frozen1pass", false, reply));
    EXPECT_EQ(reply.substr(0, 2), "07");
    EXPECT_FALSE(ErrorToClientMsg(reply, message));
    EXPECT_EQ(message, "账号已冻结，请联系客服");

    // The fault makes the domain-list request answer code "09" with a server message, which must
    // come back as the text given here.
    Json::Value fault;
    fault["path"] = "client_getDomainList.php";
    fault["mode"] = "message";
    fault["code"] = "09";
    fault["text"] = "服务暂停 until 6:00";
    AddFault(fault);
    EXPECT_TRUE(api.GetDomainList("free1", "k", "r", reply));
    EXPECT_FALSE(ErrorToClientMsg(reply, message));
    EXPECT_EQ(message, "服务暂停 until 6:00");
}

TEST_F(DDNSServerApiTest, RepliesComeBackAsUtf8AndUnencodableTextsAreNotSent) {
    // The fault sets the raw reply, and the caller must get it back in UTF-8, equal to the text
    // given to the fault.
    Json::Value fault;
    fault["path"] = "client_getDomainList.php";
    fault["mode"] = "reply";
    fault["reply"] = "00中文.example|www,192.0.2.1";
    AddFault(fault);
    CDDNSServerApi api({api_});
    std::string reply;
    EXPECT_TRUE(api.GetDomainList("free1", "k", "r", reply));
    EXPECT_EQ(reply, "00中文.example|www,192.0.2.1");

    // The log is emptied so that the final check can tell whether the following calls sent
    // anything.
    ASSERT_EQ(svc_->Control("DELETE", "/log").status, 200);
    reply = "old";
    // An emoji has no GBK form, so the login fails before sending and clears reply;
    // QueryIsPaiedUser likewise sends nothing.
    EXPECT_FALSE(api.Login("emoji\xF0\x9F\x98\x80", "pw", false, reply));  // no GBK form
    EXPECT_EQ(reply, "");
    EXPECT_FALSE(api.QueryIsPaiedUser("\xF0\x9F\x98\x80", "x"));
    EXPECT_EQ(LogEntries().size(), 0u);
}

TEST_F(DDNSServerApiTest, AStopRequestEndsALoginOnHangingServersAtOnce) {
    // Every path hangs for 30 s, so only the stop request can end the login quickly.
    Json::Value fault;
    fault["path"] = "*";
    fault["mode"] = "hang";
    fault["seconds"] = 30;
    AddFault(fault);
    SetRoot("LoginSvrIP", "192.0.2.1");
    // The stop comes once the first request has started: the resolver runs just before it is sent.
    std::atomic<int> resolving{0};
    StopWaiter started;
    SetHostResolver([&](std::string_view) {
        started.Update([&] { ++resolving; });
        return std::vector<std::string>{api_};
    });
    // Without the stop: two servers, each with both transports' 5 s time-outs.
    CDDNSServerApi api({"hang.test", "hang.test"});
    std::stop_source source;
    api.SetStopToken(source.get_token());
    std::chrono::steady_clock::time_point stoppedAt;
    std::jthread stopper([&] {
        started.WaitFor({}, std::chrono::seconds(10), [&] { return resolving.load() > 0; });
        stoppedAt = std::chrono::steady_clock::now();
        source.request_stop();
    });
    std::string reply = "old";
    EXPECT_FALSE(api.Login("free1", "free1pass", false, reply));
    const auto ended = std::chrono::steady_clock::now();
    stopper.join();
    // The login must return within 1 s of the stop request.
    EXPECT_LT(std::chrono::duration<double>(ended - stoppedAt).count(), 1.0);
    EXPECT_EQ(reply, "");
    // Stopped: the last server is neither resolved again nor stored.
    EXPECT_EQ(resolving.load(), 1);
    EXPECT_EQ(CUtility::GetRootRegistryValue("LoginSvrIP"), "192.0.2.1");
}

}  // namespace
}  // namespace ravel
