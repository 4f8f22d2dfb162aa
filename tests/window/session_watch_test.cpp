// The login session watch on a private bus standing in for the system bus, with the fake login manager:
// which session is ours, what its return posts and what is ignored, what a missing bus, manager or session
// gives, and the view's registration, whose watch ends with the view.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/window/session_param.h"
#include "client/window/session_watch.h"
#include "client/window/window_view.h"
#include "tests/support/desktop_session.h"
#include "tests/support/test_env.h"
#include "tests/window/window_test_support.h"

namespace ravel::window {
namespace {

using namespace std::chrono_literals;
using test::App;
using test::FakeHost;
using test::Post;
using test::SpinUntil;

constexpr const char* kFakeLogin1 = RAVEL_TEST_FAKE_LOGIN1;
// The controller's session change: the message, the logon event and the console flag.
constexpr uint32_t kSessionChange = 0x02B1;
constexpr uint32_t kLogon = 5;
constexpr int64_t kConsole = int64_t{1} << 32;

CMainWindowView::Options Quiet() {
    return {.readLimit = 2000ms, .watchTrayHost = false};
}

class SessionWatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        App();
        ASSERT_TRUE(bus_.ok()) << bus_.error();
        // Everything here talks to the private bus, never to the machine's system bus.
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.address().c_str(), 1);
        ::unsetenv("XDG_SESSION_ID");
    }

    std::unique_ptr<ravel::test::FakeLogin1> StartLogin1(int64_t pid,
                                                         const std::vector<std::string>& sessions) {
        auto login1 = std::make_unique<ravel::test::FakeLogin1>(kFakeLogin1, bus_.address(), pid, sessions);
        EXPECT_TRUE(login1->ok()) << login1->error();
        return login1;
    }

    // The host's posts once there are count of them (at most 5 s), and a little later, so that a stray
    // one shows as well.
    std::vector<Post> PostsAfter(size_t count) {
        SpinUntil([&] { return host_.Posts().size() >= count; });
        SpinUntil([] { return false; }, 150ms);
        return host_.Posts();
    }

    // The unique connection names on the private bus (dbus-send's own among them).
    size_t Connections() const {
        std::string out;
        ravel::test::RunCommand(
            {"/usr/bin/dbus-send", "--bus=" + bus_.address(), "--print-reply", "--dest=org.freedesktop.DBus",
             "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames"},
            &out);
        size_t count = 0;
        for (size_t at = out.find("string \":"); at != std::string::npos;
             at = out.find("string \":", at + 1)) {
            ++count;
        }
        return count;
    }

    ravel::test::SessionBus bus_;
    FakeHost host_;
};

TEST(SessionParamTest, TheNumberIsANumericIdAndTheConsoleFlagMarksALocalSession) {
    struct Case {
        const char* id;
        bool remote;
        int64_t param;
    };
    const Case cases[] = {
        {"2", false, 2 | kConsole},
        {"2", true, 2},
        {"0", false, kConsole},
        {"c2", false, kConsole},
        {"4294967295", true, 4294967295},
        {"4294967296", true, 0},   // above 32 bits
        {"00000000007", true, 0},  // eleven digits
        {"0000000007", true, 7},
        {"", false, kConsole},
        {"-1", true, 0},
        {"12 ", true, 0},
        {"1\u0663", true, 0},  // a digit outside ASCII
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(SessionChangeParam(c.id, c.remote), c.param);
        EXPECT_EQ(SessionNumber(c.id), static_cast<uint32_t>(c.param & 0xFFFFFFFF));
    }
}

TEST_F(SessionWatchTest, OurSessionBecomingActiveAgainOrUnlockedPostsALogon) {
    auto login1 = StartLogin1(::getpid(), {"7:0:1", "8:0:0"});
    CSessionWatch watch(host_.Link());
    ASSERT_TRUE(watch.Start());
    EXPECT_EQ(login1->WaitEvent("by-pid"), "by-pid " + std::to_string(::getpid()));
    const Post logon{kSessionChange, kLogon, 7 | kConsole};

    login1->Command("unlock 7");
    EXPECT_EQ(PostsAfter(1), std::vector<Post>{logon});
    // Active while active already, another session's changes, an Unlock sent by someone other than the
    // login manager, and turning inactive: none is a return.
    for (const char* command : {"active 7 1", "unlock 8", "active 8 1", "spoof-unlock 7", "active 7 0"}) {
        login1->Command(command);
    }
    ASSERT_FALSE(login1->WaitEvent("active 7 0").empty());
    login1->Command("active 7 1");
    EXPECT_EQ(PostsAfter(2), (std::vector<Post>{logon, logon}));
    EXPECT_TRUE(host_.Logs().empty());
}

TEST_F(SessionWatchTest, TheSessionIsFoundByProcessOrByXdgSessionIdAndGivesItsNumberAndKind) {
    struct Case {
        const char* name;
        bool oursByPid;  // the login manager knows our process
        std::vector<std::string> sessions;
        const char* xdgSessionId;
        const char* ours;  // the session the posts are for
        int64_t param;
    };
    const std::vector<Case> cases = {
        {"a local session, inactive at start", true, {"3:0:0"}, nullptr, "3", 3 | kConsole},
        {"a remote session", true, {"12:1:1"}, nullptr, "12", 12},
        {"an id without a number", true, {"c2:0:1"}, nullptr, "c2", kConsole},
        {"the process has none: $XDG_SESSION_ID", false, {"4:0:1", "5:1:1"}, "5", "5", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host_.Clear();
        c.xdgSessionId != nullptr ? ::setenv("XDG_SESSION_ID", c.xdgSessionId, 1)
                                  : ::unsetenv("XDG_SESSION_ID");
        auto login1 = StartLogin1(c.oursByPid ? ::getpid() : 1, c.sessions);
        CSessionWatch watch(host_.Link());
        ASSERT_TRUE(watch.Start()) << ::testing::PrintToString(host_.Logs());
        EXPECT_EQ(watch.Param(), c.param);
        if (c.xdgSessionId != nullptr) {
            EXPECT_EQ(login1->WaitEvent("by-id"), std::string("by-id ") + c.xdgSessionId);
        }
        login1->Command(std::string("unlock ") + c.ours);
        EXPECT_EQ(PostsAfter(1), (std::vector<Post>{{kSessionChange, kLogon, c.param}}));
    }
}

TEST_F(SessionWatchTest, WithoutBusLoginManagerOrSessionTheViewReportsNotificationsMissing) {
    struct Case {
        const char* name;
        bool busExists;
        bool login1;  // the fake login manager runs (knowing another process only)
        const char* xdgSessionId;
        const char* logged;  // in the module's one log line
    };
    const Case cases[] = {
        {"no system bus", false, false, nullptr, "CSessionWatch::Start no system bus at [unix:path="},
        {"no login manager", true, false, nullptr, "CSessionWatch::Start no login manager on the system bus"},
        {"no session of ours", true, true, nullptr, "CSessionWatch::Start no session of process"},
        {"an unknown $XDG_SESSION_ID", true, true, "9",
         "none named [9] (org.freedesktop.login1.NoSuchSession)"},
    };
    const std::string nowhere = "unix:path=" + ravel::test::MakeTempDir("nobus") + "/bus";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host_.Clear();
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", c.busExists ? bus_.address().c_str() : nowhere.c_str(), 1);
        c.xdgSessionId != nullptr ? ::setenv("XDG_SESSION_ID", c.xdgSessionId, 1)
                                  : ::unsetenv("XDG_SESSION_ID");
        std::unique_ptr<ravel::test::FakeLogin1> login1;
        if (c.login1) {
            login1 = StartLogin1(1, {"9000:0:1"});
        }
        CMainWindowView view(host_.Link(), Quiet());
        host_.Clear();                                     // the window's first state (hidden)
        EXPECT_FALSE(view.RegisterSessionNotification());  // on the GUI thread: answered at once
        const std::vector<std::string> logs = host_.Logs();
        ASSERT_EQ(logs.size(), 1u) << ::testing::PrintToString(logs);
        EXPECT_NE(logs[0].find(c.logged), std::string::npos) << logs[0];
        EXPECT_TRUE(PostsAfter(0).empty());
    }
}

TEST_F(SessionWatchTest, TheViewRegistersFromTheControllersThreadAndItsWatchEndsWithTheView) {
    auto login1 = StartLogin1(::getpid(), {"7:0:0"});
    const size_t connections = Connections();
    auto view = std::make_unique<CMainWindowView>(host_.Link(), Quiet());
    host_.Clear();  // the window's first state (hidden)
    bool registered = false;
    bool posted = false;
    std::jthread controller([&] {
        registered = view->RegisterSessionNotification();
        login1->Command("active 7 1");
        posted = ravel::test::Until([&] { return host_.Posts().size() == 1; }, 5s, 5ms);
        view->QuitGuiLoop();
    });
    EXPECT_EQ(view->RunGuiLoop(), 0);
    controller.join();
    EXPECT_TRUE(registered);
    EXPECT_TRUE(posted);
    EXPECT_EQ(Connections(), connections + 1) << "the watch's own connection";

    view.reset();
    EXPECT_TRUE(SpinUntil([&] { return Connections() == connections; }))
        << "the watch's connection is closed";
    login1->Command("unlock 7");
    ASSERT_FALSE(login1->WaitEvent("unlock 7").empty());
    SpinUntil([] { return false; }, 300ms);
    EXPECT_EQ(host_.Posts(), (std::vector<Post>{{kSessionChange, kLogon, 7 | kConsole}}));
    EXPECT_TRUE(host_.Logs().empty());
}

}  // namespace
}  // namespace ravel::window
