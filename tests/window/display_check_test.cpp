// The choice of a display before Qt starts: the plugins present, the variables set, an X server that
// answers or not.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include <QTemporaryDir>

#include "client/window/display_check.h"

namespace ravel::window {
namespace {

// Runs ChooseDisplay on a fake probe for each case. Variables come from the case's map, the X
// check returns the case's fixed flag, and the plugin folders are one missing path plus a
// temporary folder. That folder holds only the xcb, offscreen and wayland-generic files, so
// "nosuch" finds no plugin.
TEST(DisplayCheckTest, ChoosesOnlyWhatQtCanOpen) {
    QTemporaryDir plugins;
    ASSERT_TRUE(plugins.isValid());
    // Empty files are enough, because the offscreen and wayland cases expect a plugin to count by
    // its file name alone.
    for (const char* file : {"libqxcb.so", "libqoffscreen.so", "libqwayland-generic.so"}) {
        std::ofstream(plugins.path().toStdString() + "/" + file) << "";
    }
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        bool xAnswers;
        bool usable;
        std::string platform;
    };
    const Case cases[] = {
        {"nothing set", {}, false, false, ""},
        {"offscreen asked", {{"QT_QPA_PLATFORM", "offscreen"}}, false, true, ""},
        {"missing plugin asked", {{"QT_QPA_PLATFORM", "nosuch"}}, true, false, ""},
        {"fallback list", {{"QT_QPA_PLATFORM", "nosuch;offscreen:fontengine=freetype"}}, false, true, ""},
        {"xcb asked, X silent", {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", ":97"}}, false, false, ""},
        {"xcb asked, X answers", {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", ":97"}}, true, true, ""},
        {"wayland asked without a compositor", {{"QT_QPA_PLATFORM", "wayland"}}, false, false, ""},
        {"X answers", {{"DISPLAY", ":97"}}, true, true, "xcb"},
        {"X silent, no wayland", {{"DISPLAY", ":97"}}, false, false, ""},
        {"X silent, wayland there",
         {{"DISPLAY", ":97"}, {"WAYLAND_DISPLAY", "wayland-0"}},
         false,
         true,
         "wayland"},
        {"empty values count as unset", {{"QT_QPA_PLATFORM", ""}, {"DISPLAY", ""}}, true, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DisplayProbe probe;
        probe.env = [&c](const char* name) -> const char* {
            const auto found = c.env.find(name);
            return found != c.env.end() ? found->second.c_str() : nullptr;
        };
        // The first folder does not exist, so the search has to go on to the second one to find
        // any plugin.
        probe.platformFolders = {"/nonexistent", plugins.path().toStdString()};
        probe.canConnectX = [&c](const char*) { return c.xAnswers; };
        const DisplayChoice choice = ChooseDisplay(probe);
        EXPECT_EQ(choice.usable, c.usable);
        // The platform is set only when the choice comes from DISPLAY or WAYLAND_DISPLAY. A
        // QT_QPA_PLATFORM that the user set leaves it empty.
        EXPECT_EQ(choice.platform, c.platform);
        // Every refusal carries a reason and every usable choice carries none.
        EXPECT_EQ(choice.why.empty(), c.usable);
    }
}

// Both targets have no server behind them: a socket path that does not exist and a high display
// number. The check has to return false rather than end the process.
TEST(DisplayCheckTest, AnAbsentXServerIsReportedNotFatal) {
    EXPECT_FALSE(CanConnectX("unix:/nonexistent/x11-socket"));
    EXPECT_FALSE(CanConnectX(":9791"));
}

}  // namespace
}  // namespace ravel::window
