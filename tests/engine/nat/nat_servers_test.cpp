// The forwarding servers a NAT account publishes: the configured host names resolved through the name cache
// against a scripted name server on loopback, "NATServerIPBak" kept while it resolves and replaced when it
// does not, random draws among the addresses, and the proxy check after the cloud-client lookup.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "engine/nat/nat_channels.h"
#include "engine/probe/name_resolution.h"
#include "platform/utility.h"
#include "tests/engine/probe/scripted_dns.h"
#include "tests/support/refsvc_process.h"
#include "tests/support/test_env.h"

namespace ravel {
namespace {

// Tests how GetNATServerIP and GetYunNATServerIP pick forwarding addresses: each resolves the host
// name from the "HostNatServer" or "HostYunServer" registry value through a scripted loopback name
// server, which SetUp points the resolver at via RAVEL_RESOLV_CONF. A "NATServerIPBak" value
// stored under the account user is returned, trimmed, when it is among the resolved addresses, and
// replaced by a drawn address otherwise. When nothing resolves, the output is emptied and the
// stored value stays. TearDown finishes name-cache refreshes and clears the proxy hooks before the
// name server is destroyed.
constexpr const char* kUser = "nat5";

// Replies to the queried name ("@") with one A record per address; the std::set gives them sorted
// and without duplicates.
test::DnsScript Answer(const std::set<std::string>& addresses) {
    test::DnsScript script;
    for (const auto& a : addresses) {
        script.answer.push_back(test::ARecord("@", a));
    }
    return script;
}

class NatServersTest : public test::IsolatedTest {
  protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        dns_ = std::make_unique<test::ScriptedDnsServer>(test::LoopbackAddress(41));
        ASSERT_TRUE(dns_->ok());
        const std::string resolv = root_ + "/resolv.conf";
        std::ofstream(resolv) << "nameserver " << dns_->endpoint() << "\n";
        setenv("RAVEL_RESOLV_CONF", resolv.c_str(), 1);
        dns_->Set("natsvr.test", Answer(kNat));
        dns_->Set("yunsvr.test", Answer(kYun));
        CUtility::EnsureRegistryRoot();
        CUtility::SetRegistryValue("", "HostNatServer", "natsvr.test");
        // The padded value requires host names to be trimmed before lookup, since the draw test
        // expects both yunsvr.test addresses.
        CUtility::SetRegistryValue("", "HostYunServer", " yunsvr.test ");
        CUtility::SetAccountUserName(kUser);
    }
    void TearDown() override {
        FinishNameCacheRefreshes(true);
        SetNatProxyHooks({});
        dns_.reset();
        unsetenv("RAVEL_RESOLV_CONF");
        CUtility::SetAccountUserName("");
        IsolatedTest::TearDown();
    }
    static std::string Stored() {
        return CUtility::GetRegistryValue(kUser, reg::kNATServerIPBak).value_or("");
    }

    const std::set<std::string> kNat = {"198.51.100.7", "198.51.100.8"};
    const std::set<std::string> kYun = {"198.51.100.9", "198.51.100.10"};
    std::unique_ptr<test::ScriptedDnsServer> dns_;
};

TEST_F(NatServersTest, StoredForwardingServerIsKeptWhileItResolvesAndReplacedOtherwise) {
    const struct {
        const char* what;
        const char* stored;  // null: none stored
        bool keep;
    } cases[] = {
        {"still resolves", " 198.51.100.8 ", true},
        {"no longer resolves", "203.0.113.1", false},
        {"none stored", nullptr, false},
        {"blank", "   ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.stored != nullptr) {
            CUtility::SetRegistryValue(kUser, reg::kNATServerIPBak, c.stored);
        } else {
            CUtility::DeleteRegistryValue(kUser, reg::kNATServerIPBak);
        }
        // Starting from "old" shows the output is overwritten in every case, including the ones
        // that fail to keep the stored address.
        std::string address = "old";
        GetNATServerIP(address);
        if (c.keep) {
            EXPECT_EQ(address, "198.51.100.8");
            EXPECT_EQ(Stored(), c.stored) << "a kept address is not written again";
        } else {
            EXPECT_EQ(kNat.count(address), 1u) << address;
            EXPECT_EQ(Stored(), address);
        }
    }
}

TEST_F(NatServersTest, NothingResolvesGivesNoAddressAndKeepsTheStoredOne) {
    CUtility::SetRegistryValue(kUser, reg::kNATServerIPBak, "198.51.100.7");
    CUtility::SetRegistryValue("", "HostNatServer", "gone.test");
    CUtility::SetRegistryValue("", "HostYunServer", "gone.test");
    std::string address = "old";
    GetNATServerIP(address);
    EXPECT_EQ(address, "");
    EXPECT_EQ(Stored(), "198.51.100.7");
    int checks = 0;
    // The first hook is left empty; only the second, counted one is exercised by the cloud lookup.
    SetNatProxyHooks({{}, [&checks] { ++checks; }});
    address = "old";
    GetYunNATServerIP(address);
    EXPECT_EQ(address, "");
    EXPECT_EQ(checks, 1) << "the proxy check runs even without an address";
}

TEST_F(NatServersTest, DrawsAmongTheAddressesAndTheCloudLookupRunsTheProxyCheck) {
    int checks = 0;
    SetNatProxyHooks({{}, [&checks] { ++checks; }});
    std::set<std::string> yun;
    std::set<std::string> nat;
    // Forty draws each: the chance that a fair draw misses one of two addresses is 2^-39.
    for (int i = 0; i < 40; ++i) {
        std::string address;
        GetYunNATServerIP(address);
        yun.insert(address);
        // Deleting the stored address before each NAT lookup stops an earlier draw from being
        // kept, so every call draws afresh.
        CUtility::DeleteRegistryValue(kUser, reg::kNATServerIPBak);
        GetNATServerIP(address);
        nat.insert(address);
    }
    EXPECT_EQ(yun, kYun);
    EXPECT_EQ(nat, kNat);
    EXPECT_EQ(checks, 40);
}

}  // namespace
}  // namespace ravel
