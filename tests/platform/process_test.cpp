// Tests of starting, finding and ending processes, and of the command-line splitter.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "base/command_line.h"
#include "platform/linux/files.h"
#include "platform/linux/paths.h"
#include "platform/linux/process.h"
#include "platform/log.h"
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

// QuoteCommandWord's output must come back from the splitter as exactly one word, even for the
// empty word, a lone quote and shell metacharacters; the "prog" and "end" around it show that the
// quoting neither swallows nor splits its neighbours.
TEST(SplitCommandLine, AQuotedWordComesBackWhole) {
    for (const std::string word :
         {"", "plain", "a b", "it's", "'", "$HOME \"*\" \\ ~", "/state dir/ravelRefreshFailed.log"}) {
        const auto words = SplitCommandLine("prog " + QuoteCommandWord(word) + " end");
        ASSERT_TRUE(words.has_value()) << word;
        EXPECT_EQ(*words, (std::vector<std::string>{"prog", word, "end"})) << word;
    }
}

// Shell-like rules taken from the table: pieces next to each other join into one word ("a\"b c\"d"
// gives "ab cd"), single quotes keep everything literally, inside double quotes a backslash is
// dropped before a quote or "$" but kept before "n", outside quotes it escapes the next character,
// and a trailing one stays as is; an unclosed quote or a line with no words gives no value.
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
        const auto words = SplitCommandLine(c.line);
        if (c.words.empty()) {
            EXPECT_FALSE(words.has_value()) << c.line;
        } else {
            ASSERT_TRUE(words.has_value()) << c.line;
            EXPECT_EQ(*words, c.words) << c.line;
        }
    }
}

// Tests that start real processes; root_ and state_ come from IsolatedTest, so each test works in
// its own folders.
class ProcessTest : public IsolatedTest {
  protected:
    // A copy of /bin/sleep under a name no other process has (random part, more than 15 characters, so
    // a test that finds it cannot be passing on the kernel's cut-down command name).
    std::string SleepCopy(const std::string& tag) {
        std::random_device rd;
        // The random part makes clashes with other running processes unlikely, and the fixed
        // suffix takes the name past 15 characters, e.g. "rvsleepfind" plus up to six digits plus
        // "_long_program_name".
        const std::string name = "rvsleep" + tag + std::to_string(rd() % 1000000) + "_long_program_name";
        const std::string dir = test::MakeTempDir("bin");
        std::string path = dir + "/" + name;
        std::filesystem::copy_file("/bin/sleep", path);
        // Makes sure the copy can be run, whatever mode copy_file left on it.
        chmod(path.c_str(), 0755);
        return path;
    }

    // On a failed start the test is marked failed but goes on with an empty handle; callers then
    // check Pid() before relying on it.
    os::ProcessHandle Start(const std::string& path, const std::string& seconds = "30") {
        auto handle = os::SpawnProcess({path, seconds}, false);
        EXPECT_TRUE(handle.has_value());
        return handle ? std::move(*handle) : os::ProcessHandle();
    }

    // With no slash, rfind gives npos, and npos + 1 wraps to 0, so the whole string is returned.
    static std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

    // Waits (at most 20 s) until the process ignores SIGTERM: its "SigIgn" mask in /proc shows the bit.
    static bool WaitForIgnoredSigterm(pid_t pid) {
        const std::string status = "/proc/" + std::to_string(pid) + "/status";
        // SIGTERM is signal 15, so its bit in the SigIgn mask is bit 14 (0x4000).
        const unsigned long long bit = 1ULL << (SIGTERM - 1);
        // 2000 rounds of 10 ms make the 20 s limit; a missing file reads as empty and simply
        // counts as not yet.
        for (int i = 0; i < 2000; ++i) {
            const std::string text = os::ReadWholeFile(status).value_or("");
            const size_t at = text.find("SigIgn:");
            // The value after "SigIgn:" is hexadecimal, and stoull skips the tab in front of it.
            if (at != std::string::npos && (std::stoull(text.substr(at + 7), nullptr, 16) & bit) != 0) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

// The descriptors of an "ls -l /proc/self/fd" listing and what they point at, without the one ls opened
// to read the folder.
std::map<int, std::string> Descriptors(const std::string& listing) {
    std::map<int, std::string> out;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) {
        const size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos) {
            continue;
        }
        // The descriptor number is the last word before " -> ", e.g. "... 3 -> pipe:[77]" maps 3
        // to "pipe:[77]".
        const size_t blank = line.rfind(' ', arrow - 1);
        const std::string target = line.substr(arrow + 4);
        // Targets under /proc/ are skipped because they belong to the folder ls itself opened to
        // list /proc/self/fd.
        if (!target.starts_with("/proc/")) {
            out[std::stoi(line.substr(blank + 1, arrow - blank - 1))] = target;
        }
    }
    return out;
}

std::set<int> Numbers(const std::map<int, std::string>& descriptors) {
    std::set<int> out;
    for (const auto& [fd, target] : descriptors) {
        out.insert(fd);
    }
    return out;
}

// Reads a pipe until its writers have all gone (at most 20 s).
std::string ReadToEnd(int fd) {
    std::string out;
    char buf[512];
    const int fds[] = {fd};
    // The loop goes on only while the one descriptor (index 0) turns readable within 20 s; a
    // timeout ends it.
    while (os::WaitForReadable(fds, 20000) == 0) {
        const ssize_t n = read(fd, buf, sizeof buf);
        // read gives 0 once every write end is closed and a negative value on error; either one
        // ends the text.
        if (n <= 0) {
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Runs argv with the write end of a pipe passed as descriptor 3 and further descriptors after it; what
// the program wrote to descriptor 3.
std::string OutputOnFd3(const std::vector<std::string>& argv, std::vector<int> more = {}) {
    int out[2];
    // Close-on-exec keeps both pipe ends out of the child, except the write end that passFds hands
    // over on purpose.
    if (pipe2(out, O_CLOEXEC) != 0) {
        return "pipe failed";
    }
    os::SpawnOptions options;
    options.passFds = {out[1]};
    options.passFds.insert(options.passFds.end(), more.begin(), more.end());
    auto child = os::SpawnProcess(argv, options);
    // The parent must close its own write end, or read would never see the end of the pipe and
    // ReadToEnd would wait its full 20 s.
    close(out[1]);
    std::string text = child ? ReadToEnd(out[0]) : "spawn failed";
    close(out[0]);
    if (child) {
        // Waiting only after the read keeps the child from blocking on a full pipe that nobody
        // drains.
        EXPECT_EQ(child->Wait(), 0);
    }
    return text;
}

TEST_F(ProcessTest, ChildrenInheritOnlyStandardDescriptorsAndWhatIsPassed) {
    // A descriptor opened without close-on-exec, as a library might: no child may get it.
    const int leaky = open((root_ + "/leaky.log").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(leaky, 0);
    auto secret = os::PipeWithContent("handed-over");
    ASSERT_TRUE(secret.has_value());

    // The shell hands its descriptors to ls unchanged (exec), so ls lists what the child was given.
    const auto given =
        Descriptors(OutputOnFd3({"sh", "-c", "exec ls -l /proc/self/fd >&3"}, {secret->Get()}));
    // 3 is the output pipe and 4 the passed secret; no other number, the leaky one included, may
    // appear.
    EXPECT_EQ(Numbers(given), (std::set<int>{0, 1, 2, 3, 4}));
    ASSERT_TRUE(given.contains(4));
    EXPECT_TRUE(given.at(4).starts_with("pipe:")) << given.at(4);
    // Reading descriptor 4 in the child gives back the exact content the pipe was filled with.
    EXPECT_EQ(OutputOnFd3({"sh", "-c", "exec cat <&4 >&3"}, {secret->Get()}), "handed-over");

    // Without passed descriptors, and on the other two ways of starting a program.
    std::string listing;
    EXPECT_EQ(os::RunAndCollect({"ls", "-l", "/proc/self/fd"}, &listing, 20000), 0);
    EXPECT_EQ(Numbers(Descriptors(listing)), (std::set<int>{0, 1, 2})) << listing;

    const std::string done = root_ + "/orphan-fds";
    // The listing is written under a ".part" name and renamed when done, so the loop below never
    // reads a half-written file.
    ASSERT_GT(os::SpawnOrphan(
                  {"sh", "-c", "ls -l /proc/self/fd > " + done + ".part && mv " + done + ".part " + done}),
              0);
    // The orphan is not our child, so there is nothing to wait for; the test polls for the file
    // for at most 20 s.
    for (int i = 0; i < 2000 && !os::PathExists(done); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    listing = os::ReadWholeFile(done).value_or("");
    EXPECT_EQ(Numbers(Descriptors(listing)), (std::set<int>{0, 1, 2})) << listing;
    // Closed only here, so the leaky descriptor was open for every start above.
    close(leaky);
}

TEST_F(ProcessTest, PassingABadDescriptorFailsTheStart) {
    os::SpawnOptions options;
    // -1 is never a valid descriptor, so the start has to fail and report EBADF.
    options.passFds = {-1};
    int error = 0;
    EXPECT_FALSE(os::SpawnProcess({"true"}, options, &error).has_value());
    EXPECT_EQ(error, EBADF);
    // One byte more than kMaxPipeContent has to be refused with EINVAL.
    EXPECT_FALSE(os::PipeWithContent(std::string(os::kMaxPipeContent + 1, 'x'), &error).has_value());
    EXPECT_EQ(error, EINVAL);
}

TEST_F(ProcessTest, TheLogFileIsCloseOnExec) {
    // Logging a line first makes sure the log file is open before the descriptors are scanned.
    RAVEL_LOG(Ravel, 1, "ProcessTest\tTheLogFileIsCloseOnExec\n");
    int found = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec);
        // Only links into the state folder that end in ".log" count as log files.
        if (ec || !target.string().starts_with(state_) || !target.string().ends_with(".log")) {
            continue;
        }
        ++found;
        const int fd = std::stoi(entry.path().filename().string());
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << target;
    }
    EXPECT_GE(found, 1) << "the log library wrote no file in the state folder";
}

TEST_F(ProcessTest, TerminateEndsReapsAndReportsTheChild) {
    auto plain = os::SpawnProcess({"sleep", "30"}, false);
    ASSERT_TRUE(plain.has_value());
    // A child killed by a signal reports 128 plus the signal number, here 143 for SIGTERM.
    EXPECT_EQ(plain->Terminate(5000), 128 + SIGTERM);
    EXPECT_EQ(plain->ExitCodeNow(), 128 + SIGTERM) << "reaped, and the code kept";

    auto stubborn = os::SpawnProcess({"sh", "-c", "trap '' TERM; while :; do sleep 0.05; done"}, false);
    ASSERT_TRUE(stubborn.has_value());
    // Without this wait, SIGTERM could arrive before the trap is set and end the shell, so it
    // would not need the SIGKILL this test expects.
    ASSERT_TRUE(WaitForIgnoredSigterm(stubborn->Pid()));
    // Given 100 ms and SIGTERM ignored, Terminate must go on to SIGKILL, giving 137.
    EXPECT_EQ(stubborn->Terminate(100), 128 + SIGKILL);

    auto ended = os::SpawnProcess({"sh", "-c", "exit 4"}, false);
    ASSERT_TRUE(ended.has_value());
    // Waits until the child has exited and is a zombie, so that Terminate only has to reap it.
    for (int i = 0; i < 2000 && os::ProcessStartTime(ended->Pid()); ++i) {  // a zombie counts as ended
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(ended->Terminate(100), 4) << "an ended child is only reaped";
    // A default-built handle has no process, so Terminate gives -1.
    EXPECT_EQ(os::ProcessHandle().Terminate(), -1);
}

TEST_F(ProcessTest, WatchSeesAProcessEndThatIsNotOurs) {
    auto child = os::SpawnProcess({"sleep", "30"}, false);
    ASSERT_TRUE(child.has_value());
    auto watch = os::ProcessWatch::Open(child->Pid());
    ASSERT_TRUE(watch.has_value());
    EXPECT_FALSE(watch->Ended());
    // WaitForReadable gives the index of the descriptor that became readable, so 1 means the watch
    // and -1 means none in time.
    const int fds[] = {-1, watch->Fd()};
    EXPECT_EQ(os::WaitForReadable(fds, 0), -1);
    kill(child->Pid(), SIGKILL);
    EXPECT_EQ(os::WaitForReadable(fds, 20000), 1);
    EXPECT_TRUE(watch->Ended());
    child->Wait();
    int error = 0;
    // Once Wait has reaped the child, its id no longer names a process, so Open fails with ESRCH.
    EXPECT_FALSE(os::ProcessWatch::Open(child->Pid(), &error).has_value()) << "reaped: gone";
    EXPECT_EQ(error, ESRCH);
    EXPECT_EQ(os::ParentProcessId(), getppid());
}

TEST_F(ProcessTest, RunProgramWithWaitReturnsTheExitCode) {
    // The command line is split into words and run; with the wait flag set, the child's own exit
    // code comes back.
    EXPECT_EQ(CUtility::RunProgram("sh -c 'exit 7'", true), 7);
    EXPECT_EQ(CUtility::RunProgram("true", true), 0);
    EXPECT_EQ(CUtility::RunProgram("sh -c 'kill -TERM $$'", true), 128 + SIGTERM);
}

TEST_F(ProcessTest, RunProgramRefusesEmptyMalformedAndMissing) {
    EXPECT_EQ(CUtility::RunProgram("", true), -1);
    EXPECT_EQ(CUtility::RunProgram("", false), -1);
    // A quote that is never closed cannot be split, so nothing is started.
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
    // The go file is made only after RunProgram has returned, so kStillActiveCode above can only
    // mean the program was still running.
    std::ofstream(go) << "go";
    for (int i = 0; i < 200 && os::ReadWholeFile(marker).value_or("").empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // It runs on its own, detached: not this process's child.
    const std::string parent = os::ReadWholeFile(marker).value_or("");
    ASSERT_FALSE(parent.empty());
    // $PPID in the script is its parent; it must not be this test process, because the program
    // runs detached.
    EXPECT_NE(std::stoi(parent), static_cast<int>(getpid()));
}

TEST_F(ProcessTest, ProgramsAreLookedUpInTheProgramFolderFirst) {
    const std::string dir = test::MakeTempDir("progdir");
    {
        std::ofstream script(dir + "/rvprogram");
        // The script exits with its argument plus one, so "rvprogram 4" gives 5.
        script << "#!/bin/sh\nexit $(($1 + 1))\n";
    }
    chmod((dir + "/rvprogram").c_str(), 0755);
    os::SetProgramDirOverride(dir);
    EXPECT_EQ(CUtility::RunProgram("rvprogram 4", true), 5);
    EXPECT_EQ(os::ResolveProgram("rvprogram"), dir + "/rvprogram");
    const std::string sh = os::ResolveProgram("sh");
    // sh is not in the override folder, so it is looked up along PATH instead.
    EXPECT_TRUE(sh.ends_with("/sh") && sh.find(dir) == std::string::npos) << "found along PATH: " << sh;
}

TEST_F(ProcessTest, HandleFormGivesTheChildsState) {
    auto handle = RunProgram("sleep 30");
    ASSERT_TRUE(handle.has_value());
    ASSERT_GT(handle->Pid(), 0);
    // kStillActive stands for "no exit code yet" while sleep is still running.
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
    // The executable path of the child must be the copy's path, not /bin/sleep.
    EXPECT_TRUE(CUtility::GetProcessFilePathByPId(child.Pid(), exe));
    EXPECT_EQ(exe, path);
    EXPECT_FALSE(CUtility::GetProcessFilePathByPId(0, exe));
    EXPECT_TRUE(CUtility::EnablePrivilege("SeDebugPrivilege", true));

    kill(child.Pid(), SIGKILL);
    child.Wait();
    // After kill and Wait the process is gone, so the search gives 0.
    EXPECT_EQ(CUtility::GetProcessidFromName(name), 0) << "a reaped process is gone from the list";
}

TEST_F(ProcessTest, KillAppEndsExactlyTheMatchingProcesses) {
    const std::string target = SleepCopy("kill");
    const std::string bystander = SleepCopy("keep");
    auto first = Start(target);
    auto second = Start(target);
    auto other = Start(bystander);

    // KillApp returns how many processes it signalled: both copies of target, and not the
    // bystander.
    EXPECT_EQ(CUtility::KillApp(BaseName(target)), 2);
    EXPECT_EQ(first.Wait(), 128 + SIGTERM);
    EXPECT_EQ(second.Wait(), 128 + SIGTERM);
    EXPECT_EQ(other.ExitCodeNow(), os::kStillActive);

    EXPECT_EQ(CUtility::KillApp(BaseName(bystander)), 1);
    EXPECT_EQ(other.Wait(), 128 + SIGTERM);
    // Nothing runs under that name any more, so 0 are signalled; an empty name matches nothing.
    EXPECT_EQ(CUtility::KillApp(BaseName(bystander)), 0);
    EXPECT_EQ(CUtility::KillApp(""), 0);
}

TEST_F(ProcessTest, TerminateProcessKillsWhatIgnoresSigterm) {
    auto child = os::SpawnProcess({"sh", "-c", "trap '' TERM; while :; do sleep 0.05; done"}, false);
    ASSERT_TRUE(child.has_value());
    ASSERT_TRUE(WaitForIgnoredSigterm(child->Pid())) << "the shell never set its trap";
    // Takes the name exactly as ListProcesses reports it, so the right-name call below passes the
    // name check.
    const auto entries = os::ListProcesses();
    std::string name;
    for (const auto& e : entries) {
        if (e.pid == child->Pid()) {
            name = e.name;
        }
    }
    ASSERT_FALSE(name.empty());
    // The name check guards against an id that now names a different process; with a wrong name
    // nothing is sent, and the child keeps running.
    EXPECT_FALSE(os::TerminateProcess(child->Pid(), "some-other-name", 200))
        << "a reused id is never signalled";
    EXPECT_EQ(child->ExitCodeNow(), os::kStillActive);
    EXPECT_TRUE(os::TerminateProcess(child->Pid(), name, 200));
    // SIGTERM is ignored, so only SIGKILL ends it within the 200 ms.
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
    // Even though the zombie still exists, no start time is given for it.
    EXPECT_FALSE(os::ProcessStartTime(child->Pid()).has_value());
    // A zombie can still be reaped, and Wait gets its exit code 0.
    EXPECT_EQ(child->Wait(), 0);
}

TEST_F(ProcessTest, RunAndCollectGathersOutputWithinItsTimeOut) {
    std::string output;
    EXPECT_EQ(os::RunAndCollect({"sh", "-c", "echo out; echo err >&2; exit 3"}, &output, 5000), 3);
    // Standard output and standard error go into one string, in the order they were written.
    EXPECT_EQ(output, "out\nerr\n");
    const auto start = std::chrono::steady_clock::now();
    // When the 200 ms run out the result is -1; the elapsed time check shows RunAndCollect does
    // not wait for sleep's 30 s.
    EXPECT_EQ(os::RunAndCollect({"sleep", "30"}, &output, 200), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // A program that cannot be found gives -1 as well.
    EXPECT_EQ(os::RunAndCollect({"no-such-program-rv4711"}, &output, 200), -1);
}

}  // namespace
}  // namespace ravel
