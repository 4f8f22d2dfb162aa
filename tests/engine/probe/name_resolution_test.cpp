// Name resolution against scripted name servers on loopback: the per-server queries, the live lookup over
// the configured servers, the name cache with its background refresh, and the system resolver steps.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/probe/name_cache.h"
#include "engine/probe/name_resolution.h"
#include "tests/engine/probe/scripted_dns.h"
#include "tests/support/refsvc_process.h"
#include "tests/support/test_env.h"

namespace ravel {
namespace {

using test::ARecord;
using test::CnameRecord;
using test::DnsScript;
using test::ScriptedDnsServer;
using Strings = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

DnsScript Answer(const Strings& addresses) {
    DnsScript script;
    for (const auto& a : addresses) {
        script.answer.push_back(ARecord("@", a));
    }
    return script;
}

DnsScript WithMode(DnsScript script, DnsScript::Mode mode) {
    script.mode = mode;
    return script;
}

DnsScript Rcode(unsigned rcode) {
    DnsScript script;
    script.rcode = rcode;
    return script;
}

// True when thread tid of this process is blocked in a futex wait (a mutex or a condition variable): the
// first field of /proc/self/task/TID/syscall is the number of the system call it is blocked in.
bool BlockedInFutex(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return static_cast<bool>(in >> number) && number == SYS_futex;
}

// Waits, at most timeout, until every thread of tids has started (a non-zero id) and all are blocked in a
// futex wait at the same moment.
template <size_t N>
bool WaitUntilAllBlocked(const std::array<std::atomic<pid_t>, N>& tids, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        bool all = true;
        for (const auto& tid : tids) {
            const pid_t id = tid.load();
            all = all && id != 0 && BlockedInFutex(id);
        }
        if (all) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

class NameResolutionTest : public test::IsolatedTest {
  protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        first_ = std::make_unique<ScriptedDnsServer>(test::LoopbackAddress(11));
        second_ = std::make_unique<ScriptedDnsServer>(test::LoopbackAddress(12));
        ASSERT_TRUE(first_->ok() && second_->ok());
        WriteResolvConf("# the test's name servers\nnameserver " + first_->endpoint() + "\nnameserver " +
                        second_->endpoint() + "\n");
    }
    void TearDown() override {
        FinishNameCacheRefreshes(true);
        first_.reset();
        second_.reset();
        unsetenv("RAVEL_RESOLV_CONF");
        IsolatedTest::TearDown();
    }
    void WriteResolvConf(const std::string& text) {
        const std::string path = root_ + "/resolv.conf";
        std::ofstream(path) << text;
        setenv("RAVEL_RESOLV_CONF", path.c_str(), 1);
    }
    static Strings Cached(const std::string& host) {
        Strings list;
        ReadNameCache(host, list, true);
        return list;
    }
    static double Seconds(Clock::time_point since) {
        return std::chrono::duration<double>(Clock::now() - since).count();
    }

    std::unique_ptr<ScriptedDnsServer> first_;
    std::unique_ptr<ScriptedDnsServer> second_;
};

TEST_F(NameResolutionTest, ConfiguredServersComeFromTheResolvConfInForce) {
    Strings servers = {"stale"};
    EXPECT_EQ(GetDNSServers(servers), 2);
    EXPECT_EQ(servers, (Strings{first_->endpoint(), second_->endpoint()}));

    setenv("RAVEL_RESOLV_CONF", (root_ + "/missing.conf").c_str(), 1);
    EXPECT_EQ(GetDNSServers(servers), 0);
    EXPECT_TRUE(servers.empty());
    Strings list;
    EXPECT_EQ(ResolveDNSNames("svc.test", list, true), 0);
}

TEST_F(NameResolutionTest, AnAnswerAddsItsARecordsOnceAndIgnoresTheCname) {
    DnsScript script;
    script.answer = {CnameRecord("@", "real.svc.test"), ARecord("real.svc.test", "10.1.0.1"),
                     ARecord("real.svc.test", "10.1.0.2"), ARecord("real.svc.test", "10.1.0.1")};
    script.additional = {ARecord("ns.svc.test", "10.1.0.9")};
    first_->Set("www.svc.test", script);

    Strings list = {"10.1.0.2", "192.0.2.1"};
    EXPECT_EQ(ResolveFromDNSServer(first_->endpoint(), "www.svc.test", list, false), 3);
    EXPECT_EQ(list, (Strings{"10.1.0.2", "192.0.2.1", "10.1.0.1"}));
    EXPECT_EQ(ResolveFromDNSServer(first_->endpoint(), "www.svc.test", list, true), 2);
    EXPECT_EQ(list, (Strings{"10.1.0.1", "10.1.0.2"}));

    std::string address = "stale";
    EXPECT_EQ(QueryNameServer(first_->endpoint(), "WWW.svc.test", address), 0);
    EXPECT_EQ(address, "10.1.0.1");
}

TEST_F(NameResolutionTest, QueryNameServerTakesTheFirstARecordOfAnySection) {
    DnsScript authorityFirst;
    authorityFirst.answer = {CnameRecord("@", "elsewhere.test")};
    authorityFirst.authority = {ARecord("ns1.test", "10.2.0.1")};
    authorityFirst.additional = {ARecord("ns2.test", "10.2.0.2")};
    first_->Set("auth.test", authorityFirst);
    DnsScript additionalOnly;
    additionalOnly.additional = {ARecord("ns2.test", "10.2.0.3"), ARecord("ns3.test", "10.2.0.4")};
    first_->Set("extra.test", additionalOnly);
    first_->Set("empty.test", DnsScript{});

    std::string address;
    EXPECT_EQ(QueryNameServer(first_->endpoint(), "auth.test", address), 0);
    EXPECT_EQ(address, "10.2.0.1");
    EXPECT_EQ(QueryNameServer(first_->endpoint(), "extra.test", address), 0);
    EXPECT_EQ(address, "10.2.0.3");
    // Answered without any A record: answered, but no address.
    EXPECT_EQ(QueryNameServer(first_->endpoint(), "empty.test", address), 0);
    EXPECT_EQ(address, "");

    // The robust lookup counts the answer section only.
    Strings list;
    EXPECT_EQ(ResolveFromDNSServer(first_->endpoint(), "auth.test", list, true), 0);
    EXPECT_EQ(ResolveFromDNSServer(first_->endpoint(), "extra.test", list, true), 0);
    EXPECT_TRUE(list.empty());
}

TEST_F(NameResolutionTest, FailedQueriesAndBadParameters) {
    first_->Set("gone.test", Rcode(3));
    first_->Set("broken.test", Rcode(2));
    std::string address = "stale";
    Strings list = {"10.0.0.1"};
    for (const char* host : {"gone.test", "broken.test"}) {
        const auto start = Clock::now();
        EXPECT_EQ(QueryNameServer(first_->endpoint(), host, address), -1) << host;
        EXPECT_EQ(address, "") << host;
        EXPECT_EQ(ResolveFromDNSServer(first_->endpoint(), host, list, true), 0) << host;
        // An error reply ends the query at once; waiting it out would take the whole time-out.
        EXPECT_LT(Seconds(start), 2.5) << host;
    }
    list = {"10.0.0.1"};
    EXPECT_EQ(ResolveFromDNSServer("", "a.test", list, true), 0);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(ResolveFromDNSServer(first_->endpoint(), "", list, false), 0);
    EXPECT_EQ(QueryNameServer("", "a.test", address), -1);
    EXPECT_EQ(QueryNameServer(first_->endpoint(), "", address), -1);
    EXPECT_EQ(QueryNameServer("127.0.0.1:99999", "a.test", address), -1);
    EXPECT_EQ(first_->Queries("a.test"), 0);
}

TEST_F(NameResolutionTest, ASilentServerTimesOutWithinItsBound) {
    first_->Set("quiet.test", WithMode({}, DnsScript::Mode::Silent));
    std::string address;
    const auto start = Clock::now();
    EXPECT_EQ(QueryNameServer(first_->endpoint(), "quiet.test", address), -1);
    EXPECT_LT(Seconds(start), 15.0);
    EXPECT_GE(first_->Queries("quiet.test"), 1);
}

TEST_F(NameResolutionTest, TheLiveLookupMovesOnUntilAServerGivesAnAddress) {
    struct Case {
        const char* label;
        DnsScript first;
    };
    DnsScript cnameOnly;
    cnameOnly.answer = {CnameRecord("@", "nowhere.test")};
    const std::vector<Case> cases = {
        {"silent", WithMode({}, DnsScript::Mode::Silent)},
        {"nxdomain", Rcode(3)},
        {"no address", cnameOnly},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string host = "login" + std::to_string(++n) + ".svc.test";
        first_->Set(host, c.first);
        second_->Set(host, Answer({"10.3.0.1", "10.3.0.2"}));
        Strings list = {"old"};
        EXPECT_EQ(RobustResolveDNSName(host, list, true), 2) << c.label;
        EXPECT_EQ(list, (Strings{"10.3.0.1", "10.3.0.2"})) << c.label;
        EXPECT_EQ(first_->Askers(host), 1) << c.label;
        EXPECT_EQ(Cached(host), list) << c.label;
    }
    // The first server that answers ends the lookup.
    first_->Set("fast.svc.test", Answer({"10.3.1.1"}));
    Strings list;
    EXPECT_EQ(ResolveDNSNames("fast.svc.test", list, true), 1);
    EXPECT_EQ(second_->Queries("fast.svc.test"), 0);
    EXPECT_EQ(ResolveDNSNames("", list, true), 0);
}

TEST_F(NameResolutionTest, TheHostsFileIsNotAskedInNormalMode) {
    // "localhost" is in every hosts file; the name servers alone decide here.
    first_->Set("localhost", Answer({"10.4.0.1"}));
    Strings list;
    EXPECT_EQ(ResolveDNSNames("localhost", list, true), 1);
    EXPECT_EQ(list, (Strings{"10.4.0.1"}));
    // The system resolver step does read it.
    EXPECT_EQ(ResolveWithSystemResolver("localhost", list), 2);
    EXPECT_EQ(list, (Strings{"10.4.0.1", "127.0.0.1"}));
}

TEST_F(NameResolutionTest, RobustLookupFallsBackToTheCacheAndReplacesItWhole) {
    ASSERT_TRUE(WriteNameCache("svc.test", {"10.5.0.1", "10.5.0.2"}));
    first_->Set("svc.test", Rcode(3));
    second_->Set("svc.test", Rcode(3));
    Strings list = {"10.5.0.9"};
    EXPECT_EQ(RobustResolveDNSName("svc.test", list, false), 3);
    EXPECT_EQ(list, (Strings{"10.5.0.9", "10.5.0.1", "10.5.0.2"}));

    second_->Set("svc.test", Answer({"10.5.1.1"}));
    EXPECT_EQ(RobustResolveDNSName("svc.test", list, true), 1);
    EXPECT_EQ(Cached("svc.test"), (Strings{"10.5.1.1"}));

    // Never resolved, not resolving now: nothing.
    EXPECT_EQ(RobustResolveDNSName("never.test", list, true), 0);
    EXPECT_TRUE(list.empty());
}

TEST_F(NameResolutionTest, TheCacheAnswersAtOnceWhileTheRefreshRuns) {
    ASSERT_TRUE(WriteNameCache("login.svc.test", {"1.2.3.4", "5.6.7.8"}));
    // The name server holds its reply: the call can only return without waiting for it.
    first_->Set("login.svc.test", WithMode(Answer({"10.6.0.1"}), DnsScript::Mode::Hold));
    Strings list = {"stale"};
    EXPECT_EQ(GetDNSAddressesFromNameCache("login.svc.test", list, true), 2);
    EXPECT_EQ(list, (Strings{"1.2.3.4", "5.6.7.8"}));

    // The refresh runs in the background and replaces the entry once the reply comes.
    ASSERT_TRUE(first_->WaitForQueries("login.svc.test", 1, 5000));
    first_->Release();
    FinishNameCacheRefreshes(false);
    EXPECT_EQ(Cached("login.svc.test"), (Strings{"10.6.0.1"}));
    EXPECT_EQ(second_->Queries("login.svc.test"), 0);
}

TEST_F(NameResolutionTest, ANeverSeenNameWaitsForTheLiveLookup) {
    first_->Set("new.svc.test", WithMode(Answer({"10.7.0.1", "10.7.0.2"}), DnsScript::Mode::Hold));
    auto pending = std::async(std::launch::async, [] {
        Strings list;
        const int count = GetDNSAddressesFromNameCache("new.svc.test", list, true);
        return std::make_pair(count, list);
    });
    ASSERT_TRUE(first_->WaitForQueries("new.svc.test", 1, 5000));
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    first_->Release();
    const auto [count, list] = pending.get();
    EXPECT_EQ(count, 2);
    EXPECT_EQ(list, (Strings{"10.7.0.1", "10.7.0.2"}));
    EXPECT_EQ(Cached("new.svc.test"), list);

    // A never-seen name that does not resolve: 0, and nothing is cached.
    first_->Set("gone.svc.test", Rcode(3));
    second_->Set("gone.svc.test", Rcode(3));
    Strings none;
    EXPECT_EQ(GetDNSAddressesFromNameCache("gone.svc.test", none, true), 0);
    EXPECT_TRUE(Cached("gone.svc.test").empty());
    EXPECT_EQ(GetDNSAddressesFromNameCache("", none, true), 0);
}

TEST_F(NameResolutionTest, CallersOfOneNameShareOneRefresh) {
    first_->Set("shared.svc.test", WithMode(Answer({"10.8.0.1"}), DnsScript::Mode::Hold));
    constexpr size_t kCallers = 4;
    std::array<std::atomic<pid_t>, kCallers> tids{};
    std::vector<std::future<int>> callers;
    callers.reserve(kCallers);
    for (size_t i = 0; i < kCallers; ++i) {
        callers.push_back(std::async(std::launch::async, [&tids, i] {
            tids[i].store(static_cast<pid_t>(syscall(SYS_gettid)));
            Strings list;
            return GetDNSAddressesFromNameCache("shared.svc.test", list, true);
        }));
    }
    ASSERT_TRUE(first_->WaitForQueries("shared.svc.test", 1, 5000));
    // Every caller waits for the running refresh before the reply is let go (a caller that came after it
    // would find the cache filled and start a refresh of its own). No other wait of the call lasts, so all
    // four blocked at once means all four joined.
    ASSERT_TRUE(WaitUntilAllBlocked(tids, std::chrono::seconds(10)));
    first_->Set("shared.svc.test", Answer({"10.8.0.1"}));
    first_->Release();
    for (auto& caller : callers) {
        EXPECT_EQ(caller.get(), 1);
    }
    EXPECT_EQ(first_->Askers("shared.svc.test"), 1);
}

TEST_F(NameResolutionTest, ACancelledRefreshEndsAtOnceAndWritesNothing) {
    ASSERT_TRUE(WriteNameCache("stop.svc.test", {"10.9.0.1"}));
    first_->Set("stop.svc.test", WithMode(Answer({"10.9.1.1"}), DnsScript::Mode::Hold));
    second_->Set("stop.svc.test", Answer({"10.9.2.2"}));
    Strings list;
    EXPECT_EQ(GetDNSAddressesFromNameCache("stop.svc.test", list, true), 1);
    ASSERT_TRUE(first_->WaitForQueries("stop.svc.test", 1, 5000));
    FinishNameCacheRefreshes(true);
    // Left running, the refresh would have timed out on the first server and cached the second's answer.
    EXPECT_EQ(second_->Queries("stop.svc.test"), 0);
    EXPECT_EQ(Cached("stop.svc.test"), (Strings{"10.9.0.1"}));

    // Refreshes start again afterwards.
    first_->Set("stop.svc.test", Answer({"10.9.3.3"}));
    EXPECT_EQ(GetDNSAddressesFromNameCache("stop.svc.test", list, true), 1);
    FinishNameCacheRefreshes(false);
    EXPECT_EQ(Cached("stop.svc.test"), (Strings{"10.9.3.3"}));
}

TEST(ResolveToIPTest, EmptyAndDottedTextsNeedNoLookup) {
    EXPECT_EQ(ResolveToIP(""), "");
    EXPECT_EQ(ResolveToIP("10.11.12.13"), "10.11.12.13");
    EXPECT_EQ(ResolveToIP("localhost"), "127.0.0.1");
}

}  // namespace
}  // namespace ravel
