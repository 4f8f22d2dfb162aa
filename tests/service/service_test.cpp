// RavelService as a program, with a stand-in client staged as pelorinDDNS in a private program folder:
// its command line, the file back end's states, the slots, restarts, the stop and the sweeps; and the
// restart schedule on a manual clock.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "ipc/user_segments.h"
#include "platform/linux/files.h"
#include "platform/linux/paths.h"
#include "platform/linux/process.h"
#include "platform/linux/service_manager.h"
#include "platform/linux/shared_memory.h"
#include "platform/utility.h"
#include "service/supervisor.h"
#include "service/supervisor_timing.h"
#include "tests/support/test_env.h"

namespace ravel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fast settings for every fixture test, as the supervisor reads them from RAVEL_SERVICE_TIMINGS.
// The KilledClient test expects restart delays to double from first=200 and stop at max=800: 200,
// 400, 800, 800. ParseSupervisorTimings reads check and grace as milliseconds, so grace=500 is a
// half-second stop grace.
constexpr const char* kFastTimings = "check=50,first=200,max=800,quick=60000,grace=500";

// Polls the predicate every 20 ms until the limit passes. Callers may pass predicates with side
// effects, such as draining a socket or running ravelctl, and these run on every poll.
bool WaitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready()) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    // One last check after the deadline, so a condition that became true during the final sleep
    // still counts as met.
    return ready();
}

class ServiceTest : public test::IsolatedTest {
  protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        prog_ = root_ + "/prog";
        test::CopyStage(prog_, {"pelorinDDNS"});
        fs::copy_file(RAVEL_TEST_STANDIN, prog_ + "/pelorinDDNS", fs::copy_options::overwrite_existing);
        // rwx for the owner, read and traverse for group and others, on both the program folder
        // and the root above it.
        chmod(prog_.c_str(), 0755);
        chmod(root_.c_str(), 0755);
        os::SetProgramDirOverride(prog_);
        // The last argument 1 replaces any value already set. TearDown unsets it, so no later test
        // inherits these timings.
        setenv("RAVEL_SERVICE_TIMINGS", kFastTimings, 1);
        // An empty EnableravelDebug file. The WithoutTheDebugFlag test removes it and expects no
        // RavelService.log, so the other tests need it to read the service's log.
        std::ofstream(state_ + "/EnableravelDebug") << "";
    }
    void TearDown() override {
        // The console supervisor is ended first, with a 10 s limit. Then the installed service is
        // stopped through the manager, and its error is ignored when nothing was installed.
        if (debug_) {
            debug_->Terminate(10000);
        }
        std::string error;
        os::OpenServiceManager()->Stop(kServiceName, error);
        // Ends anything still running from under root_, such as leftover clients, orphans and
        // pptpctrl copies, so none outlives the test.
        for (const auto& p : os::ListProcesses()) {
            if (p.path.starts_with(root_ + "/")) {
                os::TerminateProcess(p.pid, p.name, 100);
            }
        }
        unsetenv("RAVEL_SERVICE_TIMINGS");
        IsolatedTest::TearDown();
    }

    // Runs RavelService from the program folder with the given arguments and returns its exit
    // code. Its output goes to out when a pointer is given.
    int Run(const std::vector<std::string>& args, std::string* out = nullptr,
            const std::vector<std::string>& env = {}) {
        std::vector<std::string> argv{prog_ + "/RavelService"};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::RunCommand(argv, out, env);
    }
    void StartDebug() {
        // Spawned without waiting. The handle stays in debug_, so TearDown can end the supervisor
        // even when an assertion returns early.
        debug_ = os::SpawnProcess({prog_ + "/RavelService", "-debug"}, false);
        ASSERT_TRUE(debug_.has_value());
    }
    // Writes the comma-separated account list under the registry root key "".
    void SetList(const std::string& list) { CUtility::SetRegistryValue("", reg::kServiceUserList, list); }
    // The stand-in's lines: one per start.
    std::vector<std::string> Starts(const std::string& name = {}) const {
        std::vector<std::string> lines;
        // A missing log reads as empty, so no starts. With a name, only lines starting with the
        // name plus a space are kept, so "alice" does not match "alicex".
        std::istringstream in(os::ReadWholeFile(state_ + "/standin.log").value_or(""));
        for (std::string line; std::getline(in, line);) {
            if (name.empty() || line.starts_with(name + " ")) {
                lines.push_back(line);
            }
        }
        return lines;
    }
    // Empty when the service wrote no log, for example without the debug flag file.
    std::string ServiceLogText() const {
        return os::ReadWholeFile(state_ + "/RavelService.log").value_or("");
    }
    int ClientsRunning() const {
        int n = 0;
        for (const auto& p : os::ListProcesses()) {
            n += p.path == prog_ + "/pelorinDDNS" ? 1 : 0;
        }
        return n;
    }

    std::string prog_;
    // Reset after each Terminate, so TearDown does not end the same process twice.
    std::optional<os::ProcessHandle> debug_;
};

// One run through the command line, then the file back end: remove before install fails, install,
// start with three listed accounts but two slots, stop through ravelctl, then remove.
TEST_F(ServiceTest, CommandLineAndFileBackEndStates) {
    std::string out;
    EXPECT_EQ(Run({"-help"}, &out), 0);
    EXPECT_NE(out.find("-install          to install the service\n-remove           to remove the service\n"
                       "-debug\t\t\t  to run as a console app for debugging\n"),
              std::string::npos)
        << out;
    // Without -debug and with no manager having started it, the program fails with exit code 1.
    EXPECT_EQ(Run({}, &out), 1) << "no manager started it";
    EXPECT_NE(out.find("StartServiceCtrlDispatcher failed!"), std::string::npos) << out;

    auto manager = os::OpenServiceManager();
    auto messages = OpenServiceMessageEvent();  // held here, so its content outlives the program's close
    EXPECT_EQ(Run({"-remove"}, &out), 1);
    EXPECT_NE(out.find("OpenService failed - "), std::string::npos) << out;
    // ReadInt returns the last code the program posted in the message event.
    EXPECT_EQ(messages->ReadInt(), kServiceRemoveFailed);

    // "/INSTALL" is accepted as well as "-install".
    EXPECT_EQ(Run({"/INSTALL"}, &out), 0) << out;
    EXPECT_NE(out.find("RavelService installed."), std::string::npos);
    EXPECT_EQ(manager->QueryState(kServiceName), os::kServiceStateStopped) << "installed, not started";

    // Three names, each followed by a comma. Only the first two get one of the two slots.
    SetList("alice,bob,carol,");
    std::ofstream(state_ + "/standin.alice") << "ignore-term";  // the stop takes the grace: 3 can be seen
    std::string error;
    ASSERT_TRUE(manager->Start(kServiceName, error)) << error;
    // Running ("no report yet" counts as running too), then the report naming the slots.
    ASSERT_TRUE(WaitFor([&] {
        // Both conditions are needed, because running is reported before the status text names
        // slot 1.
        return manager->QueryState(kServiceName) == os::kServiceStateRunning &&
               manager->StatusText(kServiceName).find("slot=1") != std::string::npos;
    }));
    const std::string status = manager->StatusText(kServiceName);
    EXPECT_NE(status.find("slot=0 user=alice pid="), std::string::npos) << status;
    EXPECT_NE(status.find("slot=1 user=bob pid="), std::string::npos) << status;
    ASSERT_TRUE(WaitFor([&] { return Starts().size() == 2; }));
    for (const auto& line : Starts()) {
        // No inherited descriptor beyond 0-2, no NOTIFY_SOCKET, a session of its own.
        EXPECT_NE(line.find(" fds=3 notify=0 session=1"), std::string::npos) << line;
    }
    EXPECT_TRUE(Starts("carol").empty()) << "two slots";
    // kExistingOnly opens the sections the service made and does not create them. Slot 0 must hold
    // alice and a real pid.
    ServiceSlotSections slot0(0, SectionOpen::kExistingOnly);
    EXPECT_EQ(slot0.username.ReadText(), "alice");
    EXPECT_GT(slot0.processID.ReadInt(), 0);

    // Spawned without waiting, so the test can see StopPending. Alice ignores SIGTERM, so the stop
    // has to sit out the grace.
    auto stopper = os::SpawnProcess({prog_ + "/ravelctl", "service", "stop"}, false);
    ASSERT_TRUE(stopper.has_value());
    EXPECT_TRUE(WaitFor([&] { return manager->QueryState(kServiceName) == os::kServiceStateStopPending; }));
    // ravelctl returns only when the stop is done. By then the state is Stopped and no client
    // remains.
    EXPECT_EQ(stopper->Wait(), 0);
    EXPECT_EQ(manager->QueryState(kServiceName), os::kServiceStateStopped);
    EXPECT_EQ(ClientsRunning(), 0);

    // After install and stop, remove succeeds and posts kServiceRemoved where the first remove
    // posted kServiceRemoveFailed.
    EXPECT_EQ(Run({"-remove"}, &out), 0) << out;
    EXPECT_EQ(messages->ReadInt(), kServiceRemoved);
    EXPECT_EQ(manager->QueryState(kServiceName), os::kServiceStateNotInstalled);
}

TEST_F(ServiceTest, ServiceUserListTable) {
    // Each case gives a list, the accounts that must start (sorted) and a line the log must hold.
    // "a b" is skipped and logged. "-x" and "x-silent" fail IsAcceptableClientName. Empty entries
    // are passed over, leaving bob and carol in the two slots.
    const struct {
        const char* list;
        std::vector<std::string> started;
        const char* logged;
    } cases[] = {
        {"alice,", {"alice"}, "UserName:alice 0"},
        {"", {}, "No User Set As Server"},
        {"a", {}, "No User Set As Server"},
        {",a b,-x,x-silent,bob,,carol,", {"bob", "carol"}, "UserName:a b skipped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        // Both logs are cleared, so each case reads only its own starts and log lines.
        fs::remove(state_ + "/standin.log");
        fs::remove(state_ + "/RavelService.log");
        SetList(c.list);
        StartDebug();
        // The run state comes first. Without it, a case that expects zero starts would pass before
        // the service had even read its list.
        ASSERT_TRUE(WaitFor([&] { return ServiceLogText().find("SetStatus state 4") != std::string::npos; }));
        ASSERT_TRUE(WaitFor([&] { return Starts().size() == c.started.size(); }));
        // Zero means the console supervisor ended cleanly when terminated.
        EXPECT_EQ(debug_->Terminate(10000), 0);
        debug_.reset();
        std::vector<std::string> names;
        for (const auto& line : Starts()) {
            // The account name is the text before " pid=".
            names.push_back(line.substr(0, line.find(" pid=")));
        }
        std::sort(names.begin(), names.end());  // the clients start at the same time
        EXPECT_EQ(names, c.started);
        EXPECT_NE(ServiceLogText().find(c.logged), std::string::npos) << ServiceLogText();
        EXPECT_EQ(ClientsRunning(), 0);
    }
}

TEST_F(ServiceTest, KilledClientComesBackAndQuickEndsBackOff) {
    SetList("alice,bob,");
    std::ofstream(state_ + "/standin.bob") << "exit-now";
    StartDebug();
    ServiceSlotSections slot0(0, SectionOpen::kExistingOnly);
    ASSERT_TRUE(WaitFor([&] { return Starts("alice").size() == 1; }));
    // Opened after alice's first start, so the slot's sections already exist for kExistingOnly.
    ServiceSlotSections slot(0, SectionOpen::kExistingOnly);
    int first = 0;
    // The assignment inside the predicate keeps the pid last read, so the kill targets the pid
    // seen in the slot.
    ASSERT_TRUE(WaitFor([&] { return (first = slot.processID.ReadInt()) > 0; }));
    // SIGKILL cannot be caught. The wait below needs a new, different pid in the same slot.
    kill(first, SIGKILL);
    ASSERT_TRUE(WaitFor([&] {
        const int now = slot.processID.ReadInt();
        return now > 0 && now != first;
    }));
    EXPECT_TRUE(WaitFor([&] { return Starts("alice").size() == 2; }));
    // bob ends at once each time: 200, 400, 800, 800 ms after each start.
    ASSERT_TRUE(WaitFor([&] { return Starts("bob").size() >= 5; }));
    const std::string log = ServiceLogText();
    // Collects the number after each restart marker, up to the next space, in log order.
    size_t at = 0;
    std::vector<std::string> delays;
    const std::string marker = "(bob) ended with code 0; restart ";
    while ((at = log.find(marker, at)) != std::string::npos) {
        at += marker.size();
        delays.push_back(log.substr(at, log.find(' ', at) - at));
    }
    // Five starts mean four restarts, so four delays have been logged by now.
    ASSERT_GE(delays.size(), 4u) << log;
    EXPECT_EQ(std::vector<std::string>(delays.begin(), delays.begin() + 4),
              (std::vector<std::string>{"200", "400", "800", "800"}));
    EXPECT_EQ(debug_->Terminate(10000), 0);
    debug_.reset();
    EXPECT_EQ(ClientsRunning(), 0);
}

// A leftover client is ended when the supervisor starts. A second supervisor and -help sweep
// nothing. The stop kills a client that ignores SIGTERM and sweeps pptpctrl only from the program
// folder.
TEST_F(ServiceTest, StopKillsAClientIgnoringSigtermAndOnlyOurSweptPrograms) {
    SetList("alice,");
    std::ofstream(state_ + "/standin.alice") << "ignore-term";
    // A leftover silent client of a listed account, from an earlier run: ended at the start.
    const pid_t leftover = os::SpawnOrphan({prog_ + "/pelorinDDNS", "alice", "-silent"});
    ASSERT_GT(leftover, 0);
    // The orphan logs its own start line, so alice's first line is the leftover's.
    ASSERT_TRUE(WaitFor([&] { return Starts("alice").size() == 1; }));
    // pptpctrl in the program folder is ours; elsewhere it is someone else's.
    const std::string other = test::MakeTempDir("other");
    // Two copies of sleep, both named pptpctrl. Only the folder they live in tells them apart.
    fs::copy_file("/bin/sleep", prog_ + "/pptpctrl");
    fs::copy_file("/bin/sleep", other + "/pptpctrl");
    auto ours = os::SpawnProcess({prog_ + "/pptpctrl", "60"}, false);
    auto theirs = os::SpawnProcess({other + "/pptpctrl", "60"}, false);
    ASSERT_TRUE(ours && theirs);

    StartDebug();
    // The second line is the supervisor's own client. The leftover must be gone after it.
    ASSERT_TRUE(WaitFor([&] { return Starts("alice").size() == 2; }));
    EXPECT_TRUE(WaitFor([&] { return !os::ProcessStartTime(leftover).has_value(); })) << "leftover ended";
    std::string out;
    // The running supervisor makes a second one exit with 1 and this message.
    EXPECT_EQ(Run({"-debug"}, &out), 1) << "a second supervisor is refused";
    EXPECT_NE(out.find("another RavelService runs"), std::string::npos) << out;
    // Ours still running shows the refused supervisor swept nothing.
    EXPECT_EQ(ours->ExitCodeNow(), os::kStillActive) << "the refused supervisor swept the running one's";
    EXPECT_EQ(Run({"-help"}, &out), 0);
    EXPECT_EQ(ours->ExitCodeNow(), os::kStillActive) << "-help swept";
    EXPECT_EQ(Starts("alice").size(), 2u) << "the client was not restarted, so it was not ended";

    // Alice ignores SIGTERM. An end well under 8 s shows the supervisor killed her after the grace
    // and did not hang.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(debug_->Terminate(10000), 0);
    debug_.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    EXPECT_EQ(ClientsRunning(), 0);
    // The stop swept the program folder's pptpctrl and left the copy outside it running.
    EXPECT_NE(ours->ExitCodeNow(), os::kStillActive) << "ours was swept";
    EXPECT_EQ(theirs->ExitCodeNow(), os::kStillActive) << "theirs survives";
    theirs->Terminate(100);
}

TEST_F(ServiceTest, SuiteVendorRunsOnlyTheSuiteAccountWithItsPassword) {
    // The fake suite module returns the account "suiteuser" with the password "suitepass".
    fs::copy_file(RAVEL_TEST_FAKE_SUITE, prog_ + "/Z1URIZOdev.so");
    CUtility::SetRegistryValue("", reg::kVendor, service::kSuiteVendor);
    SetList("alice,bob,");
    StartDebug();
    // With the suite vendor set, the listed alice and bob are ignored and only the suite's account
    // starts.
    ASSERT_TRUE(WaitFor([&] { return Starts().size() == 1; }));
    EXPECT_TRUE(Starts()[0].starts_with("suiteuser ")) << Starts()[0];
    EXPECT_NE(Starts()[0].find("ddns=1"), std::string::npos) << "the password reached the client";
    EXPECT_EQ(debug_->Terminate(10000), 0);
    debug_.reset();
    // The password must not appear in the log.
    EXPECT_EQ(ServiceLogText().find("suitepass"), std::string::npos) << "no password in the log";
}

TEST_F(ServiceTest, PasswordSectionsAreTheServicesOwnAndAPlantedOneGetsNoPassword) {
    // Reading a section as uid 65534 needs setpriv and root.
    if (geteuid() != 0 || !os::PathExists("/usr/bin/setpriv")) {
        GTEST_SKIP() << "needs root and setpriv";
    }
    fs::copy_file(RAVEL_TEST_FAKE_SUITE, prog_ + "/Z1URIZOdev.so");
    CUtility::SetRegistryValue("", reg::kVendor, service::kSuiteVendor);
    StartDebug();
    ASSERT_TRUE(WaitFor([&] { return Starts("suiteuser").size() == 1; }));
    EXPECT_NE(Starts()[0].find("ddns=1"), std::string::npos);
    for (const char* base :
         {"ravelservicesharedmemorypassword_0", "ravelservicesharedmemoryddnspassword_suiteuser"}) {
        // Each section's file under /dev/shm must be mode 0600 and owned by root, and cat as uid
        // 65534 must fail on it.
        const std::string file = "/dev/shm" + os::ShmSectionName(true, base);
        struct stat st {};
        ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
        EXPECT_EQ(st.st_uid, 0u) << file;
        EXPECT_NE(test::RunCommand({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                    "/bin/cat", file}),
                  0)
            << "another user reads " << file;
    }
    EXPECT_EQ(debug_->Terminate(10000), 0);
    debug_.reset();

    // Another user made the account's DDNSPassword section first: it gets no password, the client runs.
    fs::remove(state_ + "/standin.log");
    // Plants the section file and its lock file (named "lock." plus the name without its first
    // character) ahead of the service. Both hold 64 zero bytes and are owned by uid 65534.
    const std::string name = os::ShmSectionName(true, "ravelservicesharedmemoryddnspassword_suiteuser");
    for (const std::string& file : {"/dev/shm" + name, "/dev/shm/lock." + name.substr(1)}) {
        std::ofstream(file) << std::string(64, '\0');
        ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    }
    StartDebug();
    ASSERT_TRUE(WaitFor([&] { return Starts("suiteuser").size() == 1; }));
    // The client still starts but reports ddns=0: no password.
    EXPECT_NE(Starts()[0].find("ddns=0"), std::string::npos) << Starts()[0];
    EXPECT_TRUE(WaitFor([&] {
        return ServiceLogText().find("DDNSPassword section of suiteuser refused") != std::string::npos;
    })) << ServiceLogText();
    // value_or("x") makes a missing file fail too. The bytes must be unchanged.
    EXPECT_EQ(os::ReadWholeFile("/dev/shm" + name).value_or("x"), std::string(64, '\0')) << "nothing written";
    EXPECT_EQ(debug_->Terminate(10000), 0);
    debug_.reset();
    // These files are outside root_, so the test removes them itself.
    fs::remove("/dev/shm" + name);
    fs::remove("/dev/shm/lock." + name.substr(1));
}

// Runs the supervisor under setpriv with the unit's capability bounding set, no inheritable
// capabilities and no-new-privs. Alice must still start.
TEST_F(ServiceTest, RunsWithTheUnitsBoundingSetAndNoNewPrivileges) {
    if (geteuid() != 0 || !os::PathExists("/usr/bin/setpriv")) {
        GTEST_SKIP() << "needs root and setpriv";
    }
    // The capabilities the shipped unit leaves, as setpriv wants them ("+net_admin,+net_raw,...").
    const std::string unit = os::ReadWholeFile(prog_ + "/RavelService.service.in").value_or("");
    const size_t at = unit.find("\nCapabilityBoundingSet=");
    ASSERT_NE(at, std::string::npos);
    // 23 is the length of "\nCapabilityBoundingSet=". The value runs to the next newline.
    std::istringstream caps(unit.substr(at + 23, unit.find('\n', at + 1) - at - 23));
    std::string bounding = "-all";
    for (std::string cap; caps >> cap;) {
        CUtility::ToLowerInPlace(cap);
        // For example, "CAP_NET_ADMIN CAP_NET_RAW" becomes "-all,+net_admin,+net_raw".
        bounding += ",+" + cap.substr(4);  // without "cap_"
    }
    // The hive as a desktop user leaves it: theirs, group ravel's, nobody else's.
    SetList("alice,");
    const std::string hive = state_ + "/registry.ini";
    ASSERT_EQ(chown(hive.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(hive.c_str(), 0660), 0);
    debug_ = os::SpawnProcess({"/usr/bin/setpriv", "--no-new-privs", "--bounding-set=" + bounding,
                               "--inh-caps=-all", prog_ + "/RavelService", "-debug"},
                              false);
    ASSERT_TRUE(debug_.has_value());
    ASSERT_TRUE(WaitFor([&] { return Starts("alice").size() == 1; })) << bounding << "\n" << ServiceLogText();
    EXPECT_EQ(debug_->Terminate(10000), 0);
    debug_.reset();
    EXPECT_EQ(ClientsRunning(), 0);
}

TEST_F(ServiceTest, NotifySocketGetsStatusReadyAndStopping) {
    const std::string path = root_ + "/notify.sock";
    // A datagram socket bound at the path plays the manager's notify socket. The service starts
    // without -debug, with NOTIFY_SOCKET in its environment.
    const int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // snprintf cuts the path to fit sun_path and always ends it with a null.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    SetList("alice,");
    auto service = os::SpawnProcess({prog_ + "/RavelService"}, false, nullptr, {"NOTIFY_SOCKET=" + path});
    ASSERT_TRUE(service.has_value());
    std::string all;
    // Each poll takes at most one datagram without blocking and appends it with a "|" separator.
    // The whole history stays in all for the order checks.
    auto receive = [&](const std::string& want) {
        return WaitFor([&] {
            char buf[1024];
            const ssize_t n = recv(sock, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                all += std::string(buf, static_cast<size_t>(n)) + "|";
            }
            return all.find(want) != std::string::npos;
        });
    };
    EXPECT_TRUE(receive("STATUS=starting")) << all;
    EXPECT_TRUE(receive("READY=1")) << all;
    // A missing STATUS line gives npos, the largest position, so this check fails then as well.
    EXPECT_LT(all.find("STATUS=slot=0 user=alice pid="), all.find("READY=1")) << all;
    // READY=1 came after the client was started (its pid in STATUS= above); it reports its start itself.
    ASSERT_TRUE(WaitFor([&] { return Starts("alice").size() == 1; }));
    EXPECT_NE(Starts("alice")[0].find("notify=0"), std::string::npos) << "NOTIFY_SOCKET not handed down";
    EXPECT_EQ(service->Terminate(10000), 0);
    // STOPPING=1 was sent before the process exited and waits in the socket's queue.
    EXPECT_TRUE(receive("STOPPING=1")) << all;
    close(sock);
}

TEST_F(ServiceTest, RavelctlServiceCommands) {
    const std::string ravelctl = prog_ + "/ravelctl";
    std::string out;
    // An unknown service subcommand exits 2.
    EXPECT_EQ(test::RunCommand({ravelctl, "service", "bogus"}, &out), 2) << out;
    EXPECT_EQ(test::RunCommand({ravelctl, "service", "install"}, &out), 0) << out;
    EXPECT_NE(out.find("RavelService installed."), std::string::npos) << out;
    SetList("alice,");
    EXPECT_EQ(test::RunCommand({ravelctl, "service", "start"}, &out), 0) << out;
    // Status must show both the slot line and the manager's status text before the state line is
    // checked.
    ASSERT_TRUE(WaitFor([&] {
        test::RunCommand({ravelctl, "service", "status"}, &out);
        return out.find("slot=0 user=alice pid=") != std::string::npos &&
               out.find("status=slot=0 user=alice pid=") != std::string::npos;
    })) << out;
    EXPECT_NE(out.find("manager=file\nstate=4 running\n"), std::string::npos) << out;
    EXPECT_EQ(test::RunCommand({ravelctl, "service", "stop"}, &out), 0) << out;
    EXPECT_EQ(ClientsRunning(), 0);
    EXPECT_EQ(test::RunCommand({ravelctl, "service", "status"}, &out), 0);
    EXPECT_NE(out.find("state=1 stopped\n"), std::string::npos) << out;
    EXPECT_EQ(test::RunCommand({ravelctl, "service", "remove"}, &out), 0) << out;
    // A second remove fails with 1.
    EXPECT_EQ(test::RunCommand({ravelctl, "service", "remove"}, &out), 1) << out;
}

TEST_F(ServiceTest, ShippedUnitPassesSystemdAnalyzeVerify) {
    if (!os::PathExists("/usr/bin/systemd-analyze")) {
        GTEST_SKIP() << "systemd-analyze is not installed";
    }
    const auto unitTemplate = os::ReadWholeFile(prog_ + "/RavelService.service.in");
    ASSERT_TRUE(unitTemplate.has_value());
    const std::string dir = test::MakeTempDir("unit");
    // The template is filled with the service name, display name and command line, and written at
    // mode 0644.
    const std::string unit =
        os::SystemdUnitTextFrom(*unitTemplate, {kServiceName, "RavelService", {prog_ + "/RavelService"}});
    ASSERT_TRUE(os::AtomicReplaceFile(dir + "/RavelService.service", unit, 0644));
    std::string out;
    // It warns (exit code 0) about settings it ignores: no output at all is the pass.
    EXPECT_EQ(test::RunCommand({"/usr/bin/systemd-analyze", "verify", dir + "/RavelService.service"}, &out),
              0)
        << out;
    EXPECT_EQ(out, "");
    for (const char* line :
         {"Type=notify\n", "KillMode=mixed\n", "Restart=on-failure\n", "NoNewPrivileges=yes\n",
          "ProtectSystem=strict\n", "ProtectHome=yes\n", "PrivateTmp=yes\n"}) {
        EXPECT_NE(unit.find(line), std::string::npos) << line;
    }
}

TEST_F(ServiceTest, UpdateRunsOnceAfterTheFirstHourAndAgainOnlyAfterTheBaseRenews) {
    // The same steps run with and without AutoUpdate.so. UpdateRuns counts a run even when the
    // module is missing, and the log tells the two cases apart.
    for (const bool withModule : {true, false}) {
        SCOPED_TRACE(withModule ? "with the update module" : "without it");
        if (!withModule) {
            fs::remove(prog_ + "/AutoUpdate.so");
        }
        fs::remove(state_ + "/RavelService.log");
        ManualClock clock;
        service::CServiceSupervisor supervisor(clock, {});
        const std::string root = CUtility::GetRegistryRoot();
        const struct {
            std::chrono::seconds advance;
            int runs;
        } steps[] = {{0s, 0}, {3600s, 0}, {1s, 1}, {3600s, 1}, {70000s, 1}, {12000s, 1}, {3601s, 2}};
        for (const auto& step : steps) {
            clock.Advance(step.advance);
            supervisor.RunUpdateSchedule(root);
            EXPECT_EQ(supervisor.UpdateRuns(), step.runs) << step.advance.count();
        }
        // An empty registry root runs nothing and leaves the count at 2.
        supervisor.RunUpdateSchedule("");
        EXPECT_EQ(supervisor.UpdateRuns(), 2) << "no root path: nothing";
        const std::string log = ServiceLogText();
        EXPECT_NE(log.find(withModule ? "DoAutoUpdate returned" : "update module is missing or not genuine"),
                  std::string::npos)
            << log;
    }
}

TEST_F(ServiceTest, LinesOfLoadedModulesGoToAFileOfTheirOwn) {
    // The update runs a second after the start; the update module writes through the log library.
    setenv("RAVEL_SERVICE_TIMINGS", "check=50,update=100,updateafter=1", 1);
    SetList("alice,");
    StartDebug();
    ASSERT_TRUE(WaitFor([&] { return ServiceLogText().find("DoAutoUpdate returned") != std::string::npos; }));
    EXPECT_EQ(debug_->Terminate(10000), 0);
    debug_.reset();
    const std::string modules = os::ReadWholeFile(state_ + "/RavelService-modules.log").value_or("");
    EXPECT_NE(modules.find("AutoUpdate"), std::string::npos) << modules;
    // The module's lines go only to RavelService-modules.log.
    EXPECT_EQ(ServiceLogText().find("AutoUpdate DoAutoUpdate"), std::string::npos)
        << "not in the service's log";
}

TEST_F(ServiceTest, WithoutTheDebugFlagTheServiceWritesNoLogFile) {
    // Without the flag file, no log file may appear, even though the client starts.
    fs::remove(state_ + "/EnableravelDebug");
    fs::remove(state_ + "/RavelService.log");
    SetList("alice,");
    StartDebug();
    ASSERT_TRUE(WaitFor([&] { return Starts("alice").size() == 1; }));
    EXPECT_EQ(debug_->Terminate(10000), 0);
    debug_.reset();
    EXPECT_FALSE(fs::exists(state_ + "/RavelService.log"));
    EXPECT_EQ(ClientsRunning(), 0);
}

// With default timings, a client that ends within a second gets its next start 5 s after its last
// start, 4 s from now. Each quick end then doubles the delay up to 300 s. A 61 s run restarts at
// once, and a later failed start begins again at 5 s.
TEST(RestartSchedule, QuickEndsDoubleUpToTheLimitAndALongRunStartsOver) {
    service::SupervisorTimings t;
    ManualClock clock;
    service::RestartSchedule s(t);
    s.Started(clock.Now());
    clock.Advance(1s);
    EXPECT_EQ(s.Ended(clock.Now()) - clock.Now(), 4s) << "5 s after its last start";
    const std::chrono::seconds expected[] = {10s, 20s, 40s, 80s, 160s, 300s, 300s};
    for (const auto d : expected) {
        s.Started(clock.Now());
        EXPECT_EQ(s.Ended(clock.Now()) - clock.Now(), d);
    }
    s.Started(clock.Now());
    clock.Advance(61s);
    EXPECT_EQ(s.Ended(clock.Now()), clock.Now()) << "ran a minute: at once";
    s.Started(clock.Now());
    EXPECT_EQ(s.StartFailed(clock.Now()) - clock.Now(), 5s) << "the delay started over";
}

TEST(ServiceTimings, ParsedOrRefused) {
    // check and grace are read as milliseconds and renew as seconds.
    const auto t = service::ParseSupervisorTimings("check=100,grace=20,renew=5");
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->check, 100ms);
    EXPECT_EQ(t->stopGrace, 20ms);
    EXPECT_EQ(t->updateRenew, 5s);
    for (const char* bad :
         {"check", "check=", "check=0", "check=-1", "x=1", "check=1x", "check=12345678901"}) {
        EXPECT_FALSE(service::ParseSupervisorTimings(bad).has_value()) << bad;
    }
}

TEST(ClientNames, OnlyNamesThatCannotAddArguments) {
    // Non-ASCII names are accepted.
    for (const char* good : {"alice", "Bob.1", "用户"}) {
        EXPECT_TRUE(service::IsAcceptableClientName(good)) << good;
    }
    const std::string tooLong(128, 'a');
    for (const std::string& bad :
         {std::string(), std::string("-x"), std::string("a b"), std::string("a/b"), std::string("a\tb"),
          std::string("x-silent"), std::string("a-tdpro"), std::string("a-CrashReport"), tooLong}) {
        EXPECT_FALSE(service::IsAcceptableClientName(bad)) << bad;
    }
    // 127 one-byte characters pass where 128 fail, so names stop at 127 bytes.
    EXPECT_TRUE(service::IsAcceptableClientName(std::string(127, 'a')));
}

}  // namespace
}  // namespace ravel
