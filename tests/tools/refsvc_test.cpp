// Self-tests of the reference service on loopback addresses: the web API, the echo, the DNS server
// behind it, the fault switches and the control interface.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include <json/json.h>

#include "base/text_encoding.h"
#include "base/text_util.h"
#include "engine/account/account_text.h"
#include "protocol/server_messages.h"
#include "tests/support/mini_http.h"
#include "tests/support/net_probe.h"
#include "tests/support/refsvc_process.h"
#include "tests/support/test_env.h"

namespace ravel::test {
namespace {

// Appended after the signed fields whenever a test builds an MD5STR, as in Md5Hex(user +
// passPhrase + kSalt); a signature made without it is answered with Result:03 in
// SignedRequestsCheckTheirSignature.
const std::string kSalt = "QRSTmodulusSEALEDviaMARBLEKEY";
// ControlLogAndReset logs in with these raw bytes and expects the logged target to carry them as
// %D6%D0%CE%C4, and the decoded query to hold their UTF-8 form.
const std::string kZhongWenGbk = "\xD6\xD0\xCE\xC4";  // "中文" in GBK

using Clock = std::chrono::steady_clock;

// On a parse error this records a non-fatal failure that shows the parser's errors and the text,
// and still returns v, so the calling test goes on and its own checks fail on whatever v holds.
Json::Value ParseJson(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder builder;
    std::string errs;
    std::istringstream in(text);
    EXPECT_TRUE(Json::parseFromStream(builder, in, &v, &errs)) << errs << " in " << text;
    return v;
}

// An empty indentation makes the writer emit compact one-line JSON, which is the form AddFault
// posts as a control body.
std::string ToJson(const Json::Value& v) {
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    return Json::writeString(w, v);
}

// One socket of type to addr:port, connected; -1 when it cannot be made.
int ConnectedSocket(int type, const std::string& addr, unsigned port, int* error) {
    // Zero-initialising the struct clears the padding fields, so only the family, port and address
    // need setting; only the low 16 bits of port are kept by the cast.
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr.c_str(), &sin.sin_addr);
    // SOCK_CLOEXEC keeps the descriptor from being inherited across exec; type selects TCP
    // (SOCK_STREAM) or UDP (SOCK_DGRAM).
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = errno;
        return -1;
    }
    // For SOCK_DGRAM, connect only records the peer and succeeds even with no listener; a closed
    // port then shows up on a later send or recv as ECONNREFUSED, which EchoError depends on.
    if (connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
        *error = errno;
        // errno was already copied into error before close, so close cannot overwrite the reported
        // cause.
        close(fd);
        return -1;
    }
    // The caller owns the descriptor and must close it.
    return fd;
}

// What a TCP connection to addr:port meets: 0 when it is accepted, else the error (ECONNREFUSED ...).
int TcpConnectError(const std::string& addr, unsigned port = 5353) {
    // error stays 0 when the connection is accepted, since ConnectedSocket writes it only on
    // failure.
    int error = 0;
    const int fd = ConnectedSocket(SOCK_STREAM, addr, port, &error);
    // Only whether the connection is accepted matters, so the socket is closed straight away
    // without sending anything.
    if (fd >= 0) {
        close(fd);
    }
    return error;
}

// What an echo request to addr:port meets: 0 when a reply comes, the error the socket reports
// (ECONNREFUSED for "port unreachable"), or ETIMEDOUT when nothing comes within 3 s.
int EchoError(const std::string& addr, unsigned port = 5353) {
    // Opening the UDP socket rarely fails, because connect on a datagram socket needs no answer;
    // what the port does shows up in the send and recv below.
    int error = 0;
    const int fd = ConnectedSocket(SOCK_DGRAM, addr, port, &error);
    if (fd < 0) {
        return error;
    }
    // Three ';'-separated fields and a trailing NUL: EchoAndGetIpTellTheSendersAddress shows a
    // datagram without three fields gets no reply, so this request must have them.
    const std::string request = std::string("free1;k;r") + '\0';
    // Preset so that a poll which times out, or a send that works followed by silence, reports
    // ETIMEDOUT.
    error = ETIMEDOUT;
    if (send(fd, request.data(), request.size(), 0) < 0) {
        error = errno;
    } else {
        pollfd p{fd, POLLIN, 0};
        // poll returns 1 both for a reply and for a pending ICMP error on the connected socket;
        // recv then tells them apart, giving 0 for data or ECONNREFUSED for "port unreachable".
        if (poll(&p, 1, 3000) == 1) {
            char buf[256];
            // A reply longer than 256 bytes is cut short, which does not matter because only
            // success or failure is reported.
            error = recv(fd, buf, sizeof buf, 0) >= 0 ? 0 : errno;
        }
    }
    close(fd);
    return error;
}

// Waits (at most 20 s) until pred holds.
bool Eventually(const std::function<bool()>& pred) {
    // pred runs before the deadline is checked, so it is tried at least once; a true result just
    // after the deadline still counts as success.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!pred()) {
        if (Clock::now() > deadline) {
            return false;
        }
        // A 50 ms poll interval keeps the wait short for faults that end within about half a
        // second (RefuseClosesTheListenersOfAnAddress).
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// All tests in the suite share one reference service process, started once in SetUpTestSuite;
// SetUp's POST /reset gives each test the same starting state.
class RefSvcTest : public ::testing::Test {
  protected:
    // Three separate loopback addresses: two for the API servers, both reached on port 5353
    // through Get and Post, and one for the DNS server on the port TestDnsPort gives.
    static void SetUpTestSuite() {
        api1_ = LoopbackAddress(10);
        api2_ = LoopbackAddress(20);
        dns_ = LoopbackAddress(53);
        dnsPort_ = TestDnsPort();
        // The options list the API addresses, then the DNS server as "address:port"; the last two
        // fields are left empty.
        svc_ = std::make_unique<RefSvcProcess>(
            RefSvcProcess::Options{{api1_, api2_}, dns_ + ":" + std::to_string(dnsPort_), {}, {}});
    }
    // Releasing the handle is the only teardown; no test reaches svc_ after this.
    static void TearDownTestSuite() { svc_.reset(); }

    // If the service failed to start, every test stops here and error() tells why, instead of each
    // test failing on refused connections.
    void SetUp() override {
        ASSERT_TRUE(svc_->ok()) << svc_->error();
        // Reset clears faults, the echo address, the log, sids and changed host addresses
        // (ControlLogAndReset checks this), so nothing one test set can reach the next through the
        // shared process.
        ASSERT_EQ(svc_->Control("POST", "/reset").status, 200);
    }

    // Both API servers serve HTTP on port 5353 at their own address; a status of 0 means no HTTP
    // reply arrived (connection closed or timed out), which the fault tests rely on.
    static HttpReply Get(const std::string& target, const std::string& server = api1_, int timeoutMs = 5000) {
        return HttpRequest(server + ":5353", "GET", target, {}, timeoutMs);
    }
    // Unlike Get this takes no time-out and uses the HttpRequest default.
    static HttpReply Post(const std::string& target, const std::string& body,
                          const std::string& server = api1_) {
        return HttpRequest(server + ":5353", "POST", target, body);
    }
    // The status check is non-fatal, so the body is parsed even when it is not 200, and the test's
    // later checks on the parsed values report what went wrong.
    static LoginValues Login(const std::string& user, const std::string& password) {
        const HttpReply r = Get(LoginTarget(user, password));
        EXPECT_EQ(r.status, 200);
        return ParseLoginReply(r.body);
    }
    // The form fields are joined as they are, without URL-encoding, so the domain text with its
    // ',' and '|' goes in raw; only the reply body, such as "00", "03" or "05", is returned.
    static std::string Submit(const std::string& user, const LoginValues& v, const std::string& domain,
                              const std::string& sid, const std::string& server = api1_) {
        return Post("/client_saveDomainList.php",
                    "user_name=" + user + "&key=" + v.key + "&randText=" + v.randText + "&domain=" + domain +
                        "&sid=" + sid,
                    server)
            .body;
    }
    // The optional may come back empty when the query gets no usable answer; callers that need a
    // list use value_or.
    static std::optional<std::vector<std::string>> Dns(const std::string& name) {
        return DnsQueryA(dns_, dnsPort_, name);
    }
    // Polls the DNS server (at most 10 s) until name resolves to want; returns the last answer.
    static std::vector<std::string> DnsUntil(const std::string& name, const std::string& want) {
        // Starts empty so that a deadline reached before any answer returns an empty list.
        std::vector<std::string> last;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        // The loop compares against a one-element list, so an answer with extra addresses keeps
        // the polling going; publication can lag behind the submission (see
        // PublicationDelayAndStuckSwitch), and on time-out the last answer is returned so the
        // caller's EXPECT shows what the server said.
        while (Clock::now() < deadline) {
            last = Dns(name).value_or(std::vector<std::string>{});
            if (last == std::vector<std::string>{want}) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return last;
    }
    // ASSERT_EQ in a void helper returns only from the helper, not from the test, so a refused
    // fault is reported and the calling test carries on.
    static void AddFault(const Json::Value& fault) {
        const HttpReply r = svc_->Control("POST", "/faults", ToJson(fault));
        ASSERT_EQ(r.status, 200) << r.body;
    }
    // Tests read "accounts", "faults" and "echo_address" from this snapshot of the service's
    // state.
    static Json::Value State() { return ParseJson(svc_->Control("GET", "/state").body); }

    // Static inline members live for the whole suite, which is how SetUpTestSuite hands the
    // process and its addresses to every test.
    static inline std::unique_ptr<RefSvcProcess> svc_;
    static inline std::string api1_, api2_, dns_;
    static inline unsigned dnsPort_ = 0;
};

// Runs the full client cycle: log in, read the zone list, submit a change through the other API
// server, and watch the DNS answer follow.
TEST_F(RefSvcTest, LoginListSubmitAndDnsAnswerMakeOneCycle) {
    const LoginValues v = Login("free1", "free1pass");
    ASSERT_EQ(v.code, "00");
    EXPECT_EQ(v.key.substr(0, 3), "000");  // no notice page, rank free, third character
    // After the three leading characters, the key carries the name server address up to its first
    // '-', for example "000" + dns_ + "-…".
    EXPECT_EQ(v.key.substr(3, v.key.find('-') - 3), dns_) << "the key carries the name server";
    EXPECT_EQ(v.ns, dns_);
    EXPECT_FALSE(v.randText.empty());
    // The size bounds are at most 9 characters for randText and at most 49 for the key, and a sid
    // of exactly 32 characters.
    EXPECT_LE(v.randText.size(), 9u);
    EXPECT_LE(v.key.size(), 49u);
    EXPECT_EQ(v.sid.size(), 32u);
    // List format: a zone line "name,start,end", then '|'-separated records
    // "host,address,type,flag".
    EXPECT_EQ(v.domains, "free1.example.net,2024-01-01,2099-12-31|www,192.0.2.10,A,1|NULL,192.0.2.10,A,1");
    EXPECT_EQ(Dns("www.free1.example.net"), std::vector<std::string>{"192.0.2.10"});
    EXPECT_EQ(Dns("free1.example.net"), std::vector<std::string>{"192.0.2.10"}) << "NULL is the zone itself";

    // Both API servers share one state: the list and the submission go to the second.
    const std::string listTarget =
        "/client_getDomainList.php?user_name=free1&key=" + v.key + "&randText=" + v.randText;
    // The list reply is "00" followed by the same list the login returned, even when it is read
    // through the second server.
    EXPECT_EQ(Get(listTarget, api2_).body, "00" + v.domains);
    EXPECT_EQ(
        Submit("free1", v, "free1.example.net,2024-01-01,2099-12-31|www,198.51.100.99,A,1", v.sid, api2_),
        "00");
    EXPECT_EQ(Get(listTarget).body,
              "00free1.example.net,2024-01-01,2099-12-31|www,198.51.100.99,A,1|NULL,192.0.2.10,A,1");
    // The list changes at once but DNS may publish later, hence DnsUntil for www, while the zone
    // name itself (the NULL record) must still answer the old address.
    EXPECT_EQ(DnsUntil("www.free1.example.net", "198.51.100.99"), std::vector<std::string>{"198.51.100.99"});
    EXPECT_EQ(Dns("free1.example.net"), std::vector<std::string>{"192.0.2.10"});
    EXPECT_EQ(Dns("nothing.free1.example.net"), std::vector<std::string>{}) << "other names: NXDOMAIN";
    // The service's own host name answers with two addresses, one for each API server configured
    // in SetUpTestSuite.
    EXPECT_EQ(Dns("ddns.pelorin.com").value_or(std::vector<std::string>{}).size(), 2u)
        << "the service's own host names point at the API servers";
}

// A second login issues a new sid and key; the first sid is then answered with 05, while the older
// key and randText still pass when paired with the current sid.
TEST_F(RefSvcTest, NewLoginMakesOldSidStaleWith05) {
    const LoginValues first = Login("vip1", "vip1pass");
    const LoginValues second = Login("vip1", "vip1pass");
    ASSERT_EQ(first.code, "00");
    ASSERT_EQ(second.code, "00");
    EXPECT_NE(first.sid, second.sid);
    EXPECT_NE(first.key, second.key);
    EXPECT_EQ(first.key.substr(0, 3), "110") << "vip1 has a notice page and rank 1";
    const std::string domain = "vip1.example.com,2024-01-01,2099-12-31|ftp,198.51.100.7,A,1";
    EXPECT_EQ(Submit("vip1", first, domain, first.sid), "05") << "logged in elsewhere since";
    EXPECT_EQ(Submit("vip1", first, domain, second.sid), "00") << "older key pairs stay valid";
    // Changing only the key makes the same request fail with 03, and an unknown user name gets 02.
    LoginValues forged = second;
    forged.key = "110forged-0";
    EXPECT_EQ(Submit("vip1", forged, domain, second.sid), "03");
    EXPECT_EQ(Submit("nosuchuser", second, domain, second.sid), "02");
    // Data the account does not hold is refused whole.
    EXPECT_EQ(Submit("vip1", second, "other.example.com,x,y|www,198.51.100.7,A,1", second.sid), "03");
    EXPECT_EQ(Submit("vip1", second, "vip1.example.com,,|nohost,198.51.100.7,A,1", second.sid), "03");
    EXPECT_EQ(Submit("vip1", second, "vip1.example.com,,|www,999.1.1.1,A,1", second.sid), "03");
    // GET on the submission page gets HTTP 405 rather than a protocol code.
    EXPECT_EQ(Get("/client_saveDomainList.php?user_name=vip1").status, 405) << "submissions are POSTs";
}

// Each case checks only the start of the body, because successful replies go on with a key and
// values that change from one login to the next.
TEST_F(RefSvcTest, LoginOutcomes) {
    struct Case {
        const char* name;
        std::string target;
        std::string wantPrefix;
    };
    // Codes: 00 success, 01 wrong password, 02 unknown or inactive account, 05 phone verification,
    // 07 a server message in Base64 after "ErrorToClientMsg:".
    const std::vector<Case> cases = {
        {"wrong password", LoginTarget("free1", "nope"), "01"},
        {"unknown user", LoginTarget("nobody", "x"), "02"},
        {"inactive account", LoginTarget("inactive1", "inactive1pass"), "02"},
        {"active account without zones", LoginTarget("zoneless", "zonelesspass"), "00key=000"},
        {"user name without regard to case", LoginTarget("FREE1", "free1pass"), "00key=000"},
        {"phone verification", LoginTarget("phone1", "phone1pass"), "05key="},
        // "a b&中文": '+' for the space, %26 for '&', two percent groups per GBK character.
        {"GBK password, URL-encoded", "/client_login.php?user_name=gbkuser&passwd=a+b%26%D6%D0%CE%C4",
         "00key="},
        {"GBK password sent as %20", "/client_login.php?user_name=gbkuser&passwd=a%20b%26%D6%D0%CE%C4",
         "00key="},
        {"password in UTF-8 is not the GBK one",
         "/client_login.php?user_name=gbkuser&passwd=a+b%26%E4%B8%AD%E6%96%87", "01"},
        // "账号已冻结，请联系客服" in GBK, Base64.
        {"server message", LoginTarget("frozen1", "frozen1pass"),
         "07%ErrorToClientMsg:1cu6xdLRtrO94aOsx+vBqs+1v823/g==;"},
    };
    // The case names travel with every failure, so one wrong reply names its case instead of
    // stopping the loop.
    for (const auto& c : cases) {
        const HttpReply r = Get(c.target);
        EXPECT_EQ(r.status, 200) << c.name;
        EXPECT_EQ(r.body.substr(0, c.wantPrefix.size()), c.wantPrefix) << c.name << ": " << r.body;
    }
    // Phone verification still hands out the values and the list the client uses after verifying.
    const LoginValues phone = ParseLoginReply(Get(LoginTarget("phone1", "phone1pass")).body);
    // A 05 reply still carries a sid and the zone list, as the client needs them after verifying.
    EXPECT_EQ(phone.code, "05");
    EXPECT_FALSE(phone.sid.empty());
    EXPECT_EQ(phone.domains, "phone1.example.net,2024-01-01,2099-12-31|www,192.0.2.60,A,1");
    // An expired zone ends with an "expired" record, and submissions to it are refused.
    const LoginValues expired = Login("expired1", "expired1pass");
    // An expired zone ends with the record "expired,,,", whose fields are empty, and a submission
    // to it gets 03.
    EXPECT_EQ(expired.domains, "expired1.example.org,2019-01-01,2020-01-01|www,192.0.2.50,A,1|expired,,,");
    EXPECT_EQ(Submit("expired1", expired, "expired1.example.org,,|www,198.51.100.5,A,1", expired.sid), "03");
    // An account without zones: the login values, then '%' and an empty list; its list is "00" alone.
    const std::string zonelessReply = Get(LoginTarget("zoneless", "zonelesspass")).body;
    const LoginValues zoneless = ParseLoginReply(zonelessReply);
    // Exact form for an account without zones: the four login values joined with '&', then '%'
    // with nothing after it.
    EXPECT_EQ(zonelessReply, "00key=" + zoneless.key + "&randText=" + zoneless.randText +
                                 "&NS=" + zoneless.ns + "&sid=" + zoneless.sid + "%");
    EXPECT_EQ(zoneless.sid.size(), 32u);
    // randText has 8 characters here, which is within the bound of 9 the first test checks.
    EXPECT_EQ(zoneless.randText.size(), 8u);
    // The list page for an account without zones is the bare "00".
    EXPECT_EQ(Get("/client_getDomainList.php?user_name=zoneless&key=" + zoneless.key +
                  "&randText=" + zoneless.randText)
                  .body,
              "00");
    // With no zones held, any submitted zone is one the account does not hold, so it gets 03.
    EXPECT_EQ(Submit("zoneless", zoneless, "zoneless.example.net,,|www,198.51.100.5,A,1", zoneless.sid),
              "03");
}

// The client's own readers take the service's replies as they come, and the service takes the client's
// submission text back.
TEST_F(RefSvcTest, ClientParsersReadItsRepliesAndItTakesTheirSubmission) {
    // Table rows pair reply codes with texts; 05 has no row, which is why the phone reply below
    // makes ErrorToClientMsgWith return false.
    const ResultCodeTable table = {ResultCodeRow{"00", "ok"}, {"01", "wrong password"}, {"02", "no account"},
                                   {"03", "bad data"},        {"04", "busy"},           {"99", "unknown"}};
    // followAll sets served and localIP to true for every name ParseDomainList reports;
    // keepNothing, with by-value flags, is the form UnParse takes and does nothing.
    const auto followAll = [](std::string_view, bool& served, bool& localIP) { served = localIP = true; };
    const auto keepNothing = [](std::string_view, bool, bool) {};

    std::string reply = Get(LoginTarget("enterprise1", "enterprise1pass")).body;
    std::string message = "unchanged";
    // The reply's 00 code has a row in the table, so this returns true and parsing goes on.
    ASSERT_TRUE(ErrorToClientMsgWith(reply, message, table, "GBK")) << reply;
    // Value-initialised before ParseLoginKeys fills it from the reply.
    LoginKeys keys{};
    ParseLoginKeys(reply, keys);
    EXPECT_EQ(keys.Key().substr(0, 3), "030");
    // As with the login values, the key's characters after the first three and up to '-' must
    // equal the name server field.
    EXPECT_EQ(keys.Key().substr(3, keys.Key().find('-') - 3), keys.NameServers()) << "key name server";
    EXPECT_EQ(keys.NameServers(), dns_);
    EXPECT_EQ(keys.RandText().size(), 8u);
    EXPECT_EQ(keys.Sid().size(), 32u);
    DomainGroups groups;
    bool clearExpired = false;
    // For this account ParseDomainList sets clearExpired to true; for expired1 and zoneless below
    // it stays false.
    ASSERT_TRUE(ParseDomainList(reply, groups, clearExpired, followAll));
    EXPECT_TRUE(clearExpired);
    // Two zones fill the first two slots and the third stays empty; records[1] of the first zone
    // is the mail host, and the second zone's first record is the zone name itself (NULL).
    ASSERT_TRUE(groups[0] && groups[1]);
    EXPECT_FALSE(groups[2]);
    EXPECT_EQ(groups[0]->Name(), "ent1.example.com");
    EXPECT_EQ(groups[0]->Expiry(), "9999-12-31");
    EXPECT_EQ(groups[0]->records[1].Host(), "mail");
    EXPECT_EQ(groups[0]->records[1].Address(), "192.0.2.41");
    EXPECT_EQ(groups[0]->records[1].Tag(), "A");
    EXPECT_EQ(groups[0]->records[1].flagChar, '1');
    EXPECT_EQ(groups[1]->records[0].Host(), "NULL");

    // Only the second zone changed: the submission text begins with '#'.
    LoginValues v;
    // Submit reads only key and randText from LoginValues, so those two are copied from the parsed
    // keys.
    v.key = std::string(keys.Key());
    v.randText = std::string(keys.RandText());
    // CopyToField writes into the fixed-size address array; setting dirty to 1 marks the record
    // for UnParse to include.
    CopyToField(groups[1]->records[0].address, sizeof groups[1]->records[0].address, "198.51.100.45");
    groups[1]->records[0].dirty = 1;
    std::string text;
    // UnParse returns 0 here, which the test takes as success; with only the second zone dirty the
    // text begins with '#'.
    ASSERT_EQ(UnParse(groups, text, keepNothing), 0u);
    ASSERT_EQ(text.substr(0, 1), "#") << text;
    EXPECT_EQ(Submit("enterprise1", v, text, std::string(keys.Sid())), "00") << text;
    // The text is rebuilt after the first zone's first record is changed as well, and it is
    // submitted again with the same sid.
    CopyToField(groups[0]->records[0].address, sizeof groups[0]->records[0].address, "198.51.100.44");
    groups[0]->records[0].dirty = 1;
    ASSERT_EQ(UnParse(groups, text, keepNothing), 0u);
    EXPECT_EQ(Submit("enterprise1", v, text, std::string(keys.Sid())), "00") << text;

    reply =
        Get("/client_getDomainList.php?user_name=enterprise1&key=" + v.key + "&randText=" + v.randText).body;
    ASSERT_TRUE(ErrorToClientMsgWith(reply, message, table, "GBK")) << reply;
    ASSERT_TRUE(ParseDomainList(reply, groups, clearExpired, followAll));
    ASSERT_TRUE(groups[0] && groups[1]);
    EXPECT_EQ(groups[0]->records[0].Address(), "198.51.100.44");
    EXPECT_EQ(groups[0]->records[1].Address(), "192.0.2.41") << "a record not sent keeps its address";
    EXPECT_EQ(groups[1]->records[0].Address(), "198.51.100.45");
    // ent1.example.net is the second zone's NULL record, that is the zone name itself, so DNS must
    // come to answer the address submitted for it.
    EXPECT_EQ(DnsUntil("ent1.example.net", "198.51.100.45"), std::vector<std::string>{"198.51.100.45"});

    // Phone verification: no row of the table and no server message, yet the rest holds what the client
    // stores once the user has confirmed.
    reply = Get(LoginTarget("phone1", "phone1pass")).body;
    // No row for 05 and no server message: this returns false and leaves message as it was.
    EXPECT_FALSE(ErrorToClientMsgWith(reply, message, table, "GBK"));
    EXPECT_EQ(message, "unchanged");
    // ParseLoginKeys overwrites the keys from the enterprise login with the phone account's.
    ParseLoginKeys(reply, keys);
    EXPECT_EQ(keys.Sid().size(), 32u);
    ASSERT_TRUE(ParseDomainList(reply, groups, clearExpired, followAll));
    ASSERT_TRUE(groups[0]);
    EXPECT_EQ(groups[0]->Name(), "phone1.example.net");

    // An expired account's only group ends with the "expired" record: the login counts as expired.
    reply = Get(LoginTarget("expired1", "expired1pass")).body;
    // clearExpired is reset first so that ParseDomainList alone decides it; it stays false for an
    // account whose only group is expired.
    ASSERT_TRUE(ErrorToClientMsgWith(reply, message, table, "GBK"));
    clearExpired = false;
    ASSERT_TRUE(ParseDomainList(reply, groups, clearExpired, followAll));
    EXPECT_FALSE(clearExpired);

    // An account without zones logs in with its values and no group at all: also counted as expired.
    reply = Get(LoginTarget("zoneless", "zonelesspass")).body;
    // For zoneless, clearExpired is not reset and is still false from the expired case, so the
    // final check also shows ParseDomainList did not set it.
    ASSERT_TRUE(ErrorToClientMsgWith(reply, message, table, "GBK")) << reply;
    ParseLoginKeys(reply, keys);
    EXPECT_EQ(keys.Key().substr(0, 3), "000");
    EXPECT_EQ(keys.Sid().size(), 32u);
    ASSERT_TRUE(ParseDomainList(reply, groups, clearExpired, followAll));
    // Every slot must be empty, including the slots the earlier parses filled, so ParseDomainList
    // clears groups it does not refill.
    for (const auto& group : groups) {
        EXPECT_FALSE(group) << "no group from an empty list";
    }
    EXPECT_FALSE(clearExpired);
}

// full1 fills every group slot with 20 records each; zone z (0-based) is "full1-zNN.example.com"
// with NN = z+1 padded to two digits, and its h20 address is 10.77.(z+1).20; for z = 0 that gives
// full1-z01.example.com and 10.77.1.20.
TEST_F(RefSvcTest, TheFullAccountFillsEverySlotAndTheFreshOneHasHostsWithoutAnAddress) {
    const auto followAll = [](std::string_view, bool& served, bool& localIP) { served = localIP = true; };
    std::string reply = Get(LoginTarget("full1", "full1pass")).body;
    ASSERT_EQ(reply.substr(0, 2), "00") << reply.substr(0, 80);
    DomainGroups groups;
    bool clearExpired = false;
    ASSERT_TRUE(ParseDomainList(reply, groups, clearExpired, followAll));
    // The loop asserts that every slot is filled, and groups.size() being 10 then means ten zones.
    for (size_t z = 0; z < groups.size(); ++z) {
        ASSERT_TRUE(groups[z]) << z;
        char zone[40];
        std::snprintf(zone, sizeof zone, "full1-z%02zu.example.com", z + 1);
        EXPECT_EQ(groups[z]->Name(), zone);
        EXPECT_EQ(groups[z]->records[0].Host(), "h01");
        EXPECT_EQ(groups[z]->records[19].Host(), "h20");
        EXPECT_EQ(groups[z]->records[19].Address(), "10.77." + std::to_string(z + 1) + ".20");
    }
    EXPECT_EQ(groups.size(), 10u);

    // fresh1's list has a host with an empty address and one whose address is not an IP, both
    // passed through as stored.
    reply = Get(LoginTarget("fresh1", "fresh1pass")).body;
    EXPECT_EQ(ParseLoginReply(reply).domains,
              "fresh1.example.net,2024-01-01,2099-12-31|www,,A,1|mail,abc,A,1");
}

// phrase builds an MD5 of name plus second field; the signature is MD5 of the fields in request
// order followed by kSalt, and the group pass phrase is MD5(name + MD5(password)).
TEST_F(RefSvcTest, SignedRequestsCheckTheirSignature) {
    const auto phrase = [](const std::string& a, const std::string& b) { return Md5Hex(a + b); };
    const std::string vipPaid = phrase("vip1", "vip1");
    const std::string freePaid = phrase("free1", "free1");
    const std::string vipGroup = Md5Hex("vip1" + Md5Hex("vip1pass"));
    const std::string g02Group = Md5Hex("group02" + Md5Hex("group02pass"));
    const std::string nat5Names = "NULL.nat5.example.net,ssh.nat5.example.net";
    const std::string nat6Names = "www.nat6.example.org";
    const std::string nat4Phrase = phrase("nat4", "nat4pass");
    // A channel change is signed over name, channel and pass phrase; the bad-signature case signs
    // channel "2" while sending "1".
    const auto setChannel = [&](const std::string& channel, const std::string& pass, const std::string& sig) {
        return "/setNatDdnsChannel.php?username=nat4&channel=" + channel + "&PassPhrase=" + pass +
               "&pType=&MD5STR=" + sig;
    };
    struct Case {
        const char* name;
        std::string target;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"paid account",
         "/IsPaiedUser.php?userName=vip1&PassPhrase=" + vipPaid +
             "&MD5STR=" + Md5Hex("vip1" + vipPaid + kSalt),
         "Result:00"},
        {"free account",
         "/IsPaiedUser.php?userName=free1&PassPhrase=" + freePaid +
             "&MD5STR=" + Md5Hex("free1" + freePaid + kSalt),
         "Result:01"},
        // The client signs the name as the user typed it; login accepts any case, so these do too.
        {"paid account, name typed in capitals",
         "/IsPaiedUser.php?userName=VIP1&PassPhrase=" + phrase("VIP1", "VIP1") +
             "&MD5STR=" + Md5Hex("VIP1" + phrase("VIP1", "VIP1") + kSalt),
         "Result:00"},
        {"paid query, bad signature",
         "/IsPaiedUser.php?userName=vip1&PassPhrase=" + vipPaid + "&MD5STR=" + Md5Hex("vip1" + vipPaid),
         "Result:03"},
        {"group type",
         "/checkGroupType.php?userName=vip1&PassPhrase=" + vipGroup +
             "&MD5STR=" + Md5Hex("vip1" + vipGroup + kSalt),
         "Result:00"},
        {"remote-access group",
         "/checkGroupType.php?userName=group02&PassPhrase=" + g02Group +
             "&MD5STR=" + Md5Hex("group02" + g02Group + kSalt),
         "Result:02"},
        {"group type, name typed in capitals",
         "/checkGroupType.php?userName=VIP1&PassPhrase=" + Md5Hex("VIP1" + Md5Hex("vip1pass")) +
             "&MD5STR=" + Md5Hex("VIP1" + Md5Hex("VIP1" + Md5Hex("vip1pass")) + kSalt),
         "Result:00"},
        {"group type, wrong password",
         "/checkGroupType.php?userName=vip1&PassPhrase=" + vipPaid +
             "&MD5STR=" + Md5Hex("vip1" + vipPaid + kSalt),
         "Result:01"},
        {"group type, bad signature",
         "/checkGroupType.php?userName=vip1&PassPhrase=" + vipGroup +
             "&MD5STR=00000000000000000000000000000000",
         "Result:03"},
        {"NAT without client",
         "/client_getNatNoclientDomainList.php?DomainNames=" + nat5Names +
             "&MD5STR=" + Md5Hex(nat5Names + kSalt),
         "Result:00nat5.example.net,1,198.51.100.30,8080,80,0;ssh.nat5.example.net,1,198.51.100.30,2222,22,"
         "1"},
        {"NAT without client, bad signature",
         "/client_getNatNoclientDomainList.php?DomainNames=" + nat5Names + "&MD5STR=" + Md5Hex(nat5Names),
         "Result:03"},
        {"cloud client",
         "/client_getNatYunclientDomainList.php?DomainNames=" + nat6Names +
             "&MD5STR=" + Md5Hex(nat6Names + kSalt),
         "Result:00www.nat6.example.org,4," + api1_ + ",9000,80,0"},
        {"cloud client, bad signature",
         "/client_getNatYunclientDomainList.php?DomainNames=" + nat6Names +
             "&MD5STR=" + Md5Hex(nat5Names + kSalt),
         "Result:03"},
        {"channel change, bad signature",
         setChannel("1", nat4Phrase,
                    Md5Hex("nat4"
                           "2" +
                           nat4Phrase + kSalt)),
         "Result:03"},
        {"channel change, wrong password",
         setChannel("1", phrase("nat4", "x"),
                    Md5Hex("nat4"
                           "1" +
                           phrase("nat4", "x") + kSalt)),
         "Result:01"},
        {"channel change, name typed in capitals",
         "/setNatDdnsChannel.php?username=NAT4&channel=3&PassPhrase=" + phrase("NAT4", "nat4pass") +
             "&pType=&MD5STR=" + Md5Hex("NAT43" + phrase("NAT4", "nat4pass") + kSalt),
         "Result:00"},
        {"channel change",
         setChannel("1", nat4Phrase,
                    Md5Hex("nat4"
                           "1" +
                           nat4Phrase + kSalt)),
         "Result:00"},
    };
    // Cases run in order and the last one sets nat4's channel back to 1 after the capitals case
    // set 3, which is what the channel list check below expects.
    for (const auto& c : cases) {
        EXPECT_EQ(Get(c.target).body, c.want) << c.name;
    }
    // The channel change shows in the NAT user's channel list.
    EXPECT_EQ(
        Get("/client_getNatDomainList.php?DomainNames=www.nat4.example.com,web.nat4.example.com&ptype=").body,
        "APIResult;www.nat4.example.com,1;web.nat4.example.com,1");
}

// The token "api" in the accounts file stands for the first API address: the cloud-client accounts' names
// and mappings point at a server that exists wherever the service runs.
TEST_F(RefSvcTest, ApiTokenIsTheFirstApiAddress) {
    // nat6 and nat6off map port 9000 and 9001 to port 80, and each mapping shows api1_ where the
    // accounts file has the token.
    for (const auto& [user, port] :
         {std::pair<std::string, std::string>{"nat6", "9000"}, {"nat6off", "9001"}}) {
        const std::string name = "www." + user + ".example.org";
        EXPECT_EQ(Get("/client_getNatYunclientDomainList.php?DomainNames=" + name +
                      "&MD5STR=" + Md5Hex(name + kSalt))
                      .body,
                  "Result:00" + name + ",4," + api1_ + "," + port + ",80,0");
        EXPECT_EQ(Login(user, user + "pass").domains,
                  user + ".example.org,2024-01-01,2099-12-31|www," + api1_ + ",A,1");
        // DNS, the login list and the state snapshot all already hold the substituted address, not
        // the token.
        EXPECT_EQ(Dns(name), std::vector<std::string>{api1_});
        EXPECT_EQ(State()["accounts"][user]["zones"][0]["hosts"][0]["address"].asString(), api1_);
    }
    // A mapping list set through the control interface may use the token as well; other addresses stay.
    ASSERT_EQ(svc_->Control("POST", "/accounts/nat5",
                            R"({"nat_map": [["nat5.example.net", 1, "api", 8080, 80, 0],)"
                            R"( ["ssh.nat5.example.net", 1, "198.51.100.30", 2222, 22, 1]]})")
                  .status,
              200);
    // After the control change, the first mapping resolves "api" to api1_ and the second keeps its
    // literal address.
    const std::string names = "nat5.example.net,ssh.nat5.example.net";
    EXPECT_EQ(
        Get("/client_getNatNoclientDomainList.php?DomainNames=" + names + "&MD5STR=" + Md5Hex(names + kSalt))
            .body,
        "Result:00nat5.example.net,1," + api1_ + ",8080,80,0;ssh.nat5.example.net,1,198.51.100.30,2222,22,1");
}

// The status page answers in JSON: retcode "0" with an info object for known accounts, and retcode
// "1" with no info for an unknown one.
TEST_F(RefSvcTest, CloudClientStatusIsJson) {
    struct Case {
        std::string user;
        std::string retcode;
        std::string online;  // empty: no "info" object
    };
    // online is read as a string, so "true" and "false" are compared as text.
    for (const Case& c :
         {Case{"nat6", "0", "true"}, Case{"nat6off", "0", "false"}, Case{"nobody", "1", ""}}) {
        const HttpReply r = Get("/client_getYunUserLoginStatus.php?user_name=" + c.user);
        const Json::Value doc = ParseJson(r.body);
        EXPECT_EQ(doc["retcode"].asString(), c.retcode) << c.user;
        EXPECT_TRUE(doc["retmsg"].isString()) << c.user;
        if (c.online.empty()) {
            EXPECT_TRUE(doc["info"].isNull()) << c.user;
        } else {
            EXPECT_EQ(doc["info"]["online"].asString(), c.online) << c.user;
            EXPECT_TRUE(doc["info"]["clientdevid"].isString()) << c.user;
        }
    }
    // A test switches an account offline through the control interface.
    ASSERT_EQ(svc_->Control("POST", "/accounts/nat6", R"({"online": false})").status, 200);
    // After the control change the same page must report nat6 as offline.
    EXPECT_EQ(
        ParseJson(Get("/client_getYunUserLoginStatus.php?user_name=nat6").body)["info"]["online"].asString(),
        "false");
}

TEST_F(RefSvcTest, ChangePasswordDecodesItsQueryAsAForm) {
    // "pw~~>?" is "cHd+fj4/" in Base64: the page reads a raw '+' as a blank, so it must come as "%2B".
    const std::string sn = Md5Hex("vip1vip1pass");
    // The failing cases come first: a wrong sn gets 01, a name in capitals gets 02 and a raw '+'
    // gets 03, so the password stays unchanged until the request at 642.
    EXPECT_EQ(Get("/tandor_client/cpwd.php?passport=vip1&sn=" + Md5Hex("vip1wrong") + "&pwd=cHd%2Bfj4/").body,
              "01");
    EXPECT_EQ(
        Get("/tandor_client/cpwd.php?passport=VIP1&sn=" + Md5Hex("VIP1vip1pass") + "&pwd=cHd%2Bfj4/").body,
        "02")
        << "the passport is the lower-case name";
    EXPECT_EQ(Get("/tandor_client/cpwd.php?passport=vip1&sn=" + sn + "&pwd=cHd+fj4/").body, "03")
        << "a raw '+' is a blank";
    // Confirms the old password still works right before the change, then that only the new one
    // works after it.
    EXPECT_EQ(Login("vip1", "vip1pass").code, "00");
    EXPECT_EQ(Get("/tandor_client/cpwd.php?passport=vip1&sn=" + sn + "&pwd=cHd%2Bfj4/").body, "00");
    EXPECT_EQ(Login("vip1", "vip1pass").code, "01");
    EXPECT_EQ(Login("vip1", "pw~~>?").code, "00");
}

// The echo and getIP both report the requester's address as the service saw it; own receives the
// local address of the exchange, which the echo reply must equal plus a trailing NUL.
TEST_F(RefSvcTest, EchoAndGetIpTellTheSendersAddress) {
    const LoginValues v = Login("free1", "free1pass");
    std::string own;
    const auto echo =
        UdpExchange(api2_, 5353, "free1;" + v.key + ";" + v.randText + std::string(1, '\0'), 3000, &own);
    ASSERT_TRUE(echo.has_value());
    EXPECT_EQ(*echo, own + std::string(1, '\0'));
    // 700 ms is enough to show silence, since no reply is expected.
    EXPECT_FALSE(UdpExchange(api1_, 5353, std::string("not an echo request") + '\0', 700).has_value())
        << "a datagram without three fields gets no reply";
    // getIP answers without credentials, answers valid ones the same way, and gets 03 for bad
    // ones.
    EXPECT_EQ(Get("/client_getIP.php?").body, "00" + own);
    EXPECT_EQ(Get("/client_getIP.php?user_name=free1&key=" + v.key + "&randText=" + v.randText).body,
              "00" + own);
    EXPECT_EQ(Get("/client_getIP.php?user_name=free1&key=bad&randText=bad").body, "03");

    // The address a test sets is told instead, by both.
    ASSERT_EQ(svc_->Control("POST", "/echo", R"({"address": "203.0.113.99"})").status, 200);
    // With an echo address set, any three-field request gets that address back, even with made-up
    // key and randText.
    EXPECT_EQ(UdpExchange(api1_, 5353, std::string("a;b;c") + '\0', 3000),
              std::string("203.0.113.99") + '\0');
    EXPECT_EQ(Get("/client_getIP.php?").body, "00203.0.113.99");
    // A null address clears the setting and the real sender's address is reported again.
    ASSERT_EQ(svc_->Control("POST", "/echo", R"({"address": null})").status, 200);
    EXPECT_EQ(Get("/client_getIP.php?").body, "00" + own);
}

// The address-info page: GBK HTML with the told address and the carrier a test sets.
TEST_F(RefSvcTest, AddressInfoPageNamesTheVisitorAndItsCarrierInGbk) {
    // UTF-8 literals are turned into GBK so they can be found in the page's bytes; a failed
    // conversion gives "?", which does not match the expected text.
    auto gbk = [](const std::string& utf8) { return ConvertEncoding(utf8, "UTF-8", "GBK").value_or("?"); };
    ASSERT_EQ(svc_->Control("POST", "/echo", R"({"address": "203.0.113.99"})").status, 200);
    // Both API servers serve the same page and use the shared echo address.
    for (const std::string& server : {api1_, api2_}) {
        const HttpReply page = Get("/client_ipinfo.php", server);
        EXPECT_EQ(page.status, 200);
        EXPECT_NE(page.body.find(gbk("[203.0.113.99] 来自：电信")), std::string::npos) << server;
    }
    ASSERT_EQ(svc_->Control("POST", "/ipinfo", R"({"carrier": "中国移动"})").status, 200);
    EXPECT_NE(Get("/client_ipinfo.php").body.find(gbk("来自：中国移动")), std::string::npos);
    EXPECT_NE(svc_->Control("GET", "/ipinfo").body.find("中国移动"), std::string::npos);
    // A carrier that is not a string, or no carrier at all, is refused with 400.
    EXPECT_EQ(svc_->Control("POST", "/ipinfo", R"({"carrier": 3})").status, 400);
    EXPECT_EQ(svc_->Control("POST", "/ipinfo", "{}").status, 400);
    // Faults of its path apply; a reset brings the first carrier back.
    ASSERT_EQ(
        svc_->Control("POST", "/faults", R"({"path": "client_ipinfo.php", "mode": "code", "code": "03"})")
            .status,
        200);
    // A code fault on this path replaces the page, so the carrier text is gone; the reset then
    // clears the fault and restores the first carrier.
    EXPECT_EQ(Get("/client_ipinfo.php").body.find(gbk("来自")), std::string::npos);
    ASSERT_EQ(svc_->Control("POST", "/reset").status, 200);
    EXPECT_NE(Get("/client_ipinfo.php").body.find(gbk("来自：电信")), std::string::npos);
}

// Each case clears all faults first, so only its own fault is active; status 0 means the
// connection closed without an HTTP reply.
TEST_F(RefSvcTest, FaultSwitches) {
    const std::string login = LoginTarget("free1", "free1pass");
    const std::string paid = "/IsPaiedUser.php?userName=vip1&PassPhrase=" + Md5Hex("vip1vip1") +
                             "&MD5STR=" + Md5Hex("vip1" + Md5Hex("vip1vip1") + kSalt);
    struct Case {
        const char* name;
        std::string fault;
        std::string target;
        int wantStatus;
        std::string wantBody;  // "*": any body
    };
    const std::vector<Case> cases = {
        {"closed connection", R"({"path": "client_login.php", "mode": "close"})", login, 0, ""},
        {"fixed reply", R"({"path": "client_login.php", "mode": "reply", "reply": "hello"})", login, 200,
         "hello"},
        {"fixed code", R"({"path": "client_login.php", "mode": "code", "code": "04"})", login, 200, "04"},
        {"fixed code, Result style", R"({"path": "IsPaiedUser.php", "mode": "code", "code": "04"})", paid,
         200, "Result:04"},
        {"server message", R"({"path": "client_login.php", "mode": "message", "text": "服务器维护"})", login,
         200, "07%ErrorToClientMsg:t/7O8cb3zqy7pA==;"},
        {"HTTP status", R"({"path": "client_getIP.php", "mode": "status", "status": 500})",
         "/client_getIP.php?", 500, ""},
        {"every path", R"({"path": "*", "mode": "code", "code": "99"})", "/client_getIP.php?", 200, "99"},
        {"other path untouched", R"({"path": "client_login.php", "mode": "close"})", "/client_getIP.php?",
         200, "*"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(svc_->Control("DELETE", "/faults").status, 200);
        AddFault(ParseJson(c.fault));
        const HttpReply r = Get(c.target);
        EXPECT_EQ(r.status, c.wantStatus) << c.name;
        if (c.wantBody != "*") {
            EXPECT_EQ(r.body, c.wantBody) << c.name;
        }
    }
    // Cleared so the garbage fault below is the only one in effect.
    ASSERT_EQ(svc_->Control("DELETE", "/faults").status, 200);

    // Garbage: bytes that are no reply of the protocol.
    AddFault(ParseJson(R"({"path": "client_getDomainList.php", "mode": "garbage"})"));
    // The garbage body's content is not fixed; only its HTTP status and a size of at least 16
    // bytes are checked.
    const HttpReply garbage = Get("/client_getDomainList.php?user_name=free1&key=a&randText=b");
    EXPECT_EQ(garbage.status, 200);
    EXPECT_GE(garbage.body.size(), 16u);

    // A count limits a fault to the next requests; a server limits it to one address.
    AddFault(ParseJson(R"({"path": "client_getIP.php", "mode": "code", "code": "04", "count": 1})"));
    // With count 1 the fault hits one request only: the first getIP gets 04 and the next is served
    // as normal.
    EXPECT_EQ(Get("/client_getIP.php?").body, "04");
    EXPECT_EQ(Get("/client_getIP.php?").body.substr(0, 2), "00");
    Json::Value onlyFirst = ParseJson(R"({"path": "client_getIP.php", "mode": "close"})");
    onlyFirst["server"] = api1_;
    AddFault(onlyFirst);
    // A fault limited to api1_ closes only that server's connection, while api2_ answers the same
    // path.
    EXPECT_EQ(Get("/client_getIP.php?", api1_).status, 0);
    EXPECT_EQ(Get("/client_getIP.php?", api2_).body.substr(0, 2), "00");
    ASSERT_EQ(svc_->Control("DELETE", "/faults").status, 200);

    // Hang: no reply within the client's time-out (the server closes after 3 s); slow: the reply, late.
    AddFault(ParseJson(R"({"path": "client_login.php", "mode": "hang", "seconds": 3})"));
    const auto t0 = Clock::now();
    // The 1000 ms client time-out is shorter than the 3 s hang, so the request ends with status 0;
    // the 30 s bound checks the call returned without waiting out a longer limit.
    EXPECT_EQ(Get(login, api1_, 1000).status, 0);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(30)) << "a hang is bounded by the client's time-out";
    ASSERT_EQ(svc_->Control("DELETE", "/faults").status, 200);
    AddFault(ParseJson(R"({"path": "client_login.php", "mode": "slow", "seconds": 1})"));
    const auto t1 = Clock::now();
    // A slow fault still gives the full reply, only after at least about 1 s; the bound of 900 ms
    // leaves room for timer error.
    EXPECT_EQ(Get(login).body.substr(0, 5), "00key");
    EXPECT_GE(Clock::now() - t1, std::chrono::milliseconds(900));
    ASSERT_EQ(svc_->Control("DELETE", "/faults").status, 200);

    // The echo has its own switches.
    const std::string request = std::string("free1;k;r") + '\0';
    // The echo close fault with count 1 swallows one datagram, so the 700 ms wait sees nothing.
    AddFault(ParseJson(R"({"path": "echo", "mode": "close", "count": 1})"));
    EXPECT_FALSE(UdpExchange(api1_, 5353, request, 700).has_value());
    // A reply fault on the echo sends the fixed text with a trailing NUL, like a real echo reply.
    AddFault(ParseJson(R"({"path": "echo", "mode": "reply", "reply": "1.2.3.4"})"));
    EXPECT_EQ(UdpExchange(api1_, 5353, request, 3000), std::string("1.2.3.4") + '\0');
    ASSERT_EQ(svc_->Control("DELETE", "/faults").status, 200);

    // Bad control requests are refused.
    EXPECT_EQ(svc_->Control("POST", "/faults", R"({"path": "x", "mode": "explode"})").status, 400);
    // Invalid JSON gets 400 and an unknown control path gets 404.
    EXPECT_EQ(svc_->Control("POST", "/faults", "{not json").status, 400);
    EXPECT_EQ(svc_->Control("GET", "/nothing").status, 404);
}

// The echo fault "elsewhere": the stray answer comes from the service's other address, to the requester's
// port; with "genuine" the normal reply follows from the address asked. Seen from an unconnected socket,
// which takes datagrams from any sender.
TEST_F(RefSvcTest, EchoElsewhereAnswersFromTheOtherAddress) {
    // "elsewhere" is accepted only on the echo path; "*" gets 400.
    EXPECT_EQ(svc_->Control("POST", "/faults", R"({"path": "*", "mode": "elsewhere"})").status, 400);
    AddFault(ParseJson(R"({"path": "echo", "mode": "elsewhere", "reply": "1.2.3.4", "genuine": true})"));
    // An unconnected socket is used because a connected UDP socket would drop the stray datagram
    // that comes from the other address.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5353);
    ASSERT_EQ(inet_pton(AF_INET, api1_.c_str(), &to.sin_addr), 1);
    const std::string request = std::string("free1;k;r") + '\0';
    ASSERT_EQ(
        sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
        static_cast<ssize_t>(request.size()));
    // Up to two datagrams are collected, waiting at most 5 s for each; a missing one ends the loop
    // and the size check below fails.
    std::vector<std::pair<std::string, std::string>> got;  // sender, datagram
    for (int i = 0; i < 2; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) {
            break;
        }
        char buf[64];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        ASSERT_GT(n, 0);
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        // The sender's address is turned to dotted text so it can be compared with api1_ and
        // api2_.
        got.emplace_back(text, std::string(buf, static_cast<size_t>(n)));
    }
    close(fd);
    ASSERT_EQ(got.size(), 2U);
    // First the stray fixed reply from api2_, then the genuine reply from api1_, which must differ
    // from the stray text.
    EXPECT_EQ(got[0], std::make_pair(api2_, std::string("1.2.3.4") + '\0'));
    EXPECT_EQ(got[1].first, api1_);
    EXPECT_NE(got[1].second, std::string("1.2.3.4") + '\0');
    ASSERT_EQ(svc_->Control("DELETE", "/faults").status, 200);
}

// "refuse" closes an address's listeners: connections are refused and the echo answers "port unreachable"
// at once, until the fault ends (cleared, reset, or its seconds are up).
TEST_F(RefSvcTest, RefuseClosesTheListenersOfAnAddress) {
    // Baseline: api2_ accepts TCP and answers the echo before any fault, so the refusals below
    // come from the fault alone.
    const std::string login = LoginTarget("free1", "free1pass");
    ASSERT_EQ(TcpConnectError(api2_), 0);
    ASSERT_EQ(EchoError(api2_), 0);

    // One address, until cleared; the other serves on.
    Json::Value one = ParseJson(R"({"mode": "refuse"})");
    one["server"] = api2_;
    AddFault(one);
    EXPECT_EQ(TcpConnectError(api2_), ECONNREFUSED);
    EXPECT_EQ(EchoError(api2_), ECONNREFUSED);
    // A refused connection gives no HTTP reply, hence status 0, while api1_ keeps serving both
    // HTTP and the echo.
    EXPECT_EQ(Get(login, api2_).status, 0);
    EXPECT_EQ(Get(login, api1_).body.substr(0, 5), "00key");
    EXPECT_EQ(EchoError(api1_), 0);
    // The state shows the one refusal, and it has no "left" field because no seconds were given.
    const Json::Value faults = State()["faults"];
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0]["mode"].asString(), "refuse");
    EXPECT_FALSE(faults[0].isMember("left")) << "no end of its own";
    ASSERT_EQ(svc_->Control("DELETE", "/faults").status, 200);
    EXPECT_EQ(TcpConnectError(api2_), 0) << "open again once the reply to the clearing is there";
    // After clearing, api2_ accepts HTTP and the echo again.
    EXPECT_EQ(Get(login, api2_).body.substr(0, 5), "00key");
    EXPECT_EQ(EchoError(api2_), 0);

    // Every address, for a while; a reset ends it early.
    AddFault(ParseJson(R"({"mode": "refuse", "seconds": 300})"));
    // Without a server field the refusal applies to every address.
    for (const auto& addr : {api1_, api2_}) {
        EXPECT_EQ(TcpConnectError(addr), ECONNREFUSED) << addr;
        EXPECT_EQ(EchoError(addr), ECONNREFUSED) << addr;
    }
    // left counts down from the given seconds, so it lies in (0, 300].
    const double left = State()["faults"][0]["left"].asDouble();
    EXPECT_GT(left, 0.0);
    EXPECT_LE(left, 300.0);
    ASSERT_EQ(svc_->Control("POST", "/reset").status, 200);
    EXPECT_EQ(TcpConnectError(api1_), 0);
    EXPECT_EQ(EchoError(api2_), 0);

    // A short refusal ends by itself.
    AddFault(ParseJson(R"({"mode": "refuse", "seconds": 0.5})"));
    // A 0.5 s refusal removes itself, first from the fault list and then from the listeners; both
    // are polled with Eventually.
    EXPECT_TRUE(Eventually([&] { return State()["faults"].empty(); })) << "the refusal did not end";
    EXPECT_TRUE(Eventually([&] { return TcpConnectError(api1_) == 0 && TcpConnectError(api2_) == 0; }));
    EXPECT_EQ(Get(login, api2_).body.substr(0, 5), "00key");
    EXPECT_EQ(EchoError(api1_), 0);

    // Refusals the service cannot carry out are refused.
    for (const char* bad :
         {R"({"mode": "refuse", "server": "192.0.2.1"})", R"({"mode": "refuse", "count": 1})",
          R"({"mode": "refuse", "seconds": 0})", R"({"mode": "refuse", "seconds": "soon"})"}) {
        // Refused: a server address the service does not listen on, a count, zero seconds and
        // non-numeric seconds; none of them is left in the fault list.
        EXPECT_EQ(svc_->Control("POST", "/faults", bad).status, 400) << bad;
    }
    EXPECT_EQ(State()["faults"].size(), 0u);
}

TEST_F(RefSvcTest, PublicationDelayAndStuckSwitch) {
    const LoginValues v = Login("personal1", "personal1pass");
    const std::string name = "www.personal1.example.org";
    ASSERT_EQ(Dns(name), std::vector<std::string>{"192.0.2.30"});

    // Stuck: the accepted address is not published; the old answer stays.
    ASSERT_EQ(svc_->Control("POST", "/dns", R"({"stuck": true})").status, 200);
    // While stuck the submission is still accepted with 00, but nothing is queued as pending and
    // DNS keeps the old answer.
    ASSERT_EQ(Submit("personal1", v, "personal1.example.org,,|www,198.51.100.31,A,1", v.sid), "00");
    Json::Value dns = ParseJson(svc_->Control("GET", "/dns").body);
    EXPECT_EQ(dns["published"][name][0].asString(), "192.0.2.30");
    EXPECT_EQ(dns["pending"].size(), 0u);
    EXPECT_EQ(Dns(name), std::vector<std::string>{"192.0.2.30"});

    // Unstuck with a delay: pending first, published after the delay.
    ASSERT_EQ(svc_->Control("POST", "/dns", R"({"stuck": false, "delay": 1})").status, 200);
    // Unsticking with a delay of 1 queues the held change as one pending entry, published once the
    // delay has passed.
    dns = ParseJson(svc_->Control("GET", "/dns").body);
    ASSERT_EQ(dns["pending"].size(), 1u);
    EXPECT_EQ(dns["pending"][0]["name"].asString(), name);
    EXPECT_EQ(DnsUntil(name, "198.51.100.31"), std::vector<std::string>{"198.51.100.31"});
    // A later submission is published the same way once the delay has passed.
    ASSERT_EQ(Submit("personal1", v, "personal1.example.org,,|www,198.51.100.32,A,1", v.sid), "00");
    EXPECT_EQ(DnsUntil(name, "198.51.100.32"), std::vector<std::string>{"198.51.100.32"});
}

TEST_F(RefSvcTest, ControlLogAndReset) {
    // The log is cleared first, so only this test's requests are counted.
    ASSERT_EQ(svc_->Control("DELETE", "/log").status, 200);
    const LoginValues v = Login("gbkuser", "a b&" + kZhongWenGbk);
    ASSERT_EQ(v.code, "00");
    ASSERT_EQ(Submit("gbkuser", v, "gbk.example.com,,|www,198.51.100.80,A,1", v.sid), "00");
    ASSERT_EQ(svc_->Control("POST", "/echo", R"({"address": "203.0.113.5"})").status, 200);
    AddFault(ParseJson(R"({"path": "client_getIP.php", "mode": "close"})"));

    const Json::Value log = ParseJson(svc_->Control("GET", "/log").body);
    // Exactly two entries: the login GET and the submission POST; the control calls after them are
    // not logged.
    ASSERT_EQ(log["entries"].size(), 2u);
    const Json::Value& login = log["entries"][0];
    EXPECT_EQ(login["path"].asString(), "client_login.php");
    EXPECT_NE(login["target"].asString().find("passwd=a%20b%26%D6%D0%CE%C4&"), std::string::npos)
        << "the target as it came";
    // The logged target keeps the request as it came, and the query field holds the decoded value
    // with the GBK bytes turned into UTF-8.
    EXPECT_EQ(login["query"]["passwd"].asString(), "a b&\xE4\xB8\xAD\xE6\x96\x87") << "decoded, in UTF-8";
    EXPECT_EQ(login["status"].asInt(), 200);
    EXPECT_EQ(log["entries"][1]["method"].asString(), "POST");
    // Entries carry a timestamp in seconds, and the submission's is not earlier than the login's.
    EXPECT_GT(login["time"].asDouble(), 1.6e9);
    EXPECT_LE(login["time"].asDouble(), log["entries"][1]["time"].asDouble());
    // next is a cursor: asking for entries since it returns none, because nothing was logged
    // after.
    const int next = log["next"].asInt();
    EXPECT_EQ(ParseJson(svc_->Control("GET", "/log?since=" + std::to_string(next)).body)["entries"].size(),
              0u);

    // Reset clears the echo address, faults, sid and log, and restores the submitted host address
    // in the state and in DNS.
    ASSERT_EQ(svc_->Control("POST", "/reset").status, 200);
    const Json::Value state = State();
    EXPECT_TRUE(state["echo_address"].isNull());
    EXPECT_EQ(state["faults"].size(), 0u);
    EXPECT_EQ(state["accounts"]["gbkuser"]["zones"][0]["hosts"][0]["address"].asString(), "192.0.2.80");
    EXPECT_TRUE(state["accounts"]["gbkuser"]["sid"].isNull());
    EXPECT_EQ(ParseJson(svc_->Control("GET", "/log").body)["entries"].size(), 0u);
    EXPECT_EQ(Dns("www.gbk.example.com"), std::vector<std::string>{"192.0.2.80"});
}

TEST_F(RefSvcTest, UnknownPathsAndOversizedBodies) {
    // An unknown page gets 404, and a 70000-byte body is not accepted with 200.
    EXPECT_EQ(Get("/nothing.php").status, 404);
    EXPECT_NE(Post("/client_saveDomainList.php", std::string(70000, 'x')).status, 200);
    // The service must still answer after the oversized body.
    EXPECT_EQ(Get("/client_getIP.php?").status, 200) << "the service goes on";
}

}  // namespace
}  // namespace ravel::test
