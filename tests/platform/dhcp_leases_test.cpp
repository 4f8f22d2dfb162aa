// Tests of the lease file readers and of the search for an interface's DHCP server.
#include "platform/linux/dhcp_leases.h"

#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <fstream>

#include "engine/net/route_owners.h"
#include "tests/support/test_env.h"

namespace ravel {
namespace {

// The eth0 blocks come first and third, and the last eth0 block is the one expected to win. That
// block's quoted domain-search text carries a semicolon and braces after the identifier, so the
// expected result is only reached when those characters count as part of the string.
constexpr const char* kDhclient = R"(# dhclient leases
lease {
  interface "eth0";
  fixed-address 192.168.1.50;
  option subnet-mask 255.255.255.0;
  option dhcp-server-identifier 192.168.1.1;
  renew 2 2024/01/02 03:04:05;
}
lease {
  interface "eth1";
  option dhcp-server-identifier 10.9.0.1;
}
lease {
  interface "eth0";
  option dhcp-server-identifier 192.168.1.254;  # the newer lease
  option domain-search "a; b { c }";
}
)";

// Only SERVER_ADDRESS counts, and its last occurrence wins even across CRLF line ends. A value
// that is not a dotted four-part address gives an empty result. The key must start the line, so
// XSERVER_ADDRESS is ignored.
TEST(DhcpLeases, KeyValueLease) {
    EXPECT_EQ(os::ParseKeyValueLease("ADDRESS=10.0.0.5\nSERVER_ADDRESS=10.0.0.1\nROUTER=10.0.0.1\n"),
              "10.0.0.1");
    EXPECT_EQ(os::ParseKeyValueLease("SERVER_ADDRESS=10.0.0.1\r\nSERVER_ADDRESS=10.0.0.2"), "10.0.0.2");
    EXPECT_EQ(os::ParseKeyValueLease("SERVER_ADDRESS=not-an-address\n"), "");
    EXPECT_EQ(os::ParseKeyValueLease("SERVER_ADDRESS=1.2.3.4.5\n"), "");
    EXPECT_EQ(os::ParseKeyValueLease("XSERVER_ADDRESS=10.0.0.1\n"), "");
    EXPECT_EQ(os::ParseKeyValueLease(""), "");
}

// The last complete lease block naming the interface wins, and a block with no interface line
// matches any name. An unclosed block, a lease6 block, a non-address identifier and unbalanced
// text all give an empty result rather than an error.
TEST(DhcpLeases, DhclientLeaseBlocks) {
    EXPECT_EQ(os::ParseDhclientLeases(kDhclient, "eth0"), "192.168.1.254");
    EXPECT_EQ(os::ParseDhclientLeases(kDhclient, "eth1"), "10.9.0.1");
    EXPECT_EQ(os::ParseDhclientLeases(kDhclient, "eth2"), "");
    EXPECT_EQ(os::ParseDhclientLeases("lease { option dhcp-server-identifier 10.1.1.1; }", "any"),
              "10.1.1.1");
    EXPECT_EQ(os::ParseDhclientLeases("lease { interface \"eth0\"; option dhcp-server-identifier 10.1.1.1;",
                                      "eth0"),
              "")
        << "a lease cut short does not count";
    EXPECT_EQ(os::ParseDhclientLeases(
                  "lease6 { interface \"eth0\"; option dhcp-server-identifier 10.1.1.1; }", "eth0"),
              "");
    EXPECT_EQ(
        os::ParseDhclientLeases("lease { interface \"eth0\"; option dhcp-server-identifier bogus; }", "eth0"),
        "");
    EXPECT_EQ(os::ParseDhclientLeases("}}}{{{ ; ; lease", "eth0"), "");
}

// Each test gets its own temporary folder, handed to the lease search through
// RAVEL_DHCP_LEASE_DIR. TearDown removes the variable before the base class tears down, so the
// folder is not seen by later tests.
class LeaseSearchTest : public test::IsolatedTest {
  protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        dir_ = test::MakeTempDir("leases");
        // The overwrite flag 1 replaces any value already in the environment.
        setenv("RAVEL_DHCP_LEASE_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("RAVEL_DHCP_LEASE_DIR");
        IsolatedTest::TearDown();
    }
    void Write(const std::string& name, const std::string& text, time_t mtime = 0) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path) << text;
        // An mtime of 0 keeps the time the write gave the file. A nonzero value sets both access
        // and modification time, which steers the search's newest-file choice.
        if (mtime != 0) {
            const utimbuf times{mtime, mtime};
            utime(path.c_str(), &times);
        }
    }
    std::string dir_;
};

// The files cover three naming schemes: a bare interface index, a name ending in the interface
// name plus .lease, and dhclient.*.leases.
TEST_F(LeaseSearchTest, FindsTheServerInEachKindOfLeaseFile) {
    EXPECT_EQ(os::LeaseFolders(), std::vector<std::string>{dir_});
    Write("7", "SERVER_ADDRESS=10.7.0.1\n");                         // networkd, by index
    Write("internal-abc-wlan0.lease", "SERVER_ADDRESS=10.8.0.1\n");  // NetworkManager
    Write("dhclient.eth0.leases", kDhclient, 1000);                  // dhclient
    Write("dhclient.old.leases", "lease { interface \"eth0\"; option dhcp-server-identifier 10.0.0.9; }",
          500);
    // Index 7 finds the file named 7, though the name ens7 appears in no file name.
    EXPECT_EQ(os::FindDhcpServer(7, "ens7"), "10.7.0.1");
    EXPECT_EQ(os::FindDhcpServer(8, "wlan0"), "10.8.0.1");
    // Both dhclient files hold eth0. Times 1000 against 500 pick the fixture, whose last eth0
    // block gives 192.168.1.254.
    EXPECT_EQ(os::FindDhcpServer(9, "eth0"), "192.168.1.254") << "the file changed last wins";
    EXPECT_EQ(os::FindDhcpServer(10, "eth9"), "");
    Write("dhclient.new.leases", "lease { interface \"eth0\"; option dhcp-server-identifier 10.0.0.10; }",
          2000);
    // A file stamped 2000 now overtakes the fixture, so the same search returns this file's server
    // instead.
    EXPECT_EQ(os::FindDhcpServer(9, "eth0"), "10.0.0.10");
}

// A record line is an address and a positive count. Lines with a bad address, a non-numeric, zero
// or out-of-range count, or no count are dropped without failing the parse, so two of the six
// lines survive.
TEST(RouteOwnerRecord, ParsesOnlyWellFormedLines) {
    const auto owned =
        ParseOwnerRecord("10.0.0.1 3\nbad line\n10.0.0.2 x\n10.0.0.3 0\n300.0.0.1 4\n10.0.0.4 12");
    ASSERT_EQ(owned.size(), 2u);
    EXPECT_EQ(owned[0], std::make_pair(std::string("10.0.0.1"), 3));
    EXPECT_EQ(owned[1], std::make_pair(std::string("10.0.0.4"), 12));
    EXPECT_TRUE(ParseOwnerRecord("10.0.0.1 99999999999999\n").empty());
}

}  // namespace
}  // namespace ravel
