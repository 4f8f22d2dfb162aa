// Adapter binding and host routes for real, in network namespaces that each test makes and removes: three
// veth interfaces whose peers sit in a second namespace (two with a default route, one whose DHCP server
// comes from a fixture lease file).
// Without root the tests skip; with CI=true they fail instead.
#include "engine/net/adapter_binding.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "engine/account/user.h"
#include "engine/net/current_server.h"
#include "platform/linux/netlink_routes.h"
#include "platform/linux/process.h"
#include "platform/utility.h"
#include "tests/support/test_env.h"

namespace ravel {
namespace {

// The account whose NetworkCardNum value selects the adapter by position.
constexpr const char* kUser = "alice";

// Each test gets two namespaces, ns_ for the adapters under test and peer_ for their veth peers,
// plus a lease folder that RAVEL_DHCP_LEASE_DIR points at. ns_ and peer_ are set only after their
// namespace exists, so TearDown deletes only what was made.
class NetnsTest : public test::IsolatedTest {
  protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        leases_ = test::MakeTempDir("leases");
        setenv("RAVEL_DHCP_LEASE_DIR", leases_.c_str(), 1);
        ip_ = os::ResolveProgram("ip");
        // The test body does not run after a skip or fatal failure in SetUp; the return is still
        // needed because the helper's macros only leave the helper.
        if (geteuid() != 0 || ip_.empty()) {
            Unavailable(geteuid() != 0 ? "network namespaces need root" : "the ip program is missing");
            return;
        }
        // The process id plus a counter keeps names apart across tests in one run and across
        // concurrent runs.
        static std::atomic<int> counter{0};
        const std::string base = "rvhx-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
        std::string out;
        if (test::RunCommand({ip_, "netns", "add", base}, &out) != 0) {
            Unavailable("cannot make a network namespace: " + out);
            return;
        }
        ns_ = base;
        if (test::RunCommand({ip_, "netns", "add", base + "p"}, &out) != 0) {
            Unavailable("cannot make a network namespace: " + out);
            return;
        }
        peer_ = base + "p";
    }

    void TearDown() override {
        // Hold probes still running are killed and reaped first; deleting the namespaces then
        // takes their links and routes with them.
        for (auto& probe : probes_) {
            if (probe.Pid() > 0 && probe.ExitCodeNow() == os::kStillActive) {
                kill(probe.Pid(), SIGKILL);
                probe.Wait();
            }
        }
        probes_.clear();
        for (const auto& ns : {ns_, peer_}) {
            if (!ns.empty()) {
                test::RunCommand({ip_, "netns", "del", ns});
            }
        }
        // The bound adapter index is process-wide state, reset so the next test starts unbound.
        m_CurSvrIpAndAdaptor.SetAdaptorIndex(0);
        unsetenv("RAVEL_DHCP_LEASE_DIR");
        IsolatedTest::TearDown();
    }

    void Unavailable(const std::string& reason) {
        const char* ci = std::getenv("CI");
        if (ci != nullptr && std::string(ci) == "true") {
            // A CI run turns every missing precondition into a failure so these tests cannot
            // silently go unrun.
            FAIL() << reason << " (CI must run these tests)";
        }
        GTEST_SKIP() << reason;
    }

    // Runs ip with "-n <namespace>" and the arguments; fails the test when it fails.
    std::string Ip(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {ip_, "-n", ns_};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        const int rc = test::RunCommand(argv, &out);
        EXPECT_EQ(rc, 0) << "ip -n " << ns_ << " " << ::testing::PrintToString(args) << ": " << out;
        return out;
    }

    // A veth interface dev (with index when it is above 0) whose peer is up in the peer namespace, so
    // that dev has a carrier once it is up.
    void AddLink(const std::string& dev, int index) {
        std::vector<std::string> args = {"link", "add", dev};
        if (index > 0) {
            // A fixed index lets the tests expect 11, 12 and 13; with 0 the kernel picks one.
            args.insert(args.end(), {"index", std::to_string(index)});
        }
        args.insert(args.end(), {"type", "veth", "peer", "name", "p" + dev, "netns", peer_});
        Ip(args);
        std::string out;
        // A veth link has a carrier only while its peer is up too.
        EXPECT_EQ(test::RunCommand({ip_, "-n", peer_, "link", "set", "p" + dev, "up"}, &out), 0) << out;
        Ip({"link", "set", dev, "up"});
    }

    // rv1 (index 11) 10.1.0.2/24, default via 10.1.0.1 metric 100; rv2 (12) 10.2.0.2/24, no gateway, DHCP
    // server 10.2.0.1 in its lease; rv3 (13) 10.3.0.2/24, default via 10.3.0.1 metric 300.
    void MakeThreeAdapters() {
        Ip({"link", "set", "lo", "up"});
        for (int i = 1; i <= 3; ++i) {
            const std::string dev = "rv" + std::to_string(i);
            AddLink(dev, 10 + i);
            Ip({"addr", "add", "10." + std::to_string(i) + ".0.2/24", "dev", dev});
        }
        Ip({"route", "add", "default", "via", "10.1.0.1", "dev", "rv1", "metric", "100"});
        Ip({"route", "add", "default", "via", "10.3.0.1", "dev", "rv3", "metric", "300"});
        // The lease file is named after the interface index, 12; rv2 has no default route, so its
        // DHCP server becomes its next hop.
        std::ofstream(leases_ + "/12") << "ADDRESS=10.2.0.2\nSERVER_ADDRESS=10.2.0.1\n";
    }

    // Runs fn on a thread of its own that has entered the namespace (setns changes only that thread).
    void InNamespace(const std::function<void()>& fn) {
        // setns changes only the calling thread, so a separate thread keeps the test thread in its
        // own namespace. An ASSERT failing here ends only the lambda, and fn is then not run.
        std::thread worker([&] {
            const int fd = open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
            close(fd);
            fn();
        });
        worker.join();
    }

    // Our routes as "ip" shows them, one per line.
    std::string OurRoutes() {
        // Filters by the protocol the client marks its routes with, so routes added by ip in setup
        // never count.
        return Ip({"-4", "route", "show", "proto", std::to_string(os::kRavelRouteProtocol)});
    }

    void SetCard(const char* value) {
        if (value == nullptr) {
            CUtility::DeleteRegistryValue(kUser, reg::kNetworkCardNum);
        } else {
            CUtility::SetRegistryValue(kUser, reg::kNetworkCardNum, value);
        }
    }

    // The probe program, in a private copy of the staging folder (its Language.ini and log library).
    std::string Probe() {
        // Built once per test and reused by every probe run.
        if (probe_.empty()) {
            probe_ = test::MakeTempDir("prog");
            test::CopyStage(probe_);
            std::filesystem::copy_file(ROUTE_PROBE_PATH, probe_ + "/route_probe");
        }
        return probe_ + "/route_probe";
    }

    int RunProbe(const std::vector<std::string>& args, std::string* out) {
        std::vector<std::string> argv = {Probe(), ns_};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::RunCommand(argv, out);
    }

    // Starts "route_probe hold" and waits (bounded) until its routes are there.
    os::ProcessHandle& HoldProbe(const std::vector<std::string>& servers, size_t routesBefore) {
        std::vector<std::string> argv = {Probe(), ns_, "hold", kUser};
        argv.insert(argv.end(), servers.begin(), servers.end());
        auto handle = os::SpawnProcess(argv, false);
        EXPECT_TRUE(handle.has_value() && handle->Pid() > 0);
        probes_.push_back(handle ? std::move(*handle) : os::ProcessHandle());
        // Polls at most 200 times 50 ms, about 10 s, for the probe's routes to appear.
        for (int i = 0; i < 200 && RouteCount() < routesBefore + servers.size(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(RouteCount(), routesBefore + servers.size()) << OurRoutes();
        return probes_.back();
    }

    size_t RouteCount() {
        const std::string text = OurRoutes();
        // ip prints one route per line, so the newline count is the route count.
        return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    }

    std::string ip_;
    std::string ns_;
    std::string peer_;
    std::string leases_;
    std::string probe_;
    std::deque<os::ProcessHandle> probes_;  // a deque: HoldProbe hands out references to its elements
};

class AccountAdaptersTest : public test::IsolatedTest {};

// The same account always gets the same cache; another account gets a cache of its own.
TEST_F(AccountAdaptersTest, TheAccountKeepsOneCache) {
    CUser user(state_ + "/tarsel.log");
    const auto first = AccountAdapters(user);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(AccountAdapters(user), first);
    CUser other(state_ + "/other.log");
    EXPECT_NE(AccountAdapters(other), first);
}

TEST_F(NetnsTest, AdapterListLeavesOutLoopbackAndFindsGatewaysAndDhcpServers) {
    MakeThreeAdapters();
    std::vector<os::AdapterInfo> adapters;
    InNamespace([&] { ASSERT_EQ(os::ReadAdapterList(adapters), 0); });
    // Loopback is left out, so the three veth links are the whole list, in index order.
    ASSERT_EQ(adapters.size(), 3u);
    const struct {
        int index;
        const char* name;
        const char* ip;
        const char* gateway;
        const char* dhcp;
    } expected[] = {
        {11, "rv1", "10.1.0.2", "10.1.0.1", ""},
        {12, "rv2", "10.2.0.2", "", "10.2.0.1"},
        {13, "rv3", "10.3.0.2", "10.3.0.1", ""},
    };
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(adapters[i].index, expected[i].index);
        EXPECT_EQ(adapters[i].name, expected[i].name);
        EXPECT_EQ(adapters[i].description, std::string(expected[i].name) + " Virtual");
        EXPECT_EQ(adapters[i].ipAddress, expected[i].ip);
        EXPECT_EQ(adapters[i].ipMask, "255.255.255.0");
        EXPECT_EQ(adapters[i].gateway, expected[i].gateway);
        EXPECT_EQ(adapters[i].dhcpServer, expected[i].dhcp);
        EXPECT_EQ(adapters[i].hardwareAddressLength, 6u);
    }
}

TEST_F(NetnsTest, NetworkCardNumSelectsTheAdapterByPosition) {
    MakeThreeAdapters();
    const struct {
        const char* value;  // null: missing
        int index;
    } cases[] = {
        {"2", 12},  {"1", 11},     {"3", 13},   {"4", -1},  {"0", -1},
        {"-1", -1}, {nullptr, -1}, {"abc", -1}, {"-5", 11},
    };
    InNamespace([&] {
        AdapterCache cache;
        for (const auto& c : cases) {
            SetCard(c.value);
            EXPECT_EQ(GetBindedAdaptorIndex(cache, kUser), c.index) << (c.value ? c.value : "missing");
        }
        // An empty user name gives -1.
        EXPECT_EQ(GetBindedAdaptorIndex(cache, ""), -1);
    });
}

TEST_F(NetnsTest, AnAdapterListWithoutAdaptersIsReadAgainNextTime) {
    Ip({"link", "set", "lo", "up"});
    SetCard("1");
    AdapterCache cache;
    InNamespace([&] {
        // A namespace with only loopback reads as an empty list, which the cache does not keep.
        EXPECT_EQ(cache.Get(), nullptr) << "loopback alone is no adapter";
        EXPECT_EQ(GetBindedAdaptorIndex(cache, kUser), -1);
        EXPECT_FALSE(HaveIPConflict("10.1.2.3"));
    });
    AddLink("rv1", 11);
    InNamespace([&] {
        // With rv1 added, the list is read again and holds one adapter.
        EXPECT_EQ(GetBindedAdaptorIndex(cache, kUser), 11) << "the empty list was not kept";
        ASSERT_NE(cache.Get(), nullptr);
        EXPECT_EQ(cache.Get()->size(), 1u);
    });
    AddLink("rv2", 12);
    InNamespace([&] {
        SetCard("2");
        // The one-adapter list stays cached, so position 2 still finds nothing after rv2 appears.
        EXPECT_EQ(GetBindedAdaptorIndex(cache, kUser), -1) << "a list once read is kept";
    });
}

TEST_F(NetnsTest, BindingAddsHostRoutesThroughTheAdaptersNextHop) {
    MakeThreeAdapters();
    const std::vector<std::string> servers = {"192.0.2.10", "192.0.2.11"};
    InNamespace([&] {
        AdapterCache cache;
        SetCard("2");  // no gateway: the next hop is its DHCP server, the metric 1
        BindServersToAdaptor(cache, kUser, servers);
        EXPECT_EQ(m_CurSvrIpAndAdaptor.AdaptorIndex(), 12);
    });
    EXPECT_EQ(OurRoutes(),
              "192.0.2.10 via 10.2.0.1 dev rv2 metric 1 \n"
              "192.0.2.11 via 10.2.0.1 dev rv2 metric 1 \n");
    // Only the named server's route survives.
    InNamespace([&] { RemoveOtherServerRoutes(servers, "192.0.2.11"); });
    EXPECT_EQ(OurRoutes(), "192.0.2.11 via 10.2.0.1 dev rv2 metric 1 \n");
    InNamespace([&] {
        EXPECT_EQ(DeleteHostRoute("192.0.2.11"), 0);
        // Deleting an address with no route of ours reports kRouteNotFound instead of success.
        EXPECT_EQ(DeleteHostRoute("192.0.2.11"), os::kRouteNotFound);
        AdapterCache cache;
        SetCard("1");  // through the gateway, with the interface's metric
        BindServersToAdaptor(cache, kUser, {"192.0.2.12"});
        // Adding the route that binding just made reports EEXIST; an address that does not parse
        // reports EINVAL.
        EXPECT_EQ(_AddRouteTable(cache, "192.0.2.12", 11), EEXIST);
        EXPECT_EQ(_AddRouteTable(cache, "not-an-address", 11), EINVAL);
    });
    EXPECT_EQ(OurRoutes(), "192.0.2.12 via 10.1.0.1 dev rv1 metric 100 \n");
}

TEST_F(NetnsTest, NoBindingMeansNoRoutesAndNoServerRemoved) {
    MakeThreeAdapters();
    // This route is added by ip, not the client, so it does not show among our routes.
    Ip({"route", "add", "192.0.2.20/32", "via", "10.3.0.1", "dev", "rv3"});
    for (const char* value : {"0", "-1", static_cast<const char*>(nullptr)}) {
        SetCard(value);
        std::vector<std::string> servers = {"192.0.2.20", "192.0.2.21"};
        InNamespace([&] {
            AdapterCache cache;
            RemoveAdaptorBindedAddress(cache, servers, kUser);
            BindServersToAdaptor(cache, kUser, servers);
        });
        EXPECT_EQ(servers, (std::vector<std::string>{"192.0.2.20", "192.0.2.21"}));
        EXPECT_EQ(OurRoutes(), "");
    }
}

TEST_F(NetnsTest, AServerRoutedThroughAnotherAdapterLeavesTheList) {
    MakeThreeAdapters();
    Ip({"route", "add", "192.0.2.20/32", "via", "10.3.0.1", "dev", "rv3"});  // another adapter
    Ip({"route", "add", "192.0.2.21/32", "via", "10.2.0.1", "dev", "rv2"});  // the bound one
    SetCard("2");
    std::vector<std::string> servers = {"192.0.2.20", "192.0.2.21", "192.0.2.22"};
    InNamespace([&] {
        AdapterCache cache;
        RemoveAdaptorBindedAddress(cache, servers, kUser);
        // Only the server routed through another adapter is removed from the list.
        EXPECT_EQ(servers, (std::vector<std::string>{"192.0.2.21", "192.0.2.22"}));
        // Routes this client did not add are never deleted.
        EXPECT_EQ(DeleteHostRoute("192.0.2.20"), os::kRouteNotFound);
        std::vector<std::string> none;
        // An empty list with an empty user name changes nothing.
        RemoveAdaptorBindedAddress(cache, none, "");
    });
    EXPECT_NE(Ip({"route", "show", "192.0.2.20"}).find("dev rv3"), std::string::npos);
}

TEST_F(NetnsTest, AfterLoginOnlyTheAnsweringServersRouteRemainsAndGoesAtExit) {
    MakeThreeAdapters();
    std::ofstream(leases_ + "/13") << "SERVER_ADDRESS=10.3.0.254\n";  // beside its gateway
    SetCard("3");
    std::string out;
    ASSERT_EQ(RunProbe({"login", kUser, "192.0.2.31", "192.0.2.30", "192.0.2.31", "192.0.2.32"}, &out), 0)
        << out;
    EXPECT_EQ(out,
              "server 192.0.2.30\nserver 192.0.2.31\nserver 192.0.2.32\n"
              "route 192.0.2.31/32 dev 13 via 10.3.0.1 metric 300\n");
    EXPECT_EQ(OurRoutes(), "") << "the process end removed the answering server's route";

    // The probe's debug log: the binding's lines, the route line naming the adapter's DHCP server, and
    // the removals after login and at the process end.
    std::ifstream in(state_ + "/route_probe.log");
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const char* line :
         {"GetBindedAdaptorIndex registry value:3\n", "AdaptorIndex:13\n", "dwForwardMetric1:300\n",
          "_AddRouteTable IP:192.0.2.30 Gateway:10.3.0.254 ", "DeleteIpForwardEntry:192.0.2.30 Result:0\n",
          "DeleteIpForwardEntry:192.0.2.32 Result:0\n", "DeleteIpForwardEntry:192.0.2.31 Result:0\n"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << " missing from:\n" << log;
    }
}

TEST_F(NetnsTest, RoutesOfAKilledClientGoAtTheNextStartThoseOfALiveOneStay) {
    MakeThreeAdapters();
    SetCard("1");
    // The first hold probe adds two routes; the second one waits for three, its one on top of the
    // two already there.
    os::ProcessHandle& first = HoldProbe({"192.0.2.40", "192.0.2.41"}, 0);
    os::ProcessHandle& second = HoldProbe({"192.0.2.42"}, 2);
    std::string out;
    ASSERT_EQ(RunProbe({"start"}, &out), 0);
    EXPECT_EQ(out, "removed 0\n") << "both clients live";

    ASSERT_GT(first.Pid(), 0);
    kill(first.Pid(), SIGKILL);
    first.Wait();
    // A SIGKILL leaves no chance to remove routes, so all three remain.
    EXPECT_EQ(RouteCount(), 3u) << "a killed client cannot remove its routes";
    ASSERT_EQ(RunProbe({"start"}, &out), 0);
    // A start removes only the routes of clients that are no longer running: the first probe's
    // two.
    EXPECT_EQ(out, "removed 2\n");
    EXPECT_EQ(OurRoutes(), "192.0.2.42 via 10.1.0.1 dev rv1 metric 100 \n");

    ASSERT_GT(second.Pid(), 0);
    kill(second.Pid(), SIGKILL);
    second.Wait();
    ASSERT_EQ(RunProbe({"start"}, &out), 0);
    EXPECT_EQ(out, "removed 1\n");
    EXPECT_EQ(OurRoutes(), "");
}

TEST_F(NetnsTest, HaveIPConflictOnTheThreeCases) {
    Ip({"link", "set", "lo", "up"});
    const char* links[][2] = {{"lan0", "172.20.0.1/16"}, {"vpn0", "172.16.0.9/16"}};
    for (const auto& [dev, addr] : links) {
        AddLink(dev, 0);
        Ip({"addr", "add", addr, "dev", dev});
    }
    InNamespace([&] {
        // The link addresses alone produce no conflict for any of these addresses.
        EXPECT_FALSE(HaveIPConflict("172.16.0.9"))
            << "172.20.0.1 is outside 172.16., the VPN adapter is skipped";
        EXPECT_FALSE(HaveIPConflict("10.1.2.3"));
        EXPECT_FALSE(HaveIPConflict("192.168.1.5"));
        EXPECT_FALSE(HaveIPConflict(""));
    });
    AddLink("lan1", 0);
    Ip({"addr", "add", "10.0.0.5/8", "dev", "lan1"});
    AddLink("lan2", 0);
    Ip({"addr", "add", "172.16.5.5/24", "dev", "lan2"});
    InNamespace([&] {
        EXPECT_TRUE(HaveIPConflict("10.1.2.3"));
        EXPECT_TRUE(HaveIPConflict("172.16.0.9"));
        EXPECT_FALSE(HaveIPConflict("192.168.1.5")) << "never a conflict";
    });
}

}  // namespace
}  // namespace ravel
