// Tests of the outside-module bindings: the crash-report check, the crash hook, and the update module with
// its identity check and its log line.
#include "platform/modules.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/linux/files.h"
#include "platform/linux/hive.h"
#include "platform/linux/paths.h"
#include "tests/support/test_env.h"

namespace ravel {
namespace {

namespace fs = std::filesystem;

class ModulesTest : public test::IsolatedTest {
  protected:
    // A private program folder holding the named files of the fake module folder and the stage.
    std::string ProgramFolder(const std::vector<std::pair<std::string, std::string>>& files) {
        const std::string dir = test::MakeTempDir("prog");
        for (const auto& [from, to] : files) {
            fs::copy_file(from, dir + "/" + to);
        }
        os::SetProgramDirOverride(dir);
        return dir;
    }
    static std::string Fake(const char* name) { return std::string(FAKE_MODULE_DIR) + "/" + name; }
    static std::string Staged(const char* name) { return test::StageDir() + "/" + name; }
};

TEST_F(ModulesTest, WithoutTheCrashModuleTheCommandLineDecides) {
    ProgramFolder({});
    const struct {
        const char* line;
        bool quit;
    } cases[] = {
        {"pelorinDDNS", false},
        {"pelorinDDNS alice -silent", false},
        {"pelorinDDNS -CrashReport", true},
        {"pelorinDDNS alice -CrashReport=dump", true},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ShouldReportCrashAndQuit(c.line), c.quit) << c.line;
    }
    EXPECT_FALSE(RegisterCrashHook());
}

TEST_F(ModulesTest, TheCrashModuleDecidesWhenPresent) {
    ProgramFolder({{Fake("CrashReport.so"), "CrashReport.so"}});
    EXPECT_FALSE(ShouldReportCrashAndQuit("pelorinDDNS -CrashReport"));
    EXPECT_TRUE(ShouldReportCrashAndQuit("pelorinDDNS --fake-quit"));
}

TEST_F(ModulesTest, CrashHookIsCalledFromTheFolderOrItsSubfolder) {
    const std::string dir = ProgramFolder({});
    fs::create_directories(dir + "/hooks");
    fs::copy_file(Fake("ZUDuvodUvu.so"), dir + "/hooks/ZUDuvodUvu.so");
    EXPECT_FALSE(RegisterCrashHook());
    EXPECT_TRUE(RegisterCrashHook("hooks"));
    EXPECT_EQ(os::ReadWholeFile(state_ + "/crash-hook-called").value_or(""), "called\n");
    EXPECT_FALSE(RegisterCrashHook(std::string(1100, 'x')))
        << "a path beyond the name buffer counts as missing";
}

TEST_F(ModulesTest, UpdateModuleIsBoundOnlyWhenGenuine) {
    ProgramFolder({{Staged("AutoUpdate.so"), "AutoUpdate.so"}});
    EXPECT_TRUE(update::IsModuleGenuine());

    // Missing module: every call is skipped.
    ProgramFolder({});
    EXPECT_FALSE(update::IsModuleGenuine());
    EXPECT_FALSE(update::StartAutoUpdateExe("SOFTWARE\\pelorin\\ravel").has_value());
    EXPECT_FALSE(update::RunAuApplet().has_value());
    EXPECT_FALSE(update::DoAutoUpdate("app", "SOFTWARE\\pelorin\\ravel").has_value());

    // A module without our identity entry counts as missing.
    ProgramFolder({{Fake("CrashReport.so"), "AutoUpdate.so"}});
    EXPECT_FALSE(update::IsModuleGenuine());
    EXPECT_FALSE(update::RunAuApplet().has_value());

    // An identity that fills the buffer without a terminator is read no further than the buffer.
    ProgramFolder({{Fake("unterminated/AutoUpdate.so"), "AutoUpdate.so"}});
    EXPECT_FALSE(update::IsModuleGenuine());

    // A module that others may replace counts as missing too.
    const std::string dir = ProgramFolder({{Staged("AutoUpdate.so"), "AutoUpdate.so"}});
    chmod((dir + "/AutoUpdate.so").c_str(), 0666);
    EXPECT_FALSE(update::IsModuleGenuine());
    chmod((dir + "/AutoUpdate.so").c_str(), 0755);
    chmod(dir.c_str(), 0777);
    EXPECT_FALSE(update::IsModuleGenuine());
    chmod(dir.c_str(), 0700);
    EXPECT_TRUE(update::IsModuleGenuine());
}

class UpdateModuleTest : public test::IsolatedTest {
  protected:
    // Runs the probe from a private copy of the staging folder; returns its output.
    std::string RunProbe() {
        const std::string dir = test::MakeTempDir("prog");
        test::CopyStage(dir);
        fs::copy_file(MODULE_PROBE_PATH, dir + "/module_probe");
        std::string out;
        EXPECT_EQ(test::RunCommand({dir + "/module_probe"}, &out), 0) << out;
        return out;
    }
    std::vector<std::string> LogLines() {
        std::vector<std::string> lines;
        std::ifstream in(state_ + "/module_probe.log");
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
};

TEST_F(UpdateModuleTest, WithoutASourceItLogsOneLinePerCallAndDoesNothingElse) {
    EXPECT_EQ(RunProbe(), "1 0 0 0\n");
    const auto lines = LogLines();
    ASSERT_EQ(lines.size(), 3u);
    const char* entries[] = {"StartAutoUpdateExe", "RunAuApplet", "DoAutoUpdate"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_NE(lines[i].find(std::string("AutoUpdate ") + entries[i] + ": no update source configured"),
                  std::string::npos)
            << lines[i];
    }
    // Nothing but the log file was written.
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(state_)) {
        files.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(files, std::vector<std::string>{"module_probe.log"});
}

TEST_F(UpdateModuleTest, WithASourceItNamesIt) {
    ASSERT_TRUE(os::HiveWrite("SOFTWARE\\pelorin\\ravel", "UpdateSource", "https://updates.example.test/"));
    EXPECT_EQ(RunProbe(), "1 0 0 0\n");
    const auto lines = LogLines();
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& line : lines) {
        EXPECT_NE(line.find("update source [https://updates.example.test/]"), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace ravel
