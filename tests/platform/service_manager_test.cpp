// Tests of the service manager: the record-and-pidfile back end for real, with attacks on its files by
// another user; the systemd back end through a fake systemctl that records what it is asked.
#include "platform/linux/service_manager.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "platform/linux/files.h"
#include "platform/linux/folder_handle.h"
#include "platform/linux/paths.h"
#include "platform/linux/process.h"
#include "platform/service_record.h"
#include "platform/utility.h"
#include "tests/support/test_env.h"

namespace ravel {
namespace {

using test::IsolatedTest;

void WriteExecutable(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
    chmod(path.c_str(), 0755);
}

// Polls until done() holds, for at most ten seconds (a generous bound for a busy machine).
bool WaitUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        usleep(10 * 1000);
    }
    return true;
}

std::string ServiceFile(const std::string& name) {
    return os::ServiceManagerFolder() + "/" + name;
}

struct stat StatOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

// The pidfile text that names pid as it runs now (its start time and executable).
std::string PidfileFor(pid_t pid) {
    const auto start = os::ProcessStartTime(pid);
    const auto exe = os::ProcessExecutablePath(pid);
    EXPECT_TRUE(start && exe) << pid;
    return std::to_string(pid) + " " + std::to_string(start.value_or(0)) + " " + exe.value_or("") + "\n";
}

// A copy of /bin/sleep under a name of its own.
std::string CopyOfSleep(const std::string& dir, const std::string& name) {
    const std::string path = dir + "/" + name;
    std::filesystem::copy_file("/bin/sleep", path);
    chmod(path.c_str(), 0755);
    return path;
}

// A process the pidfile may name, child of the test; ended and reaped by End().
class Victim {
  public:
    explicit Victim(const std::string& program) {
        auto child = os::SpawnProcess({program, "60"}, false);
        EXPECT_TRUE(child.has_value()) << program;
        if (child) {
            handle_ = std::move(*child);
        }
    }
    ~Victim() { End(); }
    Victim(const Victim&) = delete;
    Victim& operator=(const Victim&) = delete;
    pid_t Pid() const { return handle_.Pid(); }
    bool Alive() { return handle_.Pid() > 0 && handle_.ExitCodeNow() == os::kStillActive; }
    void End() {
        if (Alive()) {
            kill(handle_.Pid(), SIGKILL);
            handle_.Wait();
        }
    }

  private:
    os::ProcessHandle handle_;
};

class FileServiceTest : public IsolatedTest {
  protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        std::random_device rd;
        bin_ = test::MakeTempDir("svcbin");
        program_ = CopyOfSleep(bin_, "rvservice" + std::to_string(rd() % 1000000) + "_daemon");
        config_ = {kServiceName, "test service", {program_, "60"}};
    }
    void TearDown() override {
        std::string ignored;
        manager_->Stop(kServiceName, ignored);  // never leave the daemon behind
        IsolatedTest::TearDown();
    }

    std::unique_ptr<os::ServiceManager> manager_ = os::MakeFileServiceManager();
    std::string bin_;
    std::string program_;
    os::ServiceConfig config_;
    const std::string record_ = std::string(kServiceName) + ".service";
    const std::string pidfile_ = std::string(kServiceName) + ".pid";
};

TEST_F(FileServiceTest, StatesFollowInstallStartStopRemove) {
    ASSERT_EQ(os::OpenServiceManager()->Kind(), std::string("file")) << "tests always use the file back end";
    EXPECT_EQ(CUtility::QueryServiceState(kServiceName), kServiceNotInstalled);

    std::string error;
    ASSERT_TRUE(manager_->Install(config_, error)) << error;
    EXPECT_EQ(CUtility::QueryServiceState(kServiceName), os::kServiceStateStopped);
    // Only this user may write the folder and read the record.
    const struct stat folder = StatOf(os::ServiceManagerFolder());
    EXPECT_EQ(os::ServiceManagerFolder(), state_ + "/service");
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    EXPECT_EQ(folder.st_uid, geteuid());
    EXPECT_EQ(StatOf(ServiceFile(record_)).st_mode & 07777, 0600u);

    ASSERT_TRUE(manager_->Start(kServiceName, error)) << error;
    EXPECT_EQ(CUtility::QueryServiceState(kServiceName), os::kServiceStateRunning);
    const std::string name = program_.substr(program_.rfind('/') + 1);
    const int pid = CUtility::GetProcessidFromName(name);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(os::ReadWholeFile(ServiceFile(pidfile_)).value_or(""), PidfileFor(pid));
    EXPECT_EQ(StatOf(ServiceFile(pidfile_)).st_mode & 07777, 0600u);
    // The started service can tell that a manager started it.
    const auto environment = os::ReadWholeFile("/proc/" + std::to_string(pid) + "/environ");
    ASSERT_TRUE(environment.has_value());
    EXPECT_NE(environment->find(std::string(os::kServiceManagedEnv) + "=file"), std::string::npos);
    EXPECT_TRUE(manager_->Start(kServiceName, error)) << "starting a running service changes nothing";
    EXPECT_EQ(CUtility::GetProcessidFromName(name), pid);

    ASSERT_TRUE(manager_->Stop(kServiceName, error)) << error;
    EXPECT_EQ(CUtility::QueryServiceState(kServiceName), os::kServiceStateStopped);
    EXPECT_FALSE(os::ProcessStartTime(pid).has_value());

    ASSERT_TRUE(manager_->Start(kServiceName, error)) << error;
    const int second = CUtility::GetProcessidFromName(name);
    ASSERT_GT(second, 0);
    ASSERT_TRUE(manager_->Remove(kServiceName, error)) << error;
    EXPECT_EQ(CUtility::QueryServiceState(kServiceName), kServiceNotInstalled);
    EXPECT_FALSE(os::ProcessStartTime(second).has_value()) << "removing stops the service";
    EXPECT_FALSE(manager_->Remove(kServiceName, error));
    EXPECT_FALSE(manager_->Start(kServiceName, error));
}

TEST_F(FileServiceTest, AServiceThatEndedCountsAsStopped) {
    std::string error;
    config_.command = {program_, "0.2"};
    ASSERT_TRUE(manager_->Install(config_, error)) << error;
    ASSERT_TRUE(manager_->Start(kServiceName, error)) << error;
    EXPECT_TRUE(
        WaitUntil([] { return CUtility::QueryServiceState(kServiceName) != os::kServiceStateRunning; }));
    EXPECT_EQ(CUtility::QueryServiceState(kServiceName), os::kServiceStateStopped);
    // A pidfile whose id now names another process (here: this test) is not taken for the service.
    ASSERT_TRUE(os::AtomicReplaceFile(ServiceFile(pidfile_),
                                      std::to_string(getpid()) + " 1 " + program_ + "\n", 0600));
    EXPECT_EQ(CUtility::QueryServiceState(kServiceName), os::kServiceStateStopped);
}

TEST_F(FileServiceTest, AReusedPidIsNeverSignalled) {
    std::string error;
    ASSERT_TRUE(manager_->Install(config_, error)) << error;
    Victim victim(CopyOfSleep(bin_, "rvvictim"));
    ASSERT_TRUE(victim.Alive());
    const std::string actual = PidfileFor(victim.Pid());
    const std::string pid = std::to_string(victim.Pid());
    const std::string start = std::to_string(os::ProcessStartTime(victim.Pid()).value_or(0));
    // The id is the victim's; the start time or the executable says the service was another process.
    const std::string reused[] = {
        pid + " " + std::to_string(std::stoull(start) + 1) + " " + bin_ + "/rvvictim\n",
        pid + " " + start + " " + program_ + "\n",
    };
    for (const auto& text : reused) {
        ASSERT_TRUE(os::AtomicReplaceFile(ServiceFile(pidfile_), text, 0600));
        EXPECT_EQ(manager_->QueryState(kServiceName), os::kServiceStateStopped) << text;
        EXPECT_TRUE(manager_->Stop(kServiceName, error)) << text << error;
        EXPECT_TRUE(victim.Alive()) << "signalled through " << text;
        EXPECT_FALSE(os::PathExists(ServiceFile(pidfile_))) << "a stale pidfile is dropped";
    }
    // The same process under its own identity is the service: stopped for real.
    ASSERT_TRUE(os::AtomicReplaceFile(ServiceFile(pidfile_), actual, 0600));
    EXPECT_EQ(manager_->QueryState(kServiceName), os::kServiceStateRunning);
    EXPECT_TRUE(manager_->Stop(kServiceName, error)) << error;
    EXPECT_FALSE(victim.Alive());
}

TEST_F(FileServiceTest, AServiceCanRecordItsOwnProcess) {
    std::string error;
    EXPECT_FALSE(os::RecordServiceProcess(kServiceName, getpid())) << "no folder before the install";
    ASSERT_TRUE(manager_->Install(config_, error)) << error;
    ASSERT_TRUE(os::RecordServiceProcess(kServiceName, getpid()));
    EXPECT_EQ(os::ReadWholeFile(ServiceFile(pidfile_)).value_or(""), PidfileFor(getpid()));
    EXPECT_EQ(manager_->QueryState(kServiceName), os::kServiceStateRunning);
    ASSERT_TRUE(os::RemoveFile(ServiceFile(pidfile_)));  // TearDown's Stop must not end this test
    EXPECT_FALSE(os::RecordServiceProcess("../evil", getpid()));
}

TEST_F(FileServiceTest, RefusesUnsafeDefinitions) {
    std::string error;
    EXPECT_FALSE(manager_->Install({"../evil", "x", {program_}}, error));
    EXPECT_FALSE(manager_->Install({"RavelService", "x", {"relative/prog"}}, error));
    EXPECT_FALSE(manager_->Install({"RavelService", "two\nlines", {program_}}, error));
    EXPECT_FALSE(manager_->Install({"RavelService", "x", {}}, error));
    EXPECT_EQ(manager_->QueryState("../evil"), os::kServiceStateNotInstalled);
}

TEST_F(FileServiceTest, ArgumentsWithQuotesAndSpacesSurviveTheRecord) {
    std::string error;
    const std::string out = root_ + "/args out";
    WriteExecutable(root_ + "/rvargs", "#!/bin/sh\nprintf '%s|' \"$@\" > \"$1\"\n");
    ASSERT_TRUE(
        manager_->Install({kServiceName, "x", {root_ + "/rvargs", out, "it's", "a \"b\" $c"}}, error));
    ASSERT_TRUE(manager_->Start(kServiceName, error)) << error;
    const std::string expected = out + "|it's|a \"b\" $c|";
    WaitUntil([&] { return os::ReadWholeFile(out).value_or("") == expected; });
    EXPECT_EQ(os::ReadWholeFile(out).value_or(""), expected);
}

TEST(ServiceRecord, RecordTextKeepsEveryWordAndRefusesDamage) {
    const os::ServiceConfig config{
        kServiceName, "Ravel's service", {"/opt/r dir/prog", "it's", "a \"b\" $c", ""}};
    const std::string text = ServiceRecordText(config);
    EXPECT_EQ(text,
              "[Service]\nDescription=Ravel's service\n"
              "ExecStart='/opt/r dir/prog' 'it'\\''s' 'a \"b\" $c' ''\n");
    EXPECT_EQ(ParseServiceRecord(text), config.command);
    const char* damaged[] = {
        "",
        "[Service]\nDescription=x\n",
        "[Other]\nExecStart=/bin/prog\n",
        "[Service]\nExecStart='/bin/prog\n",
        "[Service]\nExecStart=relative/prog\n",
        "[Service]\nExecStart=\n",
        "[Service]\nExecStart='/bin/prog' 'a\x01'\n",
    };
    for (const char* bad : damaged) {
        EXPECT_FALSE(ParseServiceRecord(bad).has_value()) << bad;
    }
}

TEST(ServiceRecord, PidfileHoldsIdAndIdentityInOneStrictLine) {
    const ServiceProcessRecord record{1234, {987654321, "/opt/r dir/RavelService"}};
    const std::string text = ServiceProcessText(record);
    EXPECT_EQ(text, "1234 987654321 /opt/r dir/RavelService\n");
    const auto back = ParseServiceProcess(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->pid, 1234);
    EXPECT_EQ(back->identity.startTime, 987654321u);
    EXPECT_EQ(back->identity.executable, "/opt/r dir/RavelService");
    EXPECT_EQ(ServiceProcessText({1234, {1, "relative"}}), "");
    EXPECT_EQ(ServiceProcessText({1234, {1, "/a\nb"}}), "");
    EXPECT_EQ(ServiceProcessText({0, {1, "/a"}}), "");
    const char* damaged[] = {
        "",
        "1234 5\n",                            // the old form, without the executable
        "1234 5 /bin/x",                       // no line end
        "1234 5 bin/x\n",                      // relative
        "0 5 /bin/x\n",                        // no process
        "-1 5 /bin/x\n",                       // signed
        "01234 5 /bin/x\n",                    // not the form written
        "1234  5 /bin/x\n",                    // two blanks
        "2147483648 5 /bin/x\n",               // beyond a pid
        "1234 99999999999999999999 /bin/x\n",  // beyond the start time's type
        "1234 5 /bin/x\n/bin/y\n",             // a second line
        "12a4 5 /bin/x\n",
    };
    for (const char* bad : damaged) {
        EXPECT_FALSE(ParseServiceProcess(bad).has_value()) << bad;
    }
}

TEST(ServiceRecord, TrustsOnlyFilesNobodyElseCouldHaveWritten) {
    const uid_t me = 1000;
    const struct {
        os::FileInfo info;
        bool folder;
        const char* reason;  // nullptr: trusted
    } cases[] = {
        {{false, true, false, 0, 0600}, false, nullptr},
        {{false, true, false, me, 0644}, false, nullptr},
        {{false, true, false, 4242, 0600}, false, "owned by uid 4242"},
        {{false, true, false, 0, 0660}, false, "writable by group or others (mode 0660)"},
        {{false, true, false, 0, 0602}, false, "writable by group or others (mode 0602)"},
        {{true, false, false, 0, 0700}, false, "not a regular file"},
        {{false, false, true, 0, 0777}, false, "not a regular file"},
        {{true, false, false, 0, 0700}, true, nullptr},
        {{true, false, false, me, 0755}, true, nullptr},
        {{true, false, false, 0, 02770}, true, "writable by group or others (mode 2770)"},
        {{true, false, false, 0, 01777}, true, "writable by group or others (mode 1777)"},
        {{true, false, false, 4242, 0700}, true, "owned by uid 4242"},
        {{false, true, false, 0, 0600}, true, "not a folder"},
    };
    for (const auto& c : cases) {
        const auto reason = UntrustedReason(c.info, me, c.folder);
        EXPECT_EQ(reason.value_or("trusted"), c.reason != nullptr ? c.reason : "trusted")
            << c.info.owner << " " << std::oct << c.info.mode;
    }
}

// Attacks on the back end's files by another user: a member of the state folder's group (the folder is
// group-writable, as installed) and a second uid. Needs root, to act as and give files to other users.
class FileServiceAttackTest : public FileServiceTest {
  protected:
    static constexpr uid_t kAttacker = 4242;
    static constexpr gid_t kGroup = 4243;

    void SetUp() override {
        FileServiceTest::SetUp();
        if (geteuid() != 0) {
            const char* ci = std::getenv("CI");
            if (ci != nullptr && std::string(ci) == "true") {
                FAIL() << "CI must run the attack tests as root";
            }
            GTEST_SKIP() << "the attacks need root (other users' files)";
        }
        // The state folder as installed: the group may write it. The attacker must reach it.
        chmod(std::filesystem::path(root_).parent_path().c_str(), 0711);
        chmod(root_.c_str(), 0711);
        ASSERT_EQ(chown(state_.c_str(), 0, kGroup), 0);
        ASSERT_EQ(chmod(state_.c_str(), 02770), 0);
        // The planted command: a program under a name of its own, which shows in the process list as
        // soon as a start returns (the start waits for the program to be executed).
        planted_ = CopyOfSleep(bin_, "rvplanted_by_member");
        attackRecord_ = "[Service]\nExecStart='" + planted_ + "' '60'\n";
    }

    // Runs a shell command as the attacker: uid 4242, member of the state folder's group only.
    void AsGroupMember(const std::string& command) {
        std::string out;
        ASSERT_EQ(test::RunCommand(
                      {"/usr/bin/setpriv", "--reuid=" + std::to_string(kAttacker),
                       "--regid=" + std::to_string(kGroup), "--clear-groups", "/bin/sh", "-c", command},
                      &out),
                  0)
            << command << ": " << out;
    }

    // Writes a file of the service folder as root, then gives it to owner (and group) with mode.
    static void Plant(const std::string& name, const std::string& text, uid_t owner, gid_t group,
                      mode_t mode) {
        ASSERT_TRUE(os::AtomicReplaceFile(ServiceFile(name), text, 0600));
        ASSERT_EQ(chown(ServiceFile(name).c_str(), owner, group), 0);
        ASSERT_EQ(chmod(ServiceFile(name).c_str(), mode), 0);
    }

    // Nothing may have run and the victim still runs.
    void ExpectNothingRunOrSignalled(Victim& victim, const std::string& what) {
        const int ran = CUtility::GetProcessidFromName("rvplanted_by_member");
        EXPECT_LE(ran, 0) << what << ": the planted command ran";
        if (ran > 0) {
            kill(ran, SIGKILL);
        }
        EXPECT_TRUE(victim.Alive()) << what << ": the victim was signalled";
    }

    // The lines of this process's log files in the state folder.
    std::string LogText() const {
        std::string text;
        for (const auto& entry : std::filesystem::directory_iterator(state_)) {
            if (entry.path().extension() == ".log") {
                text += os::ReadWholeFile(entry.path().string()).value_or("");
            }
        }
        return text;
    }

    void RunAttacks();

    std::string planted_;
    std::string attackRecord_;
};

void FileServiceAttackTest::RunAttacks() {
    Victim victim(CopyOfSleep(bin_, "rvvictim"));
    ASSERT_TRUE(victim.Alive());
    const std::string victimPidfile = PidfileFor(victim.Pid());
    const std::string folder = os::ServiceManagerFolder();
    std::string error;
    std::vector<std::string> refusals;  // each must be in the log
    auto expectRefused = [&](bool ok, const std::string& reason, const std::string& what) {
        EXPECT_FALSE(ok) << what;
        EXPECT_NE(error.find("refused "), std::string::npos) << what << ": " << error;
        EXPECT_NE(error.find(reason), std::string::npos) << what << ": " << error;
        refusals.push_back(error);
        error.clear();
    };

    // The texts the attacker writes: a record that runs their command, a pidfile that names the victim.
    const std::string plantRecord = "cat " + root_ + "/record.txt > ";
    const std::string plantPidfile = "cat " + root_ + "/pid.txt > ";
    std::ofstream(root_ + "/record.txt") << attackRecord_;
    std::ofstream(root_ + "/pid.txt") << victimPidfile;
    ASSERT_EQ(chmod((root_ + "/record.txt").c_str(), 0644), 0);
    ASSERT_EQ(chmod((root_ + "/pid.txt").c_str(), 0644), 0);

    // A group member makes the service folder before the first install and fills it.
    AsGroupMember("mkdir -m 700 " + folder + " && " + plantRecord + ServiceFile(record_) + " && " +
                  plantPidfile + ServiceFile(pidfile_) + " && chmod 600 " + folder + "/*");
    ASSERT_EQ(StatOf(folder).st_uid, kAttacker);
    expectRefused(manager_->Start(kServiceName, error), "owned by uid 4242", "start from a member's folder");
    expectRefused(manager_->Stop(kServiceName, error), "owned by uid 4242", "stop from a member's folder");
    expectRefused(manager_->Install(config_, error), "owned by uid 4242", "install into a member's folder");
    EXPECT_EQ(manager_->QueryState(kServiceName), -1);
    EXPECT_FALSE(os::RecordServiceProcess(kServiceName, getpid()));
    ExpectNothingRunOrSignalled(victim, "member's folder");
    std::filesystem::remove_all(folder);

    // ... or puts a symbolic link there, to a folder root owns that holds a record of the member's choice.
    const std::string decoy = test::MakeTempDir("decoy");
    ASSERT_EQ(chmod(decoy.c_str(), 0700), 0);
    ASSERT_TRUE(os::AtomicReplaceFile(decoy + "/" + record_, attackRecord_, 0600));
    AsGroupMember("ln -s " + decoy + " " + folder);
    expectRefused(manager_->Start(kServiceName, error), "a symbolic link", "start through a linked folder");
    ExpectNothingRunOrSignalled(victim, "linked folder");
    std::filesystem::remove(folder);

    // Files in the old places of the state folder are nobody's record.
    AsGroupMember(plantRecord + state_ + "/" + record_ + " && " + plantPidfile + state_ + "/" + pidfile_);
    EXPECT_FALSE(manager_->Start(kServiceName, error));
    EXPECT_EQ(error, "the service is not installed");
    EXPECT_TRUE(manager_->Stop(kServiceName, error)) << error;
    EXPECT_EQ(manager_->QueryState(kServiceName), os::kServiceStateNotInstalled);
    ExpectNothingRunOrSignalled(victim, "old places");

    // A record and a pidfile that the group may write, in a folder it may only read, rewritten by a member.
    ASSERT_TRUE(manager_->Install(config_, error)) << error;
    ASSERT_EQ(chown(folder.c_str(), 0, kGroup), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0750), 0);
    Plant(record_, "", 0, kGroup, 0660);
    Plant(pidfile_, "", 0, kGroup, 0660);
    AsGroupMember(plantRecord + ServiceFile(record_) + " && " + plantPidfile + ServiceFile(pidfile_));
    expectRefused(manager_->Start(kServiceName, error), "writable by group or others (mode 0660)",
                  "start from a group-writable record");
    ASSERT_TRUE(manager_->Install(config_, error)) << error;  // a sound record; the pidfile stays
    expectRefused(manager_->Start(kServiceName, error), "writable by group or others (mode 0660)",
                  "start beside a group-writable pidfile");
    expectRefused(manager_->Stop(kServiceName, error), "writable by group or others (mode 0660)",
                  "stop through a group-writable pidfile");
    expectRefused(manager_->Remove(kServiceName, error), "writable by group or others (mode 0660)",
                  "remove through a group-writable pidfile");
    EXPECT_EQ(manager_->QueryState(kServiceName), -1);
    ExpectNothingRunOrSignalled(victim, "group-writable files");

    // A record and a pidfile written by a second uid.
    ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
    Plant(record_, attackRecord_, kAttacker, kAttacker, 0600);
    ASSERT_TRUE(os::RemoveFile(ServiceFile(pidfile_)));
    expectRefused(manager_->Start(kServiceName, error), "owned by uid 4242",
                  "start from another uid's record");
    EXPECT_EQ(manager_->QueryState(kServiceName), -1);
    ASSERT_TRUE(manager_->Install(config_, error)) << error;
    Plant(pidfile_, victimPidfile, kAttacker, kAttacker, 0600);
    expectRefused(manager_->Stop(kServiceName, error), "owned by uid 4242",
                  "stop through another uid's pidfile");
    expectRefused(manager_->Start(kServiceName, error), "owned by uid 4242",
                  "start beside another uid's pidfile");
    EXPECT_EQ(manager_->QueryState(kServiceName), -1);
    ExpectNothingRunOrSignalled(victim, "another uid's files");

    const std::string log = LogText();
    EXPECT_FALSE(log.empty()) << "no log file in " << state_ << " (is the log library staged?)";
    for (const auto& refusal : refusals) {
        EXPECT_NE(log.find("ServiceManager\t" + refusal), std::string::npos) << "not logged: " << refusal;
    }
    victim.End();
}

// Ends the fresh process of a death test: whatever the attacks left running is stopped, each failure
// is written to standard error (where the death test shows it), and the exit code says whether any failed.
// It ends without the exit handlers: LeakSanitizer's check at exit crashes in this child (its thread walk
// reads a stale dynamic-TLS entry), and the child's memory is not what the test is about.
[[noreturn]] void ExitWithResult(os::ServiceManager& manager) {
    std::string ignored;
    manager.Stop(kServiceName, ignored);
    const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    for (int i = 0; i < result->total_part_count(); ++i) {
        const ::testing::TestPartResult& part = result->GetTestPartResult(i);
        if (part.failed()) {
            std::fprintf(stderr, "%s:%d: %s\n", part.file_name(), part.line_number(), part.message());
        }
    }
    std::fflush(nullptr);
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

TEST_F(FileServiceAttackTest, NothingAnotherUserWroteIsRunOrSignalled) {
    // The log library opens its file in the state folder at a process's first line; in a fresh process
    // that is this test's folder, where each refusal is then looked for.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            RunAttacks();
            ExitWithResult(*manager_);
        },
        ::testing::ExitedWithCode(0), "");
}

class SystemdServiceTest : public IsolatedTest {
  protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        const std::string bin = test::MakeTempDir("fakebin");
        unitDir_ = test::MakeTempDir("units");
        log_ = root_ + "/systemctl.log";
        state_ = root_ + "/systemctl.state";
        WriteExecutable(bin + "/systemctl",
                        "#!/bin/sh\n"
                        "echo \"$*\" >> \"" +
                            log_ +
                            "\"\n"
                            "if [ \"$1\" = show ]; then cat \"" +
                            state_ +
                            "\" 2>/dev/null || echo LoadState=not-found; fi\n"
                            "exit ${FAKE_SYSTEMCTL_RC:-0}\n");
        const char* path = std::getenv("PATH");
        oldPath_ = path != nullptr ? path : "";
        setenv("PATH", (bin + ":" + oldPath_).c_str(), 1);
        setenv("RAVEL_SYSTEMD_UNIT_DIR", unitDir_.c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", oldPath_.c_str(), 1);
        unsetenv("RAVEL_SYSTEMD_UNIT_DIR");
        unsetenv("FAKE_SYSTEMCTL_RC");
        IsolatedTest::TearDown();
    }
    std::string Calls() const { return os::ReadWholeFile(log_).value_or(""); }
    void SetState(const std::string& text) { std::ofstream(state_) << text; }

    std::unique_ptr<os::ServiceManager> manager_ = os::MakeSystemdServiceManager();
    std::string unitDir_;
    std::string log_;
    std::string state_;
    std::string oldPath_;
};

TEST_F(SystemdServiceTest, InstallWritesTheUnitAndEnablesIt) {
    std::string error;
    const os::ServiceConfig config{
        kServiceName, "Ravel service", {"/opt/ravel dir/RavelService", "50%", "$x"}};
    ASSERT_TRUE(manager_->Install(config, error)) << error;
    const auto unit = os::ReadWholeFile(unitDir_ + "/RavelService.service");
    ASSERT_TRUE(unit.has_value());
    // The shipped template with the command (quoted for systemd) and the state folder filled in.
    const auto unitTemplate =
        os::ReadWholeFile(std::string(RAVEL_TEST_SOURCE_DIR) + "/service/RavelService.service.in");
    ASSERT_TRUE(unitTemplate.has_value());
    EXPECT_EQ(*unit, os::SystemdUnitTextFrom(*unitTemplate, config));
    EXPECT_NE(unit->find("\nExecStart=\"/opt/ravel dir/RavelService\" \"50%%\" \"$$x\"\n"), std::string::npos)
        << *unit;
    EXPECT_NE(unit->find("\nDescription=Ravel service\n"), std::string::npos);
    EXPECT_NE(unit->find("\nReadWritePaths=" + os::StateDir() + "\n"), std::string::npos) << *unit;
    EXPECT_EQ(unit->find('@'), std::string::npos) << "every placeholder filled in";
    EXPECT_EQ(Calls(), "daemon-reload\nenable RavelService.service\n");
}

TEST_F(SystemdServiceTest, RemoveStopsDisablesAndDeletes) {
    std::string error;
    EXPECT_FALSE(manager_->Remove(kServiceName, error)) << "not installed";
    EXPECT_EQ(Calls(), "");
    ASSERT_TRUE(manager_->Install({kServiceName, "x", {"/opt/ravel/RavelService"}}, error));
    ASSERT_TRUE(manager_->Remove(kServiceName, error)) << error;
    EXPECT_FALSE(os::PathExists(unitDir_ + "/RavelService.service"));
    EXPECT_EQ(Calls(),
              "daemon-reload\nenable RavelService.service\n"
              "stop RavelService.service\ndisable RavelService.service\ndaemon-reload\n");
}

TEST_F(SystemdServiceTest, StartStopAndFailuresOfSystemctl) {
    std::string error;
    EXPECT_TRUE(manager_->Start(kServiceName, error));
    EXPECT_TRUE(manager_->Stop(kServiceName, error));
    EXPECT_EQ(Calls(), "start RavelService.service\nstop RavelService.service\n");
    setenv("FAKE_SYSTEMCTL_RC", "5", 1);
    EXPECT_FALSE(manager_->Start(kServiceName, error));
    EXPECT_NE(error.find("systemctl start RavelService.service failed (5)"), std::string::npos) << error;
}

TEST_F(SystemdServiceTest, QueryStateMapsSystemdStates) {
    EXPECT_EQ(manager_->QueryState(kServiceName), os::kServiceStateNotInstalled);
    SetState("LoadState=loaded\nActiveState=active\n");
    EXPECT_EQ(manager_->QueryState(kServiceName), os::kServiceStateRunning);
    SetState("ActiveState=failed\nLoadState=loaded\n");
    EXPECT_EQ(manager_->QueryState(kServiceName), os::kServiceStateStopped);
    EXPECT_NE(Calls().find("show --property=LoadState,ActiveState RavelService.service"), std::string::npos);
    SetState("garbage");
    EXPECT_EQ(manager_->QueryState(kServiceName), -1);
    SetState("StatusText=slot=0 user=alice pid=12\n");
    EXPECT_EQ(manager_->StatusText(kServiceName), "slot=0 user=alice pid=12");
    EXPECT_NE(Calls().find("show --property=StatusText RavelService.service"), std::string::npos);
}

TEST(MapSystemdState, Table) {
    const struct {
        const char* load;
        const char* active;
        int state;
    } cases[] = {
        {"not-found", "inactive", os::kServiceStateNotInstalled},
        {"loaded", "active", os::kServiceStateRunning},
        {"loaded", "reloading", os::kServiceStateRunning},
        {"loaded", "activating", os::kServiceStateStartPending},
        {"loaded", "deactivating", os::kServiceStateStopPending},
        {"loaded", "inactive", os::kServiceStateStopped},
        {"loaded", "failed", os::kServiceStateStopped},
        {"loaded", "", -1},
        {"", "", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(os::MapSystemdState(c.load, c.active), c.state) << c.load << " " << c.active;
    }
}

}  // namespace
}  // namespace ravel
