// Tests of starting, finding and ending processes, and of the command-line splitter.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "platform/linux/files.h"
#include "platform/linux/paths.h"
#include "platform/linux/process.h"
#include "platform/process_util.h"
#include "platform/utility.h"
#include "tests/support/test_env.h"

namespace ravel {
namespace {

using test::IsolatedTest;

struct SplitCase {
    const char* line;
    std::vector<std::string> words;  // empty: no result expected
};

TEST(SplitCommandLine, SplitsAsAShellDoesWithoutExpansion) {
    const SplitCase cases[] = {
        {"prog", {"prog"}},
        {"  prog   a  b ", {"prog", "a", "b"}},
        {"prog 'a b' \"c d\"", {"prog", "a b", "c d"}},
        {"prog 'it''s'", {"prog", "its"}},
        {R"(prog "a \"q\" \$x \n")", {"prog", R"(a "q" $x \n)"}},
        {R"(prog a\ b \'c)", {"prog", "a b", "'c"}},
        {"prog $HOME *.txt ~", {"prog", "$HOME", "*.txt", "~"}},
        {"prog '' \"\"", {"prog", "", ""}},
        {"prog a\"b c\"d", {"prog", "ab cd"}},
        {"prog trailing\\", {"prog", "trailing\\"}},
        {"prog 'open", {}},
        {"prog \"open", {}},
        {"", {}},
        {"   \t\n", {}},
    };
    for (const auto& c : cases) {
        const auto words = os::SplitCommandLine(c.line);
        if (c.words.empty()) {
            EXPECT_FALSE(words.has_value()) << c.line;
        } else {
            ASSERT_TRUE(words.has_value()) << c.line;
            EXPECT_EQ(*words, c.words) << c.line;
        }
    }
}

class ProcessTest : public IsolatedTest {
  protected:
    // A copy of /bin/sleep under a name no other process has (random part, more than 15 characters, so
    // a test that finds it cannot be passing on the kernel's cut-down command name).
    std::string SleepCopy(const std::string& tag) {
        std::random_device rd;
        const std::string name = "rvsleep" + tag + std::to_string(rd() % 1000000) + "_long_program_name";
        const std::string dir = test::MakeTempDir("bin");
        const std::string path = dir + "/" + name;
        std::filesystem::copy_file("/bin/sleep", path);
        chmod(path.c_str(), 0755);
        return path;
    }

    os::ProcessHandle Start(const std::string& path, const std::string& seconds = "30") {
        auto handle = os::SpawnProcess({path, seconds}, false);
        EXPECT_TRUE(handle.has_value());
        return handle ? std::move(*handle) : os::ProcessHandle();
    }

    static std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }
};

TEST_F(ProcessTest, RunProgramWithWaitReturnsTheExitCode) {
    EXPECT_EQ(CUtility::RunProgram("sh -c 'exit 7'", true), 7);
    EXPECT_EQ(CUtility::RunProgram("true", true), 0);
    EXPECT_EQ(CUtility::RunProgram("sh -c 'kill -TERM $$'", true), 128 + SIGTERM);
}

TEST_F(ProcessTest, RunProgramRefusesEmptyMalformedAndMissing) {
    EXPECT_EQ(CUtility::RunProgram("", true), -1);
    EXPECT_EQ(CUtility::RunProgram("", false), -1);
    EXPECT_EQ(CUtility::RunProgram("sh -c 'unclosed", true), -1);
    EXPECT_EQ(CUtility::RunProgram("no-such-program-rv4711", true), -1);
    EXPECT_EQ(CUtility::RunProgram("no-such-program-rv4711", false), -1);
    EXPECT_EQ(CUtility::RunProgram("/nonexistent/folder/prog", false), -1);
}

TEST_F(ProcessTest, RunProgramWithoutWaitReportsARunningProgram) {
    // The program waits (at most 10 s) for a file that the test makes only after RunProgram returned.
    const std::string go = root_ + "/go";
    const std::string marker = root_ + "/started";
    EXPECT_EQ(
        CUtility::RunProgram("sh -c 'i=0; while [ ! -e " + go + " ] && [ $i -lt 200 ]; do sleep 0.05; " +
                                 "i=$((i+1)); done; echo $PPID > " + marker + "'",
                             false),
        kStillActiveCode);
    std::ofstream(go) << "go";
    for (int i = 0; i < 200 && os::ReadWholeFile(marker).value_or("").empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // It runs on its own, detached: not this process's child.
    const std::string parent = os::ReadWholeFile(marker).value_or("");
    ASSERT_FALSE(parent.empty());
    EXPECT_NE(std::stoi(parent), static_cast<int>(getpid()));
}

TEST_F(ProcessTest, ProgramsAreLookedUpInTheProgramFolderFirst) {
    const std::string dir = test::MakeTempDir("progdir");
    {
        std::ofstream script(dir + "/rvprogram");
        script << "#!/bin/sh\nexit $(($1 + 1))\n";
    }
    chmod((dir + "/rvprogram").c_str(), 0755);
    os::SetProgramDirOverride(dir);
    EXPECT_EQ(CUtility::RunProgram("rvprogram 4", true), 5);
    EXPECT_EQ(os::ResolveProgram("rvprogram"), dir + "/rvprogram");
    const std::string sh = os::ResolveProgram("sh");
    EXPECT_TRUE(sh.ends_with("/sh") && sh.find(dir) == std::string::npos) << "found along PATH: " << sh;
}

TEST_F(ProcessTest, HandleFormGivesTheChildsState) {
    auto handle = RunProgram("sleep 30");
    ASSERT_TRUE(handle.has_value());
    ASSERT_GT(handle->Pid(), 0);
    EXPECT_EQ(handle->ExitCodeNow(), os::kStillActive);
    kill(handle->Pid(), SIGKILL);
    EXPECT_EQ(handle->Wait(), 128 + SIGKILL);
    EXPECT_EQ(handle->ExitCodeNow(), 128 + SIGKILL);

    EXPECT_FALSE(RunProgram("").has_value());
    EXPECT_FALSE(RunProgram("no-such-program-rv4711").has_value());
}

TEST_F(ProcessTest, GetProcessidFromNameFindsByPartOfTheExecutableName) {
    const std::string path = SleepCopy("find");
    auto child = Start(path);
    ASSERT_GT(child.Pid(), 0);
    const std::string name = BaseName(path);
    EXPECT_EQ(CUtility::GetProcessidFromName(name), child.Pid());
    // A part of the name that lies beyond the kernel's 15-character command name.
    EXPECT_EQ(CUtility::GetProcessidFromName(name.substr(7)), child.Pid());
    EXPECT_EQ(CUtility::GetProcessidFromName("rv-no-process-has-this-name-4711"), 0);
    EXPECT_EQ(CUtility::GetProcessidFromName(""), 0);

    std::string exe;
    EXPECT_TRUE(CUtility::GetProcessFilePathByPId(child.Pid(), exe));
    EXPECT_EQ(exe, path);
    EXPECT_FALSE(CUtility::GetProcessFilePathByPId(0, exe));
    EXPECT_TRUE(CUtility::EnablePrivilege("SeDebugPrivilege", true));

    kill(child.Pid(), SIGKILL);
    child.Wait();
    EXPECT_EQ(CUtility::GetProcessidFromName(name), 0) << "a reaped process is gone from the list";
}

TEST_F(ProcessTest, KillAppEndsExactlyTheMatchingProcesses) {
    const std::string target = SleepCopy("kill");
    const std::string bystander = SleepCopy("keep");
    auto first = Start(target);
    auto second = Start(target);
    auto other = Start(bystander);

    EXPECT_EQ(CUtility::KillApp(BaseName(target)), 2);
    EXPECT_EQ(first.Wait(), 128 + SIGTERM);
    EXPECT_EQ(second.Wait(), 128 + SIGTERM);
    EXPECT_EQ(other.ExitCodeNow(), os::kStillActive);

    EXPECT_EQ(CUtility::KillApp(BaseName(bystander)), 1);
    EXPECT_EQ(other.Wait(), 128 + SIGTERM);
    EXPECT_EQ(CUtility::KillApp(BaseName(bystander)), 0);
    EXPECT_EQ(CUtility::KillApp(""), 0);
}

TEST_F(ProcessTest, TerminateProcessKillsWhatIgnoresSigterm) {
    auto child = os::SpawnProcess({"sh", "-c", "trap '' TERM; while :; do sleep 0.05; done"}, false);
    ASSERT_TRUE(child.has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the trap be set
    const auto entries = os::ListProcesses();
    std::string name;
    for (const auto& e : entries) {
        if (e.pid == child->Pid()) {
            name = e.name;
        }
    }
    ASSERT_FALSE(name.empty());
    EXPECT_FALSE(os::TerminateProcess(child->Pid(), "some-other-name", 200))
        << "a reused id is never signalled";
    EXPECT_EQ(child->ExitCodeNow(), os::kStillActive);
    EXPECT_TRUE(os::TerminateProcess(child->Pid(), name, 200));
    EXPECT_EQ(child->Wait(), 128 + SIGKILL);
}

TEST_F(ProcessTest, ProcessStartTimeNamesALiveProcess) {
    EXPECT_TRUE(os::ProcessStartTime(getpid()).has_value());
    auto child = os::SpawnProcess({"true"}, false);
    ASSERT_TRUE(child.has_value());
    // A child that ended but was not reaped yet is a zombie: it counts as ended.
    for (int i = 0; i < 200 && os::ProcessStartTime(child->Pid()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(os::ProcessStartTime(child->Pid()).has_value());
    EXPECT_EQ(child->Wait(), 0);
}

TEST_F(ProcessTest, RunAndCollectGathersOutputWithinItsTimeOut) {
    std::string output;
    EXPECT_EQ(os::RunAndCollect({"sh", "-c", "echo out; echo err >&2; exit 3"}, &output, 5000), 3);
    EXPECT_EQ(output, "out\nerr\n");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(os::RunAndCollect({"sleep", "30"}, &output, 200), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(os::RunAndCollect({"no-such-program-rv4711"}, &output, 200), -1);
}

}  // namespace
}  // namespace ravel
