// ravelctl api: login, domain list and outside address against the reference service, one item per line;
// exit 1 for a refusal, 2 for bad arguments or no server.
#include <gtest/gtest.h>

#include <memory>

#include "platform/linux/files.h"
#include "platform/utility.h"
#include "tests/support/refsvc_process.h"
#include "tests/support/test_env.h"

namespace ravel {
namespace {

// Splits on '\n' without keeping it: "a\nb\n" gives {"a", "b"}, "a\n\nb" keeps the empty middle
// line, and empty text gives no lines. A '\r' stays part of its line.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        out.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

// The value of the first "name=value" line.
std::string Item(const std::string& out, const std::string& name) {
    for (const auto& line : Lines(out)) {
        // rfind anchored at position 0 matches only at the start of the line, so "name=" inside
        // another line's value is not taken.
        if (line.rfind(name + "=", 0) == 0) {
            return line.substr(name.size() + 1);
        }
    }
    // A sentinel distinct from an empty value, so a test can tell an absent line from "name=" with
    // nothing after it.
    return "<missing>";
}

class RavelctlApiTest : public test::IsolatedTest {
  protected:
    // One reference service is shared by the whole suite and is given only api_. Nothing is
    // started on down_, so it stands for a server that does not answer.
    static void SetUpTestSuite() {
        down_ = test::LoopbackAddress(41);
        api_ = test::LoopbackAddress(42);
        svc_ = std::make_unique<test::RefSvcProcess>(test::RefSvcProcess::Options{{api_}, {}, {}, {}});
    }
    static void TearDownTestSuite() { svc_.reset(); }
    void SetUp() override {
        IsolatedTest::SetUp();
        ASSERT_TRUE(svc_->ok()) << svc_->error();
        // Clears state left by an earlier test. The /log check at the end of
        // NoServerOrBadArgumentsExitTwo relies on this.
        ASSERT_EQ(svc_->Control("POST", "/reset").status, 200);
        // The built-in host names must never be asked for: point them at test addresses.
        CUtility::EnsureRegistryRoot();
        // The Com hosts point at the silent address and the Cn hosts at the service, so only the
        // Cn entries lead to an answer when no --server is given.
        for (const char* name : {"HostFreeCom", "HostPaidCom"}) {
            CUtility::SetRegistryValue("", name, down_);
        }
        for (const char* name : {"HostFreeCn", "HostPaidCn"}) {
            CUtility::SetRegistryValue("", name, api_);
        }
    }

    // Runs the staged ravelctl binary with "api" placed before args, feeds stdinText as standard
    // input, and returns the exit status.
    static int Ctl(const std::vector<std::string>& args, std::string* out,
                   const std::string& stdinText = {}) {
        std::vector<std::string> argv{test::StageDir() + "/ravelctl", "api"};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::RunCommand(argv, out, {}, stdinText);
    }

    static inline std::string down_;
    static inline std::string api_;
    static inline std::unique_ptr<test::RefSvcProcess> svc_;
};

TEST_F(RavelctlApiTest, LoginPrintsTheValuesGroupsAndHosts) {
    std::string out;
    // down_ is listed first. It fails, the login still succeeds on api_, and api_ is then saved as
    // LoginSvrIP.
    ASSERT_EQ(Ctl({"login", "--user", "enterprise1", "--password-stdin", "--server", down_, "--server", api_},
                  &out, "enterprise1pass\n"),
              0)
        << out;
    const auto lines = Lines(out);
    // Six value lines come first in a fixed order. Then each domain has a group line followed by
    // its host lines.
    ASSERT_GE(lines.size(), 6u) << out;
    EXPECT_EQ(lines[0], "result=00");
    EXPECT_EQ(lines[1].rfind("key=030", 0), 0u) << out;  // the info code: rank '3' second
    EXPECT_EQ(lines[2].rfind("randText=", 0), 0u) << out;
    EXPECT_EQ(lines[3].rfind("NS=", 0), 0u) << out;
    EXPECT_EQ(lines[4].rfind("sid=", 0), 0u) << out;
    EXPECT_EQ(lines[5], "rank=3");
    const std::vector<std::string> rest(lines.begin() + 6, lines.end());
    EXPECT_EQ(rest, (std::vector<std::string>{
                        "group ent1.example.com 2024-01-01 9999-12-31",
                        "host www.ent1.example.com 192.0.2.40",
                        "host mail.ent1.example.com 192.0.2.41",
                        "group ent1.example.net 2024-01-01 9999-12-31",
                        "host NULL.ent1.example.net 192.0.2.42",
                    }))
        << out;
    EXPECT_EQ(CUtility::GetRootRegistryValue("LoginSvrIP"), api_);

    // The values work for the domain list and the address query.
    const std::string key = Item(out, "key");
    const std::string randText = Item(out, "randText");
    ASSERT_EQ(
        Ctl({"domains", "--user", "enterprise1", "--key", key, "--randText", randText, "--server", api_},
            &out),
        0)
        << out;
    EXPECT_EQ(Lines(out),
              (std::vector<std::string>{
                  "result=00", "group ent1.example.com 2024-01-01 9999-12-31",
                  "host www.ent1.example.com 192.0.2.40", "host mail.ent1.example.com 192.0.2.41",
                  "group ent1.example.net 2024-01-01 9999-12-31", "host NULL.ent1.example.net 192.0.2.42"}));
    ASSERT_EQ(
        Ctl({"myip", "--user", "enterprise1", "--key", key, "--randText", randText, "--server", api_}, &out),
        0)
        << out;
    EXPECT_EQ(Item(out, "result"), "00");
    EXPECT_TRUE(IsDottedIPv4(Item(out, "address"))) << out;
}

TEST_F(RavelctlApiTest, WithoutServerTheConfiguredHostsAreUsed) {
    std::string out;
    // The password here ends in "\r\n", so the trailing CR must be dropped for the login to pass.
    ASSERT_EQ(Ctl({"login", "--user", "free1", "--password-stdin"}, &out, "free1pass\r\n"), 0) << out;
    EXPECT_EQ(Item(out, "rank"), "0");
    EXPECT_NE(out.find("host www.free1.example.net 192.0.2.10\n"), std::string::npos) << out;
    // The password never reaches the log in clear.
    const std::string log = os::ReadWholeFile(state_ + "/ravelctl.log", 1u << 20).value_or("");
    EXPECT_NE(log.find("CDDNSServerApi\tLogin\turl[/client_login.php?user_name=free1&passwd=***"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("free1pass"), std::string::npos);
}

TEST_F(RavelctlApiTest, RefusalsExitOneWithTheMessage) {
    // Each refusal must exit 1 and print its result code and a non-empty message, but no key. The
    // message text is compared only where one is given.
    const struct {
        const char* user;
        const char* password;
        const char* result;
        const char* message;
    } cases[] = {
        {"free1", "wrong", "01", nullptr},
        {"inactive1", "inactive1pass", "02", nullptr},
        {"frozen1", "frozen1pass", "07", "账号已冻结，请联系客服"},
        {"phone1", "phone1pass", "05", nullptr},  // no table row: a message of our own
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(Ctl({"login", "--user", c.user, "--password-stdin", "--server", api_}, &out,
                      std::string(c.password) + "\n"),
                  1)
            << out;
        EXPECT_EQ(Item(out, "result"), c.result) << out;
        const std::string message = Item(out, "message");
        EXPECT_NE(message, "<missing>") << out;
        EXPECT_FALSE(message.empty()) << out;
        if (c.message != nullptr) {
            EXPECT_EQ(message, c.message);
        }
        EXPECT_EQ(Item(out, "key"), "<missing>");
    }
    // A made-up key and randText are refused by the service with "03", which also exits 1.
    std::string out;
    EXPECT_EQ(Ctl({"domains", "--user", "free1", "--key", "k", "--randText", "r", "--server", api_}, &out),
              1);
    EXPECT_EQ(Item(out, "result"), "03") << out;
}

TEST_F(RavelctlApiTest, NoServerOrBadArgumentsExitTwo) {
    std::string out;
    // With no reachable server the exit is 2 and there is no result line, because no reply was
    // read.
    EXPECT_EQ(Ctl({"login", "--user", "free1", "--password-stdin", "--server", down_}, &out, "free1pass\n"),
              2)
        << out;
    EXPECT_EQ(out.find("result="), std::string::npos) << out;
    // In order: no command, no user, no password flag, a key on login, --server without a value,
    // domains without randText, myip without key, logout, and a stray argument. Each must exit 2.
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"login"},
        {"login", "--user", "free1"},
        {"login", "--password-stdin"},
        {"login", "--user", "free1", "--password-stdin", "--key", "k"},
        {"login", "--user", "free1", "--password-stdin", "--server"},
        {"domains", "--user", "free1", "--key", "k"},
        {"myip", "--user", "free1", "--randText", "r"},
        {"logout", "--user", "free1"},
        {"login", "--user", "free1", "--password-stdin", "extra"},
    };
    for (const auto& args : bad) {
        EXPECT_EQ(Ctl(args, &out, "free1pass\n"), 2) << out;
    }
    // Empty standard input gives no password, which counts as a bad argument.
    EXPECT_EQ(Ctl({"login", "--user", "free1", "--password-stdin", "--server", api_}, &out, ""), 2) << out;
    // The service log holds no login, so none of the calls above reached it. SetUp's reset limits
    // the log to this test.
    EXPECT_EQ(svc_->Control("GET", "/log").body.find("client_login"), std::string::npos);
}

}  // namespace
}  // namespace ravel
