// Self-tests of the network test bed: a client behind the NAT router logs in, learns its outside address,
// submits it and finds it in the bed's DNS server; the outside address changes; nothing stays behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "tests/support/mini_http.h"
#include "tests/support/net_probe.h"
#include "tests/support/refsvc_process.h"
#include "tests/support/test_env.h"
#include "tests/support/testbed.h"

extern char** environ;

namespace ravel::test {
namespace {

using Clock = std::chrono::steady_clock;

std::string Echo(const std::string& server, const std::string& text = "free1;k;r") {
    return UdpExchange(server, 5353, text + '\0', 3000).value_or("(no reply)");
}

bool Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// Waits (at most 20 s) until pred holds.
bool Eventually(const std::function<bool()>& pred) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!pred()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// What a bed leaves on the machine while it exists.
struct Traces {
    std::vector<std::string> paths;
    pid_t refsvc = -1;

    explicit Traces(const TestBed& bed) {
        for (const char* ns : {"NS_PUBLIC", "NS_ROUTER", "NS_CLIENT"}) {
            paths.push_back("/run/netns/" + bed.Value(ns));
            paths.push_back("/etc/netns/" + bed.Value(ns));
        }
        paths.push_back(bed.Value("STATE_DIR"));
        std::ifstream pid(bed.Value("STATE_DIR") + "/refsvc.pid");
        pid >> refsvc;
    }
    std::string Left() const {
        std::string left;
        for (const auto& p : paths) {
            if (Exists(p)) {
                left += p + " ";
            }
        }
        if (refsvc > 0 && kill(refsvc, 0) == 0) {
            left += "refsvc process " + std::to_string(refsvc);
        }
        return left;
    }
};

class TestBedTest : public ::testing::Test {
  protected:
    void SetUp() override { RAVEL_REQUIRE_NAMESPACES(); }
};

TEST_F(TestBedTest, ClientBehindNatCompletesTheCycle) {
    TestBed bed;
    ASSERT_TRUE(bed.ok()) << bed.error();
    const std::string api1 = bed.Value("API1");
    const std::string api2 = bed.Value("API2");
    const std::string dns = bed.Value("DNS");
    const std::string outside = bed.Value("OUTSIDE");
    std::ifstream resolv(bed.Value("RESOLV_CONF"));
    const std::string resolvText{std::istreambuf_iterator<char>(resolv), {}};
    EXPECT_NE(resolvText.find("nameserver " + dns), std::string::npos) << resolvText;

    ASSERT_TRUE(bed.In("client", [&] {
        // The bed's DNS server names the service's hosts.
        const auto hosts = DnsQueryA(dns, 53, "ddns.pelorin.com");
        ASSERT_TRUE(hosts.has_value());
        EXPECT_EQ(std::set<std::string>(hosts->begin(), hosts->end()), (std::set<std::string>{api1, api2}));

        const LoginValues v =
            ParseLoginReply(HttpRequest(api1 + ":5353", "GET", LoginTarget("free1", "free1pass")).body);
        ASSERT_EQ(v.code, "00");
        // The service sees the router's outside address, not the client's own.
        const std::string request = "free1;" + v.key + ";" + v.randText;
        EXPECT_EQ(Echo(api1, request), outside + '\0');
        const std::string ipTarget =
            "/client_getIP.php?user_name=free1&key=" + v.key + "&randText=" + v.randText;
        EXPECT_EQ(HttpRequest(api2 + ":5353", "GET", ipTarget).body, "00" + outside);

        const std::string body = "user_name=free1&key=" + v.key + "&randText=" + v.randText +
                                 "&domain=free1.example.net,2024-01-01,2099-12-31|www," + outside +
                                 ",A,1&sid=" + v.sid;
        EXPECT_EQ(HttpRequest(api2 + ":5353", "POST", "/client_saveDomainList.php", body).body, "00");
        std::vector<std::string> answer;
        EXPECT_TRUE(Eventually([&] {
            answer = DnsQueryA(dns, 53, "www.free1.example.net").value_or(std::vector<std::string>{});
            return answer == std::vector<std::string>{outside};
        })) << "last answer: "
            << (answer.empty() ? "none" : answer[0]);
        // The web host's pages answer on port 80.
        EXPECT_EQ(HttpRequest(api1 + ":80", "GET", "/client_getIP.php?").body, "00" + outside);
    }));

    // The control interface sees the client's requests coming from the outside address.
    const std::string log = bed.Control("GET", "/log").body;
    EXPECT_NE(log.find("\"client\": \"" + outside + ":"), std::string::npos) << log.substr(0, 400);
}

TEST_F(TestBedTest, OutsideAddressChangeIsSeenByTheEcho) {
    TestBed bed;
    ASSERT_TRUE(bed.ok()) << bed.error();
    const std::string api1 = bed.Value("API1");
    const std::string before = bed.Value("OUTSIDE");
    ASSERT_TRUE(bed.In("client", [&] { EXPECT_EQ(Echo(api1), before + '\0'); }));
    // Within the first outside network and outside it.
    for (const std::string next : {"203.0.113.77", "198.18.7.9"}) {
        ASSERT_TRUE(bed.SetOutsideAddress(next));
        EXPECT_EQ(bed.Value("OUTSIDE"), next);
        ASSERT_TRUE(bed.In("client", [&] {
            EXPECT_EQ(Echo(api1), next + '\0');
            EXPECT_EQ(HttpRequest(api1 + ":5353", "GET", "/client_getIP.php?").body, "00" + next);
        }));
    }
    // The public side cannot open a connection to the client behind the router.
    ASSERT_TRUE(bed.In("public", [&] {
        EXPECT_EQ(HttpRequest(bed.Value("CLIENT_ADDR") + ":5353", "GET", "/", {}, 1000).status, 0);
    }));
}

TEST_F(TestBedTest, TwoBedsSideBySideLeaveNothingBehind) {
    std::vector<Traces> traces;
    {
        TestBed first({false, "203.0.113.21", {}});
        TestBed second({false, "203.0.113.22", {}});
        ASSERT_TRUE(first.ok()) << first.error();
        ASSERT_TRUE(second.ok()) << second.error();
        EXPECT_NE(first.Value("NS_CLIENT"), second.Value("NS_CLIENT"));
        ASSERT_TRUE(first.In(
            "client", [&] { EXPECT_EQ(Echo(first.Value("API1")), "203.0.113.21" + std::string(1, '\0')); }));
        ASSERT_TRUE(second.In(
            "client", [&] { EXPECT_EQ(Echo(second.Value("API1")), "203.0.113.22" + std::string(1, '\0')); }));
        traces.emplace_back(first);
        traces.emplace_back(second);
        EXPECT_NE(traces[0].Left(), "");
        EXPECT_GT(traces[0].refsvc, 0);
    }
    for (const auto& t : traces) {
        EXPECT_EQ(t.Left(), "");
    }
}

TEST_F(TestBedTest, BedOfAnEndedOwnerRemovesItself) {
    // The owner is a child that the test kills, as an interrupted test would be.
    pid_t owner = -1;
    char sleepArg[] = "60";
    char sleepProg[] = "/bin/sleep";
    char* argv[] = {sleepProg, sleepArg, nullptr};
    ASSERT_EQ(posix_spawn(&owner, argv[0], nullptr, nullptr, argv, environ), 0);
    const std::string name = "o" + std::to_string(getpid() % 100000);
    std::string out;
    const int rc = RunCommand({"/bin/bash", TestBed::Script(), "up", "--name", name, "--owner",
                               std::to_string(owner), "--refsvc", StageDir() + "/refsvc"},
                              &out);
    std::string stateDir;
    const size_t at = out.find("STATE_DIR=");
    if (at != std::string::npos) {
        stateDir = out.substr(at + 10, out.find('\n', at) - at - 10);
    }
    kill(owner, SIGKILL);
    waitpid(owner, nullptr, 0);
    ASSERT_EQ(rc, 0) << out;
    ASSERT_FALSE(stateDir.empty());
    EXPECT_TRUE(Eventually([&] {
        return !Exists("/run/netns/" + name + "-pub") && !Exists("/run/netns/" + name + "-cli") &&
               !Exists("/etc/netns/" + name + "-cli") && !Exists(stateDir);
    })) << "the watchdog did not remove bed "
        << name;
    RunCommand({"/bin/bash", TestBed::Script(), "down", name});  // in case it did not
}

// The loopback fallback needs no namespaces: refsvc on 127.x, the outside address set as echo address.
TEST(TestBedLoopback, RefsvcAnswersOnLoopback) {
    TestBed bed({true, {}, {}});
    ASSERT_TRUE(bed.ok()) << bed.error();
    EXPECT_EQ(bed.Value("MODE"), "loopback");
    const std::string api1 = bed.Value("API1");
    EXPECT_EQ(api1.rfind("127.", 0), 0u);
    const auto names = DnsQueryA(bed.Value("DNS"), static_cast<unsigned>(std::stoi(bed.Value("DNS_PORT"))),
                                 "www.free1.example.net");
    EXPECT_EQ(names, std::vector<std::string>{"192.0.2.10"});
    ASSERT_TRUE(bed.SetOutsideAddress("203.0.113.66"));
    EXPECT_EQ(Echo(api1), "203.0.113.66" + std::string(1, '\0'));
    EXPECT_EQ(HttpRequest(api1 + ":5353", "GET", "/client_getIP.php?").body, "00203.0.113.66");
}

}  // namespace
}  // namespace ravel::test
