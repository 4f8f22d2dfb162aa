// What the tests of the client program on a private desktop share: Xvfb, a session bus, the fake tray host
// and the program itself with the desktop's environment, its output and log for failure messages; all of
// it stopped in TearDown (after a failed assertion too). Skips without Xvfb. A test target that includes
// this defines RAVEL_TEST_FAKE_TRAY_HOST.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/desktop_session.h"
#include "tests/support/refsvc_process.h"
#include "tests/support/test_env.h"

namespace ravel::test {

class DesktopProgramTest : public IsolatedTest {
  protected:
    // The X server and the bus. A test's own SetUp calls it first and returns when it skipped or failed.
    void SetUp() override {
        IsolatedTest::SetUp();
        if (!XvfbServer::Available()) {
            GTEST_SKIP() << "Xvfb is not installed";
        }
        x_ = std::make_unique<XvfbServer>();
        ASSERT_TRUE(x_->ok()) << x_->error();
        bus_ = std::make_unique<SessionBus>();
        ASSERT_TRUE(bus_->ok()) << bus_->error();
    }
    bool SetUpStopped() const { return IsSkipped() || HasFatalFailure(); }

    void TearDown() override {
        client_.Stop();
        host_.reset();
        refsvc_.reset();
        bus_.reset();
        x_.reset();
        IsolatedTest::TearDown();
    }

    void StartHost() {
        host_ = std::make_unique<FakeTrayHost>(RAVEL_TEST_FAKE_TRAY_HOST, bus_->address());
        ASSERT_TRUE(host_->ok()) << host_->error();
    }

    // pelorinDDNS for account as the desktop starts it: on the test's X server and bus, no desktop name, no
    // Wayland, a private runtime folder.
    void StartClient(const std::string& account) {
        account_ = account;
        output_ = root_ + "/client.out";
        const std::string runtime = MakeTempDir("runtime");
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        ASSERT_TRUE(client_.Start(
            {StageDir() + "/pelorinDDNS", account},
            {"DISPLAY=" + x_->display(), "DBUS_SESSION_BUS_ADDRESS=" + bus_->address(), "QT_QPA_PLATFORM=xcb",
             "XDG_CURRENT_DESKTOP=", "WAYLAND_DISPLAY=", "XDG_RUNTIME_DIR=" + runtime},
            -1, output_));
    }

    std::string Log() const { return ReadText(state_ + "/pelorinDDNS-" + account_ + ".log"); }

    // What a failure message needs: the client's output and the end of its log.
    std::string Diagnostics() const {
        const std::string log = Log();
        return ReadText(output_) + "\n---- log\n" + log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
    }

    std::unique_ptr<XvfbServer> x_;
    std::unique_ptr<SessionBus> bus_;
    std::unique_ptr<RefSvcProcess> refsvc_;
    std::unique_ptr<FakeTrayHost> host_;
    ChildProcess client_;
    std::string account_;
    std::string output_;
};

}  // namespace ravel::test
