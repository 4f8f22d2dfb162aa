// The client program pelorinDDNS with the real window module on a private desktop: Xvfb, a session bus and
// the fake tray host, the account served by refsvc on loopback. A tray host at start: the icon is registered
// with the window title and the status line as its tooltip, the window stays hidden, the host's Activate
// shows it centred on the screen, and the host reads the tray menu. No host at start: the window shows; a
// host that comes later, and comes back after it left, gets the icon. The X server going away ends the
// client through its exit path with status 0, leaving no process or section behind. Skips without Xvfb.
#include <gtest/gtest.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/language.h"
#include "platform/utility.h"
#include "tests/support/refsvc_process.h"
#include "tests/support/service_hosts.h"
#include "tests/support/test_env.h"
#include "tests/window/desktop_program_test.h"

namespace ravel::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAccount = "free1";        // a free account: its tray menu has the purchase item
constexpr const char* kFreshAccount = "fresh1";  // a free account whose records have no usable address

// The client's top-level X window (the one with the role "TarselFree"), as the X server sees it.
struct ClientWindow {
    bool found = false;
    xcb_window_t id = XCB_WINDOW_NONE;
    bool viewable = false;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

std::string TextProperty(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property) {
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 256), nullptr);
    std::string text;
    if (reply != nullptr) {
        text.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                    static_cast<size_t>(xcb_get_property_value_length(reply)));
        std::free(reply);
    }
    return text;
}

ClientWindow FindClientWindow(const std::string& display) {
    ClientWindow found;
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c) != 0) {
        xcb_disconnect(c);
        return found;
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const std::string roleName = "WM_WINDOW_ROLE";
    xcb_intern_atom_reply_t* role = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<uint16_t>(roleName.size()), roleName.c_str()), nullptr);
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, screen->root), nullptr);
    if (role != nullptr && tree != nullptr) {
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree) && !found.found; ++i) {
            if (TextProperty(c, children[i], role->atom) != "TarselFree") {
                continue;
            }
            found.found = true;
            found.id = children[i];
            xcb_get_window_attributes_reply_t* attributes =
                xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr);
            found.viewable = attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free(attributes);
            xcb_get_geometry_reply_t* geometry =
                xcb_get_geometry_reply(c, xcb_get_geometry(c, children[i]), nullptr);
            if (geometry != nullptr) {
                found.x = geometry->x;
                found.y = geometry->y;
                found.width = geometry->width;
                found.height = geometry->height;
            }
            std::free(geometry);
        }
    }
    std::free(tree);
    std::free(role);
    xcb_disconnect(c);
    return found;
}

xcb_atom_t Atom(xcb_connection_t* c, const std::string& name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
    const xcb_atom_t atom = reply != nullptr ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

// What a window manager sends when the user closes a window: WM_DELETE_WINDOW of WM_PROTOCOLS.
bool SendClose(const std::string& display, xcb_window_t window) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    bool sent = false;
    if (xcb_connection_has_error(c) == 0) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = Atom(c, "WM_PROTOCOLS");
        event.data.data32[0] = Atom(c, "WM_DELETE_WINDOW");
        event.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
        sent = xcb_flush(c) > 0;
    }
    xcb_disconnect(c);
    return sent;
}

// The sections of this test's prefix in /dev/shm.
std::vector<std::string> OurSections() {
    std::vector<std::string> names;
    const char* prefix = std::getenv("RAVEL_SHM_PREFIX");
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
        const std::string name = entry.path().filename().string();
        if (prefix != nullptr && name.starts_with(prefix)) {
            names.push_back(name);
        }
    }
    return names;
}

// The menu labels as the host writes them: blanks as "_".
std::string Label(const char* key, const char* def) {
    std::string text = LoadLanguageText("Menu", key, def, 256);
    for (char& c : text) {
        c = c == ' ' ? '_' : c;
    }
    return text;
}

// The labels of a "menu" event ("-" for separators), without the host's own item ids.
std::vector<std::string> MenuLabels(const std::string& event) {
    std::vector<std::string> labels;
    std::istringstream words(event.substr(event.find(' ') + 1));
    for (std::string word; words >> word;) {
        labels.push_back(word == "-" ? word : word.substr(word.find(':') + 1));
    }
    return labels;
}

// The host's id of the item labelled label in a "menu" event; -1 when there is none.
int MenuId(const std::string& event, const std::string& label) {
    std::istringstream words(event.substr(event.find(' ') + 1));
    for (std::string word; words >> word;) {
        const size_t colon = word.find(':');
        if (colon != std::string::npos && word.substr(colon + 1) == label) {
            return std::stoi(word.substr(0, colon));
        }
    }
    return -1;
}

class TrayProgramTest : public DesktopProgramTest {
  protected:
    void SetUp() override {
        DesktopProgramTest::SetUp();
        if (SetUpStopped()) {
            return;
        }
        const std::string api = LoopbackAddress(1);
        refsvc_ = std::make_unique<RefSvcProcess>(RefSvcProcess::Options{{api}, {}, {}, {}});
        ASSERT_TRUE(refsvc_->ok()) << refsvc_->error();
        // Every host the client asks for is refsvc's address.
        PointServiceHostsAt(api);
        for (const std::string account : {kAccount, kFreshAccount}) {
            std::string out;
            ASSERT_EQ(RunCommand(
                          {StageDir() + "/ravelctl", "profile", "add", "--user", account, "--password-stdin"},
                          &out, {}, account + "pass\n"),
                      0)
                << out;
        }
    }

    // The client as the service starts it for the desktop ("<account>"): credentials from the stored
    // profile, so it logs in by itself and starts hidden.
    void StartClient(const std::string& account = kAccount) { DesktopProgramTest::StartClient(account); }

    ClientWindow Window() const { return FindClientWindow(x_->display()); }

    // Asks the host for the item's menu until it lists an item labelled label (the client gives its menu
    // after its first refresh, and again after the login); the last "menu" event.
    std::string MenuWith(const std::string& label) {
        std::string event;
        for (size_t asked = 0; asked < 60; ++asked) {
            host_->Command("menu");
            event = host_->WaitEvent("menu", asked);
            if (event.empty() || MenuId(event, label) >= 0) {
                break;
            }
            std::this_thread::sleep_for(250ms);
        }
        return event;
    }
};

TEST_F(TrayProgramTest, WithAHostTheIconIsRegisteredTheWindowShowsCentredOnActivateAndTheMenuIsTheTrayMenu) {
    StartHost();
    StartClient();
    ASSERT_FALSE(host_->WaitEvent("registered ", 0, 20s).empty()) << Diagnostics();

    // The tooltip: the window title (the program's name, its process id and version), then the status line.
    const std::string titleStart =
        LoadLanguageText("AboutDlg", "about004", "", 256) + "_" + std::to_string(client_.pid()) + " ";
    std::string tip;
    size_t tips = 0;
    ASSERT_TRUE(Until(
        [&] {
            host_->Command("tooltip");
            tip = host_->WaitEvent("tooltip", tips++, 5s);
            return tip.find(titleStart) != std::string::npos && tip.find("\\n") != std::string::npos;
        },
        20s, 250ms))
        << tip;
    const std::string shown = tip.substr(tip.find(' ') + 1);
    const std::string status = shown.substr(shown.find("\\n") + 2);
    EXPECT_FALSE(status.empty()) << tip;
    EXPECT_EQ(status.find("\\n"), std::string::npos) << "two lines: " << tip;

    // The menu, in the tray menu's order: show, options, log, change password; the three links; the
    // purchase item (a free account); exit.
    const std::vector<std::string> expected = {Label("Menu8", "显示主窗口"),
                                               Label("Menu9", "选  项"),
                                               Label("Menu10", "查看日志"),
                                               Label("Menu13", "修改密码"),
                                               "-",
                                               Label("Menu5", ""),
                                               Label("Menu6", ""),
                                               Label("Menu7", ""),
                                               "-",
                                               Label("Menu12", ""),
                                               "-",
                                               Label("Menu11", "退  出")};
    EXPECT_EQ(MenuLabels(MenuWith(Label("Menu12", ""))), expected) << Diagnostics();

    // Started with credentials and with a tray to come back from: never shown so far.
    EXPECT_FALSE(Window().viewable) << "the window showed before the tray was used";

    const auto asked = std::chrono::steady_clock::now();
    host_->Command("activate 10 10");
    EXPECT_EQ(host_->WaitEvent("activate"), "activated");
    ClientWindow window;
    ASSERT_TRUE(Until([&] { return (window = Window()).viewable; }, 10s)) << Diagnostics();
    const auto shownAfter =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    RecordProperty("activate_to_shown_ms", static_cast<int>(shownAfter.count()));
    // Centred on the 800x600 screen (no window manager: the window's own geometry is its place).
    // Equal margins left and right, top and bottom (to a pixel, for odd sizes).
    EXPECT_LE(std::abs(2 * window.x + window.width - 800), 1) << window.x << " width " << window.width;
    EXPECT_LE(std::abs(2 * window.y + window.height - 600), 1) << window.y << " height " << window.height;
    EXPECT_GT(window.width, 100);
    EXPECT_GT(window.height, 100);
}

TEST_F(TrayProgramTest, WithoutAHostTheWindowShowsAndAHostThatComesLaterOrComesBackGetsTheIcon) {
    StartClient();
    ClientWindow window;
    ASSERT_TRUE(Until([&] { return (window = Window()).viewable; }, 20s))
        << "no tray to come back from: the window shows\n"
        << Diagnostics();
    ASSERT_TRUE(Until([&] { return Log().find("AddTrayIcon lasterror") != std::string::npos; }, 10s))
        << "the tray is tried again\n"
        << Diagnostics();
    EXPECT_EQ(Log().find("Add tray success"), std::string::npos);

    // The desktop's panel starts: its host gets the icon, and the log says so.
    StartHost();
    EXPECT_FALSE(host_->WaitEvent("registered ", 0, 20s).empty()) << Diagnostics();
    EXPECT_TRUE(Until([&] { return Log().find("Add tray success") != std::string::npos; }, 10s))
        << Diagnostics();

    // The panel restarts: the icon is registered again.
    host_->Command("leave");
    ASSERT_FALSE(host_->WaitEvent("left").empty());
    host_->Command("return");
    ASSERT_FALSE(host_->WaitEvent("back").empty());
    EXPECT_FALSE(host_->WaitEvent("registered ", 1, 20s).empty()) << Diagnostics();
    host_->Command("activate 1 1");
    EXPECT_EQ(host_->WaitEvent("activate"), "activated");
}

// A login whose server never answers: the window still comes from the tray, hides when closed, the tray
// menu opens, and the termination signal ends the client at once.
TEST_F(TrayProgramTest, AHangingLoginLeavesTheWindowHidingOnCloseAndTheMenuOpening) {
    ASSERT_EQ(
        refsvc_->Control("POST", "/faults", R"({"path": "client_login.php", "mode": "hang", "seconds": 120})")
            .status,
        200);
    StartHost();
    StartClient();
    ASSERT_FALSE(host_->WaitEvent("registered ", 0, 20s).empty()) << Diagnostics();
    ASSERT_TRUE(Until([&] { return Log().find("CDDNSServerApi\tLogin") != std::string::npos; }, 20s))
        << Diagnostics();

    host_->Command("activate 10 10");
    ClientWindow window;
    ASSERT_TRUE(Until([&] { return (window = Window()).viewable; }, 10s)) << Diagnostics();
    // Closed as a window manager closes it; a close that comes while Qt still maps the window is not
    // always taken, so the test closes again (as a user would) until the window goes.
    EXPECT_TRUE(Until(
        [&] {
            return SendClose(x_->display(), window.id) && Until([&] { return !Window().viewable; }, 500ms);
        },
        10s))
        << "closing hides the window\n"
        << Diagnostics();
    EXPECT_TRUE(Window().found) << "hidden, not destroyed";

    const std::vector<std::string> labels = MenuLabels(MenuWith(Label("Menu8", "显示主窗口")));
    ASSERT_FALSE(labels.empty()) << Diagnostics();
    EXPECT_EQ(labels.front(), Label("Menu8", "显示主窗口"));
    EXPECT_EQ(labels.back(), Label("Menu11", "退  出"));

    client_.Signal(SIGTERM);
    const std::optional<int> code = client_.Wait(15s);
    ASSERT_TRUE(code.has_value()) << "the hanging login held the exit\n" << Diagnostics();
    EXPECT_EQ(*code, 0) << Diagnostics();
    EXPECT_TRUE(OurSections().empty()) << testing::PrintToString(OurSections());
}

// The tray menu's items reach the program: "show window" shows it, "exit" ends the client with status 0
// and leaves nothing behind.
TEST_F(TrayProgramTest, TheTrayMenusShowItemShowsTheWindowAndItsExitItemEndsTheClient) {
    StartHost();
    StartClient();
    ASSERT_FALSE(host_->WaitEvent("registered ", 0, 20s).empty()) << Diagnostics();
    // The menu after the login (a new menu, with new item ids, replaces the first one then).
    const std::string menu = MenuWith(Label("Menu12", ""));
    const int show = MenuId(menu, Label("Menu8", "显示主窗口"));
    const int exit = MenuId(menu, Label("Menu11", "退  出"));
    ASSERT_GE(show, 0) << menu;
    ASSERT_GE(exit, 0) << menu;
    EXPECT_FALSE(Window().viewable);

    host_->Command("click " + std::to_string(show));
    EXPECT_EQ(host_->WaitEvent("click"), "clicked " + std::to_string(show));
    EXPECT_TRUE(Until([&] { return Window().viewable; }, 10s)) << Diagnostics();

    const pid_t pid = client_.pid();
    host_->Command("click " + std::to_string(exit));
    const std::optional<int> code = client_.Wait(30s);
    ASSERT_TRUE(code.has_value()) << "the client still runs\n" << Diagnostics();
    EXPECT_EQ(*code, 0) << Diagnostics();
    EXPECT_NE(Log().find("CTarselFreeDlg::OnExit"), std::string::npos) << Diagnostics();
    EXPECT_NE(::kill(-pid, 0), 0);
    EXPECT_TRUE(OurSections().empty()) << testing::PrintToString(OurSections());
}

// An account whose records have no usable address (one empty, one "abc"): the desktop client logs in and
// publishes the outside address, and no request of it ever carries the null address.
TEST_F(TrayProgramTest, AnAccountWithoutUsableAddressesNeverSendsTheNullAddress) {
    StartHost();
    StartClient(kFreshAccount);
    std::string log;
    ASSERT_TRUE(Until(
        [&] {
            log = refsvc_->Control("GET", "/log").body;
            return log.find("client_saveDomainList.php") != std::string::npos;
        },
        30s, 100ms))
        << log << Diagnostics();
    EXPECT_NE(log.find("fresh1.example.net"), std::string::npos) << log;
    client_.Signal(SIGTERM);
    const std::optional<int> code = client_.Wait(15s);
    ASSERT_TRUE(code.has_value()) << Diagnostics();
    EXPECT_EQ(*code, 0) << Diagnostics();
    log = refsvc_->Control("GET", "/log").body;
    EXPECT_EQ(log.find("0.0.0.0"), std::string::npos) << log;
}

TEST_F(TrayProgramTest, TheXServerGoingAwayEndsTheClientWithStatusZeroAndLeavesNothing) {
    StartHost();
    StartClient();
    ASSERT_FALSE(host_->WaitEvent("registered ", 0, 20s).empty()) << Diagnostics();
    ASSERT_FALSE(OurSections().empty());
    const pid_t pid = client_.pid();

    x_->Kill();
    const std::optional<int> code = client_.Wait(30s);
    ASSERT_TRUE(code.has_value()) << "the client still runs\n" << Diagnostics();
    EXPECT_EQ(*code, 0) << Diagnostics();
    // The exit went through the controller, and nothing of the client is left: no process of its group,
    // no section, no instance lock.
    EXPECT_NE(Log().find("the display went away"), std::string::npos) << Diagnostics();
    EXPECT_NE(Log().find("CTarselFreeDlg::OnExit"), std::string::npos) << Diagnostics();
    EXPECT_NE(::kill(-pid, 0), 0);
    EXPECT_TRUE(OurSections().empty()) << testing::PrintToString(OurSections());
}

}  // namespace
}  // namespace ravel::test
