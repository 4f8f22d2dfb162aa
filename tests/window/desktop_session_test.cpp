// The test desktop's helpers themselves: Xvfb takes connections on its own display and is gone with its
// object; the private bus and the fake tray host (owning the watcher name, recording registrations,
// leaving and coming back); the recording xdg-open. The Xvfb cases skip when Xvfb is not installed.
#include "tests/support/desktop_session.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/test_env.h"

namespace ravel::test {
namespace {

using namespace std::chrono_literals;

const std::string kFakeTrayHost = RAVEL_TEST_FAKE_TRAY_HOST;
const std::string kTrayItemProbe = RAVEL_TEST_TRAY_ITEM_PROBE;

// kill with signal 0 sends nothing and only asks whether the process exists. A stopped but
// unreaped child still exists, so only ESRCH counts as gone, which makes this a check for "stopped
// and reaped". A pid of 0 or less, such as the -1 a case starts with, gives false, so a pid never
// set fails the check instead of probing a process group.
bool Gone(pid_t pid) {
    return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH;
}

// Whether name has an owner on the bus at address (asked with dbus-send).
bool HasOwner(const std::string& address, const std::string& name) {
    std::string out;
    // dbus-send prints the NameHasOwner reply as text, so "boolean true" in the output means the
    // name is owned. Any failing call, which gives a nonzero exit code, counts as no owner.
    const int rc =
        RunCommand({"/usr/bin/dbus-send", "--bus=" + address, "--print-reply", "--dest=org.freedesktop.DBus",
                    "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name},
                   &out);
    return rc == 0 && out.find("boolean true") != std::string::npos;
}

// The first server's pid and display are copied out of the inner block. Once both servers are
// destroyed, the test can still check that the process is reaped and that the display refuses
// connections.
TEST(XvfbServerTest, TakesConnectionsOnItsOwnDisplayAndIsGoneAfterwards) {
    if (!XvfbServer::Available()) {
        GTEST_SKIP() << "Xvfb is not installed";
    }
    pid_t pid = -1;
    std::string display;
    {
        XvfbServer first;
        ASSERT_TRUE(first.ok()) << first.error();
        XvfbServer second;
        ASSERT_TRUE(second.ok()) << second.error();
        // Two servers running at the same time must each get a display of their own.
        EXPECT_NE(first.display(), second.display());
        pid = first.pid();
        display = first.display();

        // xcb_connect returns a connection object even when it fails. The error is read with
        // xcb_connection_has_error, and it must be 0 before the setup is used.
        xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
        ASSERT_EQ(xcb_connection_has_error(c), 0);
        // The screen is the first root of the setup, the one screen the server offers.
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        EXPECT_EQ(screen->width_in_pixels, 800);
        EXPECT_EQ(screen->height_in_pixels, 600);
        EXPECT_EQ(screen->root_depth, 24);
        // 96 dpi: 800 pixels are 211.67 mm.
        EXPECT_NEAR(screen->width_in_millimeters, 212, 1);
        xcb_disconnect(c);
    }
    // After the block both servers are destroyed. A fresh connect to the old display must now
    // report an error. xcb_disconnect is still called because the failed connect also allocated.
    EXPECT_TRUE(Gone(pid)) << "stopped and reaped";
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    EXPECT_NE(xcb_connection_has_error(c), 0);
    xcb_disconnect(c);
}

TEST(SessionBusTest, TheFakeTrayHostOwnsTheWatcherRecordsItemsLeavesAndComesBack) {
    pid_t busPid = -1;
    pid_t hostPid = -1;
    std::string address;
    {
        SessionBus bus;
        ASSERT_TRUE(bus.ok()) << bus.error();
        address = bus.address();
        // rfind with position 0 is a prefix test: the address must start with unix:path=. The
        // socket path cut out at the end of the case relies on this.
        EXPECT_EQ(address.rfind("unix:path=", 0), 0u) << address;
        busPid = bus.pid();
        // On a fresh bus, before any host exists, nobody owns the watcher name.
        EXPECT_FALSE(HasOwner(address, "org.kde.StatusNotifierWatcher"));
        {
            FakeTrayHost host(kFakeTrayHost, address);
            ASSERT_TRUE(host.ok()) << host.error();
            hostPid = host.pid();
            EXPECT_TRUE(HasOwner(address, "org.kde.StatusNotifierWatcher"));

            // An item registering by path is recorded under the caller's unique name.
            ASSERT_EQ(
                RunCommand({"/usr/bin/dbus-send", "--bus=" + address, "--print-reply",
                            "--dest=org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                            "org.kde.StatusNotifierWatcher.RegisterStatusNotifierItem", "string:/SomeItem"}),
                0);
            // The event's text is "registered ", then the sender's unique name, then the path. For
            // a dbus-send caller the unique name begins with ":1.".
            const std::string registered = host.WaitEvent("registered ");
            EXPECT_EQ(registered.rfind("registered :1.", 0), 0u) << registered;
            EXPECT_NE(registered.find(" /SomeItem"), std::string::npos) << registered;
            // That caller is gone: activating it fails, and says so.
            host.Command("activate 5 5");
            EXPECT_FALSE(host.WaitEvent("activate-failed").empty());

            // leave and return change the name's owner inside the host's process. Each ownership
            // check therefore waits for the host's event first.
            host.Command("leave");
            ASSERT_FALSE(host.WaitEvent("left").empty());
            EXPECT_FALSE(HasOwner(address, "org.kde.StatusNotifierWatcher"));
            host.Command("return");
            ASSERT_FALSE(host.WaitEvent("back").empty());
            EXPECT_TRUE(HasOwner(address, "org.kde.StatusNotifierWatcher"));
        }
        // Destroying the host stops its process, and the watcher name is released with the host's
        // connection.
        EXPECT_TRUE(Gone(hostPid));
        EXPECT_FALSE(HasOwner(address, "org.kde.StatusNotifierWatcher"));
    }
    EXPECT_TRUE(Gone(busPid));
    // The socket path starts after the 10 characters of "unix:path=" and runs up to the first
    // comma. For example, "unix:path=/tmp/b/s,guid=x" gives "/tmp/b/s". With no comma, find gives
    // npos, so the length is huge and substr takes the rest of the string.
    const std::string socket = address.substr(10, address.find(',') - 10);
    // The bus object's destruction must also remove its socket file.
    EXPECT_FALSE(std::filesystem::exists(socket)) << socket;
}

TEST(FakeTrayHostTest, AQtTrayItemRegistersIsActivatedShowsItsMenuAndComesBackWithTheHost) {
    if (!XvfbServer::Available()) {
        GTEST_SKIP() << "Xvfb is not installed";
    }
    XvfbServer x;
    ASSERT_TRUE(x.ok()) << x.error();
    SessionBus bus;
    ASSERT_TRUE(bus.ok()) << bus.error();
    FakeTrayHost host(kFakeTrayHost, bus.address());
    ASSERT_TRUE(host.ok()) << host.error();
    const std::string dir = MakeTempDir("probe");
    ChildProcess probe;
    ASSERT_TRUE(probe.Start(
        {kTrayItemProbe, dir + "/notes"},
        {"DISPLAY=" + x.display(), "DBUS_SESSION_BUS_ADDRESS=" + bus.address(), "QT_QPA_PLATFORM=xcb"}, -1,
        dir + "/log"));
    // Reads the probe's whole notes file by reading up to a NUL that the text does not contain. A
    // file not yet written reads as an empty string.
    const auto notes = [&] {
        std::string text;
        std::ifstream in(dir + "/notes");
        std::getline(in, text, '\0');
        return text;
    };
    ASSERT_FALSE(host.WaitEvent("registered ").empty()) << notes();

    host.Command("activate 10 20");
    EXPECT_EQ(host.WaitEvent("activate"), "activated");
    // The probe writes its notes from another process, so the note is polled every 10 ms for at
    // most 10 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (notes().find("activated 3") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(notes().find("activated 3"), std::string::npos) << "a trigger: " << notes();

    host.Command("menu");
    const std::string menu = host.WaitEvent("menu");
    // Each fragment must appear somewhere in the host's menu event. Only their presence is
    // checked, not their order.
    for (const char* word : {":Show_window", " - ", ":Links [ ", ":Site ] ", ":Exit"}) {
        EXPECT_NE(menu.find(word), std::string::npos) << word << " in " << menu;
    }

    // The panel's own drawing of the menu (4 entries: a separator and a sub-menu among them), and a click
    // on an item of the sub-menu by its label.
    host.Command("popup 700 500");
    EXPECT_EQ(host.WaitEvent("popup"), "popup 4");
    host.Command("popdown");
    EXPECT_FALSE(host.WaitEvent("popdown").empty());
    host.Command("click Site");
    EXPECT_EQ(host.WaitEvent("click").rfind("clicked ", 0), 0u);
    // The click is reported by the host; the probe's own note of the triggered action is polled
    // for up to 10 s.
    EXPECT_TRUE(test::Until([&] { return notes().find("triggered Site") != std::string::npos; }, 10s))
        << notes();
    // A label that matches no item gives a click-failed event that names the label.
    host.Command("click No such item");
    EXPECT_EQ(host.WaitEvent("click-failed"), "click-failed no item No such item");
    host.Command("context 5 6");
    EXPECT_EQ(host.WaitEvent("context"), "context");

    // A panel that restarts: the item registers again once the watcher is back.
    host.Command("leave");
    ASSERT_FALSE(host.WaitEvent("left").empty());
    host.Command("return");
    EXPECT_FALSE(host.WaitEvent("registered ", 1).empty());
}

TEST(RecordingXdgOpenTest, RecordsEachCallAndRestoresThePath) {
    // A missing PATH is treated as an empty string, both here and in the check after the block, so
    // the two values can be compared.
    const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    {
        RecordingXdgOpen open;
        // Building the object puts its bin folder at the front of PATH, so any lookup of xdg-open
        // finds the recording one first.
        EXPECT_EQ(std::string(std::getenv("PATH")).rfind(open.binDir() + ":", 0), 0u);
        // Running the calls through /bin/sh makes xdg-open be found by a PATH lookup. The && means
        // the second call runs only if the first exited with 0.
        ASSERT_EQ(RunCommand({"/bin/sh", "-c", "xdg-open 'http://127.0.0.1/a b' && xdg-open /tmp/x.chm"}), 0);
        // Calls are kept in order, each argument whole, including the space inside the first URL.
        EXPECT_EQ(open.Calls(), (std::vector<std::string>{"http://127.0.0.1/a b", "/tmp/x.chm"}));
    }
    EXPECT_EQ(std::string(std::getenv("PATH") != nullptr ? std::getenv("PATH") : ""), path);
}

}  // namespace
}  // namespace ravel::test
