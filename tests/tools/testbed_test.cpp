// Self-tests of the network test bed: a client behind the NAT router logs in, learns its outside address,
// submits it and finds it in the bed's DNS server; the outside address changes; programs started in the
// client's namespace; nothing stays behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

const std::string kSalt = "QRSTmodulusSEALEDviaMARBLEKEY";

std::string Echo(const std::string& server, const std::string& text = "free1;k;r") {
    return UdpExchange(server, 5353, text + '\0', 3000).value_or("(no reply)");
}

bool Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// True when pid is no child of ours any more (reaped) and no longer runs (gone, or a zombie of someone else).
bool Ended(pid_t pid) {
    const bool notOurs = waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD;
    const std::string stat = test::ReadText("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return notOurs &&
           (stat.empty() || (paren != std::string::npos && stat.compare(paren + 1, 3, " Z ") == 0));
}

// The network namespace a process is in (its inode), 0 when it cannot be seen.
ino_t NetnsOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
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
        // The cloud client's names and mapping point at the first API server, a host the bed has.
        const std::string nat6 = "www.nat6.example.org";
        EXPECT_EQ(HttpRequest(api2 + ":5353", "GET",
                              "/client_getNatYunclientDomainList.php?DomainNames=" + nat6 +
                                  "&MD5STR=" + Md5Hex(nat6 + kSalt))
                      .body,
                  "Result:00" + nat6 + ",4," + api1 + ",9000,80,0");
        EXPECT_EQ(DnsQueryA(dns, 53, nat6), std::vector<std::string>{api1});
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

// A direct bed: no router; the client host holds the outside address, also after it changes.
TEST_F(TestBedTest, DirectBedPutsTheOutsideAddressOnTheClient) {
    std::vector<std::string> paths;
    {
        TestBed::Options options;
        options.direct = true;
        options.carriers = {"100.65.0.1"};
        TestBed bed(options);
        ASSERT_TRUE(bed.ok()) << bed.error();
        EXPECT_EQ(bed.Value("DIRECT"), "1");
        EXPECT_EQ(bed.Value("NS_ROUTER"), "");
        const std::string outside = bed.Value("OUTSIDE");
        EXPECT_EQ(bed.Value("CLIENT_ADDR"), outside);
        const std::string api1 = bed.Value("API1");
        ASSERT_TRUE(bed.In("client", [&] { EXPECT_EQ(Echo(api1), outside + '\0'); }));
        // Without a router there is nothing to intercept or to run a command in.
        std::string out;
        EXPECT_NE(
            RunCommand({"/bin/bash", TestBed::Script(), "set-icmp-intercept", bed.Value("BED"), "on"}, &out),
            0);
        EXPECT_NE(
            RunCommand({"/bin/bash", TestBed::Script(), "exec", bed.Value("BED"), "router", "--", "true"},
                       &out),
            0);
        ASSERT_TRUE(bed.SetOutsideAddress("198.18.7.9"));
        EXPECT_EQ(bed.Value("CLIENT_ADDR"), "198.18.7.9");
        ASSERT_TRUE(bed.In("client", [&] {
            EXPECT_EQ(Echo(api1), std::string("198.18.7.9") + '\0');
            EXPECT_EQ(HttpRequest(api1 + ":5353", "GET", "/client_getIP.php?").body, "00198.18.7.9");
        }));
        for (const char* ns : {"NS_PUBLIC", "NS_CLIENT"}) {
            paths.push_back("/run/netns/" + bed.Value(ns));
        }
        paths.push_back("/run/netns/" + bed.Value("BED") + "-c1");
        paths.push_back(bed.Value("STATE_DIR"));
    }
    for (const auto& p : paths) {
        EXPECT_FALSE(Exists(p)) << p;
    }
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

// Programs a test starts in the bed's client namespace, with the test's environment.
class TestBedSpawnTest : public IsolatedTest {
  protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        RAVEL_REQUIRE_NAMESPACES();
    }
};

TEST_F(TestBedSpawnTest, ProgramRunsOnTheClientHostAndIsReaped) {
    TestBed bed;
    ASSERT_TRUE(bed.ok()) << bed.error();
    const std::string out = root_ + "/spawn.out";
    // Its address, its resolver, the test's environment with one variable added and one replaced, its way
    // out through the router, and an exit code of its own.
    const std::string script =
        "ip -4 -o addr show dev eth0; cat /etc/resolv.conf; "
        "echo \"env=$RAVEL_STATE_DIR|$RAVEL_SHM_PREFIX|$EXTRA|$HOME\"; "
        "\"$REFSVC\" probe http \"http://$API1:5353/client_getIP.php\"; exit 7";
    SpawnedProcess p = bed.Spawn(
        "client", {"/bin/sh", "-c", script},
        {"EXTRA=x y", "HOME=/nowhere", "REFSVC=" + StageDir() + "/refsvc", "API1=" + bed.Value("API1")}, out);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p.Wait(20000), 7);
    EXPECT_TRUE(p.reaped());
    EXPECT_TRUE(Ended(p.pid()));
    const std::string text = test::ReadText(out);
    EXPECT_NE(text.find("inet " + bed.Value("CLIENT_ADDR") + "/24"), std::string::npos) << text;
    EXPECT_NE(text.find("nameserver " + bed.Value("DNS")), std::string::npos) << text;
    EXPECT_NE(text.find("env=" + state_ + "|" + std::getenv("RAVEL_SHM_PREFIX") + "|x y|/nowhere\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("00" + bed.Value("OUTSIDE") + "\n"), std::string::npos) << text;
}

TEST_F(TestBedSpawnTest, ProgramStillRunningIsKilledWithItsChildren) {
    TestBed bed;
    ASSERT_TRUE(bed.ok()) << bed.error();
    const std::string childFile = root_ + "/child.pid";
    pid_t pid = -1;
    pid_t child = -1;
    {
        SpawnedProcess p =
            bed.Spawn("client", {"/bin/sh", "-c", "sleep 60 & echo $! >\"$1\"; wait", "sh", childFile});
        ASSERT_TRUE(p.ok());
        pid = p.pid();
        // Once the script has written its child's pid, it runs in the client's namespace.
        ASSERT_TRUE(Eventually([&] { return test::ReadText(childFile).find('\n') != std::string::npos; }));
        child = std::stoi(test::ReadText(childFile));
        EXPECT_EQ(NetnsOf("/proc/" + std::to_string(pid) + "/ns/net"),
                  NetnsOf("/run/netns/" + bed.Value("NS_CLIENT")));
        EXPECT_EQ(p.Wait(100), std::nullopt) << "a program that still runs";
        EXPECT_FALSE(p.reaped());
    }
    EXPECT_TRUE(Ended(pid));
    EXPECT_TRUE(Eventually([&] { return Ended(child); })) << "child " << child << " of the program";
}

// In loopback mode a program runs here, with the same environment rules; Stop ends it.
class TestBedLoopbackSpawn : public IsolatedTest {};

TEST_F(TestBedLoopbackSpawn, RunsHereAndStops) {
    TestBed bed({true, {}, {}});
    ASSERT_TRUE(bed.ok()) << bed.error();
    const std::string out = root_ + "/out";
    SpawnedProcess quick =
        bed.Spawn("client", {"sh", "-c", "echo \"$RAVEL_SESSION_ID|$EXTRA\"; exit 3"}, {"EXTRA=1"}, out);
    EXPECT_EQ(quick.Wait(20000), 3);
    EXPECT_EQ(test::ReadText(out), std::string(std::getenv("RAVEL_SESSION_ID")) + "|1\n");
    EXPECT_EQ(quick.Stop(), 3) << "a reaped program keeps its exit code";
    EXPECT_FALSE(quick.Signal(SIGTERM));

    // A program that ends on SIGTERM ends with its own code; one that ignores it is killed.
    const std::string ready = root_ + "/ready";
    struct Case {
        const char* trap;
        int want;
    };
    for (const Case& c : {Case{"trap 'exit 4' TERM", 4}, Case{"trap '' TERM", 128 + SIGKILL}}) {
        std::filesystem::remove(ready);
        SpawnedProcess p = bed.Spawn(
            "client", {"/bin/sh", "-c", std::string(c.trap) + "; : >\"$1\"; while :; do sleep 0.05; done",
                       "sh", ready});
        ASSERT_TRUE(Eventually([&] { return Exists(ready); })) << c.trap;
        EXPECT_EQ(p.Stop(500), c.want) << c.trap;
        EXPECT_TRUE(Ended(p.pid())) << c.trap;
    }

    // Moving hands the program on; a start that cannot work says so.
    SpawnedProcess first = bed.Spawn("client", {"/bin/sleep", "60"});
    const pid_t pid = first.pid();
    SpawnedProcess second = std::move(first);
    EXPECT_FALSE(first.ok());  // NOLINT(bugprone-use-after-move): a moved-from process is empty
    EXPECT_EQ(second.pid(), pid);
    second = SpawnedProcess();
    EXPECT_TRUE(Ended(pid)) << "assigning over a process kills it";
    EXPECT_EQ(bed.Spawn("client", {"/nonexistent/program"}).Wait(20000), 127);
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
