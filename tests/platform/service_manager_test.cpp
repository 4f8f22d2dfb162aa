// Tests of the service manager: the record-and-pidfile back end for real, the systemd back end through a
// fake systemctl that records what it is asked.
#include "platform/linux/service_manager.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "platform/linux/files.h"
#include "platform/linux/paths.h"
#include "platform/linux/process.h"
#include "platform/utility.h"
#include "tests/support/test_env.h"

namespace ravel {
namespace {

using test::IsolatedTest;

void WriteExecutable(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
    chmod(path.c_str(), 0755);
}

class FileServiceTest : public IsolatedTest {
  protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        std::random_device rd;
        program_ = test::MakeTempDir("svcbin") + "/rvservice" + std::to_string(rd() % 1000000) + "_daemon";
        std::filesystem::copy_file("/bin/sleep", program_);
        chmod(program_.c_str(), 0755);
        config_ = {kServiceName, "test service", {program_, "60"}};
    }
    void TearDown() override {
        std::string ignored;
        manager_->Stop(kServiceName, ignored);  // never leave the daemon behind
        IsolatedTest::TearDown();
    }

    std::unique_ptr<os::ServiceManager> manager_ = os::MakeFileServiceManager();
    std::string program_;
    os::ServiceConfig config_;
};

TEST_F(FileServiceTest, StatesFollowInstallStartStopRemove) {
    ASSERT_EQ(os::OpenServiceManager()->Kind(), std::string("file")) << "tests always use the file back end";
    EXPECT_EQ(CUtility::QueryServiceState(kServiceName), kServiceNotInstalled);

    std::string error;
    ASSERT_TRUE(manager_->Install(config_, error)) << error;
    EXPECT_EQ(CUtility::QueryServiceState(kServiceName), os::kServiceStateStopped);

    ASSERT_TRUE(manager_->Start(kServiceName, error)) << error;
    EXPECT_EQ(CUtility::QueryServiceState(kServiceName), os::kServiceStateRunning);
    const std::string name = program_.substr(program_.rfind('/') + 1);
    const int pid = CUtility::GetProcessidFromName(name);
    ASSERT_GT(pid, 0);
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
    for (int i = 0; i < 100 && CUtility::QueryServiceState(kServiceName) == os::kServiceStateRunning; ++i) {
        usleep(50 * 1000);
    }
    EXPECT_EQ(CUtility::QueryServiceState(kServiceName), os::kServiceStateStopped);
    // A pidfile whose id now names another process (here: this test) is not taken for the service.
    ASSERT_TRUE(os::AtomicReplaceFile(os::StateFile(std::string(kServiceName) + ".pid"),
                                      std::to_string(getpid()) + " 1\n"));
    EXPECT_EQ(CUtility::QueryServiceState(kServiceName), os::kServiceStateStopped);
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
    for (int i = 0; i < 100 && !os::PathExists(out); ++i) {
        usleep(20 * 1000);
    }
    usleep(50 * 1000);
    EXPECT_EQ(os::ReadWholeFile(out).value_or(""), out + "|it's|a \"b\" $c|");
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
    EXPECT_EQ(*unit,
              "[Unit]\n"
              "Description=Ravel service\n"
              "Wants=network-online.target nss-lookup.target\n"
              "After=network-online.target nss-lookup.target\n"
              "\n"
              "[Service]\n"
              "Type=notify\n"
              "ExecStart=\"/opt/ravel dir/RavelService\" \"50%%\" \"$$x\"\n"
              "\n"
              "[Install]\n"
              "WantedBy=multi-user.target\n");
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
