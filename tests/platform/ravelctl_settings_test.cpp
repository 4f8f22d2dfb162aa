// ravelctl settings: reads and writes the values the programs read, and refuses bad input with exit 2.
#include <gtest/gtest.h>

#include "platform/linux/hive.h"
#include "platform/utility.h"
#include "tests/support/test_env.h"

namespace ravel {
namespace {

class RavelctlSettings : public test::IsolatedTest {
  protected:
    // Puts the staged ravelctl path before args as argv[0] and returns the command's exit code,
    // with its printed text left in out.
    int Ctl(const std::vector<std::string>& args, std::string* out) {
        std::vector<std::string> argv{test::StageDir() + "/ravelctl"};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::RunCommand(argv, out);
    }
};

TEST_F(RavelctlSettings, GetPrintsWhatTheProgramsRead) {
    std::string out;
    EXPECT_EQ(Ctl({"settings", "get", "maxLog"}, &out), 0);
    EXPECT_EQ(out, "100\n");
    EXPECT_EQ(Ctl({"settings", "get", "--user", "alice", "AutoVersionCheck"}, &out), 0);
    EXPECT_EQ(out, "1\n");
    // A key that is not set is not bad input: it exits 1 with one message line, unlike the exit 2
    // cases below.
    EXPECT_EQ(Ctl({"settings", "get", "Lines"}, &out), 1);
    EXPECT_EQ(out, "ravelctl: Lines is not set\n");
}

TEST_F(RavelctlSettings, SetWritesWhereTheProgramsReadIt) {
    std::string out;
    ASSERT_EQ(Ctl({"settings", "set", "--user", "alice", "isLog", "1"}, &out), 0) << out;
    CUtility::SetAccountUserName("alice");
    EXPECT_TRUE(CUtility::IsLogEnabled());
    ASSERT_EQ(Ctl({"settings", "set", "--user", "alice", "autoMinimize", "1"}, &out), 0) << out;
    EXPECT_EQ(os::HiveRead("SOFTWARE\\pelorin\\ravel", "autoMinimize"), "1");
    // A domain name used as the key; the value 10 reads back as served and not a local IP.
    ASSERT_EQ(Ctl({"settings", "set", "--user", "alice", "www.example.com", "10"}, &out), 0);
    bool served = false;
    bool localIP = true;
    CUtility::GetDomainOption("www.example.com", served, localIP);
    EXPECT_TRUE(served);
    EXPECT_FALSE(localIP);
    // Both the user name and the key match regardless of case.
    EXPECT_EQ(Ctl({"settings", "get", "--user", "ALICE", "ISLOG"}, &out), 0);
    EXPECT_EQ(out, "1\n");
    CUtility::SetAccountUserName("");
}

TEST_F(RavelctlSettings, BadInputExitsWithTwoAndOneLine) {
    // The cases are a missing verb, a missing key, an unknown verb, a non-number, a 256-character
    // value, --user without a name, an unknown option and an unknown command.
    const std::vector<std::vector<std::string>> bad = {
        {"settings"},
        {"settings", "get"},
        {"settings", "frobnicate", "x"},
        {"settings", "set", "maxLog", "many"},
        {"settings", "set", "Lines", std::string(256, 'x')},
        {"settings", "get", "--user"},
        {"settings", "get", "--bogus", "x", "maxLog"},
        {"nosuchcommand"},
    };
    for (const auto& args : bad) {
        std::string out;
        EXPECT_EQ(Ctl(args, &out), 2) << args.size();
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
        // rfind at position 0 tests that out starts with the prefix.
        EXPECT_EQ(out.rfind("ravelctl: ", 0), 0u) << out;
    }
    std::string help;
    EXPECT_EQ(Ctl({"--help"}, &help), 0);
    EXPECT_NE(help.find("settings get"), std::string::npos);
}

}  // namespace
}  // namespace ravel
