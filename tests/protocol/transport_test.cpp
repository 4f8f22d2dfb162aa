// The HTTP transports: server rotation of RobustHTTPClient against the reference service, libcurl with
// the fallback client behind it, the fallback's Host header, status check and watchdog, the reply bounds,
// and requests ended by a stop request.
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stop_token>
#include <thread>

#include "platform/linux/files.h"
#include "protocol/http_transport.h"
#include "protocol/robust_http_client.h"
#include "tests/protocol/fake_http_server.h"
#include "tests/support/refsvc_process.h"
#include "tests/support/test_env.h"

namespace ravel {
namespace {

using Clock = std::chrono::steady_clock;
using Step = test::FakeHttpServer::Step;
using Kind = Step::Kind;

// Measured on the steady clock, so changes to the system clock do not affect it.
double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs send on this thread and requests its stop from another thread once server has read count
// requests (or after 10 s). Returns the seconds from the stop request to the end of send: negative when
// send ended before the stop.
double SecondsFromStopToEnd(const test::FakeHttpServer& server, size_t count,
                            const std::function<void(const std::stop_token&)>& send) {
    std::stop_source source;
    Clock::time_point stoppedAt;
    // The stopper waits on the server's request count, not on send, so the stop comes while the
    // request is in flight. If no request arrives within 10 s it stops anyway.
    std::jthread stopper([&] {
        server.WaitForRequests(count, std::chrono::seconds(10));
        stoppedAt = Clock::now();
        source.request_stop();
    });
    send(source.get_token());
    const Clock::time_point ended = Clock::now();
    // Joined before stoppedAt is read, so the value written by the other thread is visible here.
    stopper.join();
    return std::chrono::duration<double>(ended - stoppedAt).count();
}

TEST(CurlTimeout, WholeSecondsTruncated) {
    const struct {
        int ms;
        long seconds;
    } cases[] = {{5000, 5}, {999, 0}, {1000, 1}, {1999, 1}, {6000, 6}, {8000, 8}, {0, 0}, {-1000, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(CurlTimeoutSeconds(c.ms), c.seconds) << c.ms;
    }
}

TEST(SplitUrl, PartsAndRefusals) {
    const auto a = SplitUrl("http://ddns.example.test:5353/client_login.php?user_name=a&x=1");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->scheme, "http");
    EXPECT_EQ(a->host, "ddns.example.test");
    EXPECT_EQ(a->port, 5353u);
    EXPECT_EQ(a->target, "/client_login.php?user_name=a&x=1");
    // The scheme matches in any case. With no port, HTTPS gets 443, and with no path the target is
    // "/".
    const auto b = SplitUrl("HTTPS://127.0.0.1");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->port, 443u);
    EXPECT_EQ(b->target, "/");
    // In order: unsupported scheme, empty host, port 0, port above 65535, non-digit port, no
    // scheme, empty text.
    for (const char* bad : {"ftp://host/", "http://:80/", "http://host:0/", "http://host:65536/",
                            "http://host:8x/", "host/path", ""}) {
        EXPECT_FALSE(SplitUrl(bad)) << bad;
    }
}

// Transports against the scripted fake server.
class TransportTest : public test::IsolatedTest {
  protected:
    std::string address_ = test::LoopbackAddress(31);
};

TEST_F(TransportTest, LibcurlFailureFallsBackWithHostHeader) {
    // The first connection, libcurl's, is closed unanswered. Only the fallback's second connection
    // gets the reply, so two requests are recorded.
    test::FakeHttpServer server(address_, {{Kind::Close}, {Kind::Reply, 200, "00hello"}});
    ASSERT_TRUE(server.ok());
    EXPECT_EQ(HttpGet(server.Url("/client_getIP.php?a=1"), 3000, "ddns.example.test"), "00hello");
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // libcurl never sends the host name; the fallback does, with its own user agent.
    EXPECT_NE(requests[0].headers.at("host"), "ddns.example.test");
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].target, "/client_getIP.php?a=1");
    EXPECT_EQ(requests[1].headers.at("host"), "ddns.example.test");
    EXPECT_EQ(requests[1].headers.at("user-agent"), kFallbackUserAgent);
}

TEST_F(TransportTest, FallbackPostCarriesFormTypeAndBody) {
    // Same two-step script. libcurl's POST already carried the body, and the fallback sends it
    // again.
    test::FakeHttpServer server(address_, {{Kind::Close}, {Kind::Reply, 200, "00"}});
    ASSERT_TRUE(server.ok());
    EXPECT_EQ(HttpPost(server.Url("/client_saveDomainList.php"), "user_name=u&sid=1", 3000, "h.example.test"),
              "00");
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, "user_name=u&sid=1");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].headers.at("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(requests[1].headers.at("host"), "h.example.test");
    EXPECT_EQ(requests[1].body, "user_name=u&sid=1");
}

TEST_F(TransportTest, CurlPostWithoutBodySendsAnEmptyBodyNotStandardInput) {
    test::FakeHttpServer server(address_, {{Kind::Reply, 200, "00"}});
    ASSERT_TRUE(server.ok());
    // Standard input holds data (and is closed behind it), as a pipe from another program would.
    int fds[2];
    // The write end is closed after 8 bytes, so standard input yields those bytes and then
    // end-of-file. A transport that read it as the body would send "leaked=1".
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "leaked=1", 8), 8);
    close(fds[1]);
    // Standard input is restored before the expectations run, so a failing check leaves the test
    // process's input as it was.
    const int savedStdin = dup(STDIN_FILENO);
    ASSERT_GE(savedStdin, 0);
    ASSERT_EQ(dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
    close(fds[0]);
    std::string out;
    // A null body pointer means no body. The expected result, 2, equals the length of the reply
    // "00".
    const long long got = PLCurlPost(server.Url("/p"), nullptr, nullptr, 3, out, kCurlReplyLimit);
    char left[16] = {};
    const ssize_t unread = read(STDIN_FILENO, left, sizeof left);
    dup2(savedStdin, STDIN_FILENO);
    close(savedStdin);

    EXPECT_EQ(got, 2);
    EXPECT_EQ(out, "00");
    EXPECT_EQ(unread, 8);  // nothing was taken from standard input
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].headers.count("transfer-encoding"), 0u);
    const auto length = requests[0].headers.find("content-length");
    ASSERT_NE(length, requests[0].headers.end());
    EXPECT_EQ(length->second, "0");
    EXPECT_EQ(requests[0].body, "");
}

TEST_F(TransportTest, FallbackStatusOtherThan200GivesEmptyReply) {
    // A fresh server for each status answers on its first connection, since FallbackHttpRequest
    // uses only the fallback transport.
    for (const int status : {404, 500, 302}) {
        test::FakeHttpServer server(address_, {{Kind::Reply, status, "not the body"}});
        ASSERT_TRUE(server.ok());
        EXPECT_EQ(FallbackHttpRequest("GET", server.Url("/x"), 2000, {}, "h", {}, {}), "") << status;
    }
    // Through DoCurlHTTPRequest: libcurl fails, the fallback sees 404.
    test::FakeHttpServer server(address_, {{Kind::Close}, {Kind::Reply, 404, "missing"}});
    ASSERT_TRUE(server.ok());
    EXPECT_EQ(HttpGetWithTimeout(server.Url("/x"), 2000, "h"), "");
    EXPECT_EQ(server.Requests().size(), 2u);
    // An unknown method or an empty URL gives nothing at once.
    EXPECT_EQ(FallbackHttpRequest("PUT", server.Url("/x"), 2000, {}, {}, {}, {}), "");
    EXPECT_EQ(FallbackHttpRequest("GET", "", 2000, {}, {}, {}, {}), "");
}

TEST_F(TransportTest, FallbackExtraHeadersAreSent) {
    test::FakeHttpServer server(address_, {{Kind::Reply, 200, "ok"}});
    ASSERT_TRUE(server.ok());
    // Extra headers are "Name: value" lines, each ended by CRLF. The server stores the names in
    // lower case.
    EXPECT_EQ(FallbackHttpRequest("GET", server.Url("/"), 2000, {}, {}, {}, "X-One: 1\r\nX-Two: two\r\n"),
              "ok");
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].headers.at("x-one"), "1");
    EXPECT_EQ(requests[0].headers.at("x-two"), "two");
    // Text without a colon is refused as a header block and gives an empty reply.
    EXPECT_EQ(FallbackHttpRequest("GET", server.Url("/"), 2000, {}, {}, {}, "no colon here"), "");
}

TEST_F(TransportTest, WatchdogEndsATricklingReplyAtTheTimeout) {
    // Bytes keep coming, so no read time-out ever fires: only the watchdog can end it.
    test::FakeHttpServer server(address_, {{Kind::Trickle}});
    ASSERT_TRUE(server.ok());
    const auto start = Clock::now();
    EXPECT_EQ(FallbackHttpRequest("GET", server.Url("/slow"), 1000, {}, {}, {}, {}), "");
    const double took = SecondsSince(start);
    // The lower bound sits a little under the 1000 ms timeout to allow for timer slack.
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 6.0);  // the trickle would last 30 s
}

TEST_F(TransportTest, SilentServerIsBoundedByBothTimeouts) {
    test::FakeHttpServer server(address_, {{Kind::Silent}});
    ASSERT_TRUE(server.ok());
    const auto start = Clock::now();
    // The timeout is 1500 ms. libcurl's whole seconds make it 1 s and the fallback waits the full
    // 1.5 s, about 2.5 s in all, each on its own connection.
    EXPECT_EQ(HttpGet(server.Url("/hang"), 1500, "h"), "");
    const double took = SecondsSince(start);
    EXPECT_GE(took, 1.9);   // libcurl's 1 s, then the fallback's 1.5 s
    EXPECT_LT(took, 12.0);  // the server would hold each connection for 30 s
    EXPECT_EQ(server.Requests().size(), 2u);
}

TEST_F(TransportTest, AStopRequestEndsARequestToAHangingServerWithinASecond) {
    using Send = std::function<std::string(const std::string& url, const std::stop_token& stop)>;
    const struct {
        const char* label;
        Send send;
    } cases[] = {{"libcurl GET",
                  [](const std::string& url, const std::stop_token& stop) {
                      std::string out;
                      EXPECT_EQ(PLCurlGet(url, nullptr, 30, out, kCurlReplyLimit, nullptr, {}, stop), -1);
                      return out;
                  }},
                 {"libcurl POST",
                  [](const std::string& url, const std::stop_token& stop) {
                      std::string out;
                      const std::string body = "a=1";
                      EXPECT_EQ(PLCurlPost(url, &body, nullptr, 30, out, kCurlReplyLimit, {}, stop), -1);
                      return out;
                  }},
                 {"fallback GET",
                  [](const std::string& url, const std::stop_token& stop) {
                      return FallbackHttpRequest("GET", url, 30000, {}, "h", {}, {}, stop);
                  }},
                 {"fallback POST",
                  [](const std::string& url, const std::stop_token& stop) {
                      return FallbackHttpRequest("POST", url, 30000, "a=1", "h", {}, {}, stop);
                  }},
                 // libcurl is stopped, and the fallback is not tried after it.
                 {"both transports", [](const std::string& url, const std::stop_token& stop) {
                      return HttpGet(url, 30000, "h", {}, stop);
                  }}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The server records the request before holding the connection, so the stopper fires while
        // the transport waits for a reply.
        test::FakeHttpServer server(address_, {{Kind::Silent}});  // holds each connection for 30 s
        ASSERT_TRUE(server.ok());
        std::string reply = "unset";
        const double fromStop = SecondsFromStopToEnd(
            server, 1, [&](const std::stop_token& stop) { reply = c.send(server.Url("/hang"), stop); });
        EXPECT_EQ(reply, "");
        EXPECT_GE(fromStop, 0.0);  // it did not end by itself
        EXPECT_LT(fromStop, 1.0);
        // Exactly one request. For "both transports" this shows the fallback was not started after
        // the stop.
        EXPECT_EQ(server.Requests().size(), 1u);

        // Asked for after the stop: nothing is sent.
        std::stop_source stopped;
        stopped.request_stop();
        const auto start = Clock::now();
        EXPECT_EQ(c.send(server.Url("/late"), stopped.get_token()), "");
        EXPECT_LT(SecondsSince(start), 1.0);
        EXPECT_EQ(server.Requests().size(), 1u);
    }
}

TEST_F(TransportTest, AStopRequestEndsTheRotationOverHangingServers) {
    test::FakeHttpServer first(address_, {{Kind::Silent}});
    // A second hanging server at another loopback address. Without the stop, the client would
    // reach it after the first timed out.
    test::FakeHttpServer second(test::LoopbackAddress(32), {{Kind::Silent}});
    ASSERT_TRUE(first.ok() && second.ok());
    // Without the stop, each server would cost both transports' 30 s time-outs.
    RobustHTTPClient client({}, 30000);
    client.AddServer(address_, static_cast<uint16_t>(first.port()), "h");
    client.AddServer(test::LoopbackAddress(32), static_cast<uint16_t>(second.port()), "h");

    std::string reply = "unset";
    double fromStop = SecondsFromStopToEnd(
        first, 1, [&](const std::stop_token& stop) { reply = client.Get("/client_getIP.php", stop); });
    EXPECT_EQ(reply, "");
    EXPECT_GE(fromStop, 0.0);
    EXPECT_LT(fromStop, 1.0);
    EXPECT_EQ(first.Requests().size(), 1u);
    EXPECT_EQ(second.Requests().size(), 0u);
    EXPECT_EQ(client.CurrentIndex(), 0u);  // the interrupted server is not passed over next time
    EXPECT_EQ(client.CurrentServerAddress(), address_);

    // The same for a POST stopped on the second server (the first refuses at once).
    test::FakeHttpServer refusing(address_, {{Kind::Close}});
    ASSERT_TRUE(refusing.ok());
    RobustHTTPClient poster({}, 30000);
    poster.AddServer(address_, static_cast<uint16_t>(refusing.port()), "h");
    poster.AddServer(test::LoopbackAddress(32), static_cast<uint16_t>(second.port()), "h");
    // second had no requests before this point, so the stop comes on this POST's first request to
    // it.
    fromStop = SecondsFromStopToEnd(second, 1, [&](const std::stop_token& stop) {
        reply = poster.Post("/client_saveDomainList.php", "a=1", stop);
    });
    EXPECT_EQ(reply, "");
    EXPECT_GE(fromStop, 0.0);
    EXPECT_LT(fromStop, 1.0);
    EXPECT_EQ(refusing.Requests().size(), 2u);  // both transports
    EXPECT_EQ(second.Requests().size(), 1u);
    // The index had already moved to the second server before the stop, and it stays there.
    EXPECT_EQ(poster.CurrentIndex(), 1u);
}

TEST_F(TransportTest, LibcurlReplyIsCutAt40960Bytes) {
    std::string big(50000, 'a');
    // 'z' is the last byte kept by a 40960-byte cut, so the check shows the reply ends exactly at
    // the limit.
    big[40959] = 'z';
    test::FakeHttpServer server(address_, {{Kind::Reply, 200, big}});
    ASSERT_TRUE(server.ok());
    const std::string reply = HttpGet(server.Url("/big"), 3000, {});
    EXPECT_EQ(reply.size(), kCurlReplyLimit);
    EXPECT_EQ(reply.back(), 'z');
    // One request only: a cut reply still counts as a libcurl success, so the fallback is not
    // tried.
    EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(TransportTest, DownloadFileReceivesTheBody) {
    // Built with an explicit length so the NUL byte stays in the 7-byte body. Reading it back
    // checks that binary content arrives intact.
    test::FakeHttpServer server(address_, {{Kind::Reply, 200, std::string("bin\0ary", 7)}, {Kind::Close}});
    ASSERT_TRUE(server.ok());
    const std::string file = state_ + "/download.bin";
    // With a file path the call returns that path instead of the body.
    EXPECT_EQ(HttpGet(server.Url("/f"), 3000, {}, file), file);
    EXPECT_EQ(os::ReadWholeFile(file, 100).value_or(""), std::string("bin\0ary", 7));
    // The fallback writes the file as well.
    test::FakeHttpServer second(address_, {{Kind::Close}, {Kind::Reply, 200, "second"}});
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(HttpGet(second.Url("/f"), 3000, {}, file), file);
    EXPECT_EQ(os::ReadWholeFile(file, 100).value_or(""), "second");
}

// RobustHTTPClient against the reference service on three addresses of its own.
class RobustClientTest : public ::testing::Test {
  protected:
    // One reference service listens on all three addresses. MakeClient reaches each at port 5353
    // with the same Host name.
    static void SetUpTestSuite() {
        for (int i : {11, 12, 13}) {
            servers_.push_back(test::LoopbackAddress(i));
        }
        svc_ = std::make_unique<test::RefSvcProcess>(test::RefSvcProcess::Options{servers_, {}, {}, {}});
    }
    static void TearDownTestSuite() { svc_.reset(); }
    void SetUp() override {
        ASSERT_TRUE(svc_->ok()) << svc_->error();
        ASSERT_EQ(svc_->Control("POST", "/reset").status, 200);
    }

    static void AddFault(const Json::Value& fault) {
        // Posts one fault rule as JSON, which the service must accept with 200.
        Json::StreamWriterBuilder w;
        ASSERT_EQ(svc_->Control("POST", "/faults", Json::writeString(w, fault)).status, 200);
    }
    // The servers of the logged requests since the last call, in order.
    static std::vector<std::string> TakeLoggedServers() {
        const test::HttpReply reply = svc_->Control("GET", "/log");
        Json::Value log;
        std::istringstream in(reply.body);
        Json::CharReaderBuilder builder;
        std::string errors;
        EXPECT_TRUE(Json::parseFromStream(builder, in, &log, &errors)) << errors;
        std::vector<std::string> out;
        for (const auto& entry : log["entries"]) {
            const std::string server = entry["server"].asString();  // "ADDR:PORT"
            // Keeps only the address: rfind(':') cuts at the last colon, so "ADDR:5353" gives
            // "ADDR".
            out.push_back(server.substr(0, server.rfind(':')));
        }
        // Clearing the log makes the next call return only newer entries.
        EXPECT_EQ(svc_->Control("DELETE", "/log").status, 200);
        return out;
    }
    static RobustHTTPClient MakeClient(RobustHTTPClient::Validator validator = {}) {
        RobustHTTPClient client(std::move(validator), 3000);
        for (const auto& s : servers_) {
            client.AddServer(s, 5353, "ddns.example.test");
        }
        return client;
    }

    static inline std::vector<std::string> servers_;
    static inline std::unique_ptr<test::RefSvcProcess> svc_;
};

TEST_F(RobustClientTest, FirstServerDownNextRequestStartsAtTheSecond) {
    Json::Value fault;
    // "*" applies the fault to every path, and "close" drops each connection, so both transports
    // fail on the first server.
    fault["path"] = "*";
    fault["server"] = servers_[0];
    fault["mode"] = "close";
    AddFault(fault);
    RobustHTTPClient client = MakeClient();
    // Empty until some server has answered.
    EXPECT_EQ(client.CurrentServerAddress(), "");
    EXPECT_EQ(client.Get("/client_getIP.php").substr(0, 2), "00");
    EXPECT_EQ(client.CurrentServerAddress(), servers_[1]);
    EXPECT_EQ(client.CurrentIndex(), 1u);
    // The first server was asked by both transports, then the second answered.
    EXPECT_EQ(TakeLoggedServers(), (std::vector<std::string>{servers_[0], servers_[0], servers_[1]}));

    // The next request starts at the server that answered last, so the first server is not asked
    // again.
    EXPECT_EQ(client.Get("/client_getIP.php").substr(0, 2), "00");
    EXPECT_EQ(TakeLoggedServers(), std::vector<std::string>{servers_[1]});
    EXPECT_EQ(client.CurrentServerAddress(), servers_[1]);
}

TEST_F(RobustClientTest, ReplyRejectedEverywhereGivesTheLastAfterOneAttemptEach) {
    for (size_t i = 0; i < servers_.size(); ++i) {
        Json::Value fault;
        fault["path"] = "*";
        fault["server"] = servers_[i];
        fault["mode"] = "reply";
        fault["reply"] = "reply-" + std::to_string(i);
        AddFault(fault);
    }
    int asked = 0;
    // Rejects every reply and counts the calls, one per server tried.
    RobustHTTPClient client = MakeClient([&asked](const std::string&) {
        ++asked;
        return false;
    });
    // Every reply is rejected, so the last one received, from the third server, is returned.
    EXPECT_EQ(client.Get("/client_getIP.php"), "reply-2");
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(TakeLoggedServers(), servers_);
    // After one full round the index passes the last server and wraps to 0.
    EXPECT_EQ(client.CurrentIndex(), 0u);  // wrapped around

    // Started further in (after an accepted reply of the second), the round ends on the entry before it.
    bool acceptSecond = true;
    RobustHTTPClient second =
        MakeClient([&acceptSecond](const std::string& reply) { return acceptSecond && reply == "reply-1"; });
    // Server 0's "reply-0" is rejected and server 1's reply is accepted, leaving the index at 1.
    EXPECT_EQ(second.Get("/client_getIP.php"), "reply-1");
    EXPECT_EQ(second.CurrentIndex(), 1u);
    // Discards the log entries of that first round.
    TakeLoggedServers();
    acceptSecond = false;
    // The round starts at index 1 and goes 1, 2, 0. It returns the last reply, "reply-0", and ends
    // on server 0.
    EXPECT_EQ(second.Get("/client_getIP.php"), "reply-0");
    EXPECT_EQ(TakeLoggedServers(), (std::vector<std::string>{servers_[1], servers_[2], servers_[0]}));
    EXPECT_EQ(second.CurrentServerAddress(), servers_[0]);
}

TEST_F(RobustClientTest, PostGoesToTheCurrentServerAndEmptyPathSendsNothing) {
    RobustHTTPClient client = MakeClient();
    // Empty paths are refused before any request, so nothing is logged and no server becomes
    // current.
    EXPECT_EQ(client.Get(""), "");
    EXPECT_EQ(client.Post("", "a=1"), "");
    EXPECT_TRUE(TakeLoggedServers().empty());
    EXPECT_EQ(client.CurrentServerAddress(), "");
    // A POST of an unknown user is answered by the first server ("02").
    EXPECT_EQ(client.Post("/client_saveDomainList.php", "user_name=nobody&key=k&randText=r&domain=d&sid=s"),
              "02");
    EXPECT_EQ(TakeLoggedServers(), std::vector<std::string>{servers_[0]});
}

TEST_F(RobustClientTest, NoServersGivesEmptyReply) {
    RobustHTTPClient client;
    // The default constructor gives no servers and a 5000 ms timeout.
    EXPECT_EQ(client.TimeoutMs(), 5000);
    EXPECT_EQ(client.Get("/client_getIP.php"), "");
    EXPECT_EQ(client.CurrentServerAddress(), "");
}

}  // namespace
}  // namespace ravel
