// The log library binding: lines reach the library's file when it is in the program folder; without it
// every line is dropped and the program behaves the same; passwords never appear in clear.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/linux/files.h"
#include "platform/log.h"
#include "tests/support/test_env.h"

namespace ravel {
namespace {

class LogTest : public test::IsolatedTest {
  protected:
    // Runs the probe from a private program folder (with or without the log library).
    std::string RunProbe(bool withLibrary, const std::vector<std::string>& env = {}) {
        const std::string dir = test::MakeTempDir("prog");
        test::CopyStage(dir,
                        withLibrary ? std::vector<std::string>{} : std::vector<std::string>{"DADazEdi.so"});
        std::filesystem::copy_file(LOG_PROBE_PATH, dir + "/log_probe");
        std::string out;
        EXPECT_EQ(test::RunCommand({dir + "/log_probe"}, &out, env), 0) << out;
        return out;
    }
};

TEST_F(LogTest, LibraryPresentWritesLinesAndMasksPasswords) {
    const std::string out = RunProbe(true);
    EXPECT_EQ(out, "0 1 2\n");
    const auto text = os::ReadWholeFile(state_ + "/log_probe.log");
    ASSERT_TRUE(text) << "no log file";
    EXPECT_NE(text->find("DDNSApi L3 log_probe.cpp:"), std::string::npos) << *text;
    EXPECT_NE(text->find("CUser::Login password[***] user[alice]"), std::string::npos) << *text;
    EXPECT_NE(text->find("pwd=***&x=1"), std::string::npos) << *text;
    EXPECT_EQ(text->find("s3cret-pass"), std::string::npos);
    // Masked before the line is cut at 4095 bytes: no start of the secret survives at the cut.
    EXPECT_NE(text->find("long[fff"), std::string::npos) << "long line missing";
    EXPECT_EQ(text->find("fffs3c"), std::string::npos);
    EXPECT_EQ(text->find("ffs3"), std::string::npos);
    EXPECT_NE(text->find("PassPhrase=***&y=2"), std::string::npos) << *text;
    EXPECT_EQ(text->find("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(text->find("plainpwd"), std::string::npos);
    EXPECT_EQ(text->find("detail line"), std::string::npos);  // level 5 is above the default level 3
}

TEST_F(LogTest, LevelComesFromTheEnvironmentOrTheStateFolder) {
    RunProbe(true, {"RAVEL_LOG_LEVEL=5"});
    EXPECT_NE(os::ReadWholeFile(state_ + "/log_probe.log").value_or("").find("detail line"),
              std::string::npos);
    std::filesystem::remove(state_ + "/log_probe.log");
    std::ofstream(state_ + "/loglevel") << "0\n";
    RunProbe(true);
    EXPECT_EQ(os::ReadWholeFile(state_ + "/log_probe.log").value_or(""), "");
}

TEST_F(LogTest, LibraryAbsentSilencesLoggingAndNothingElse) {
    EXPECT_EQ(RunProbe(false), "255 255 255\n");
    EXPECT_FALSE(std::filesystem::exists(state_ + "/log_probe.log"));
}

TEST(MaskSecrets, PasswordParametersAndRegisteredSecrets) {
    log::AddSecret("hunter2");
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"user=a&PassWord=xyz&b=1", "user=a&PassWord=***&b=1"},
        {"newpwd=abc def", "newpwd=*** def"},
        {"login[hunter2] again hunter2", "login[***] again ***"},
        {"nothing to hide", "nothing to hide"},
    };
    for (const auto& c : cases) {
        std::string text = c.in;
        log::MaskSecrets(text);
        EXPECT_EQ(text, c.out);
    }
}

}  // namespace
}  // namespace ravel
