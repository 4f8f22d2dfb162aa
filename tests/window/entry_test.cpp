// The module's C entries as the program calls them: a version other than ours, no display, a platform
// plugin that does not exist, a resource file that is missing give no view (and never end the process);
// on the offscreen platform the view runs its GUI loop on the main thread beside a controller thread.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "client/window_module_abi.h"
#include "tests/window/fake_host.h"

namespace ravel {
namespace {

struct Module {
    void* handle = nullptr;
    RavelWindowModuleVersionFn version = nullptr;
    RavelCreateMainWindowViewFn create = nullptr;
};

Module Load() {
    Module m;
    const std::string path = std::string(RAVEL_TEST_STAGE_DIR) + "/" + kWindowModuleFile;
    m.handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m.handle != nullptr) {
        m.version = reinterpret_cast<RavelWindowModuleVersionFn>(::dlsym(m.handle, kWindowVersionEntry));
        m.create = reinterpret_cast<RavelCreateMainWindowViewFn>(::dlsym(m.handle, kWindowCreateEntry));
    }
    return m;
}

class EntryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        module = Load();
        ASSERT_NE(module.handle, nullptr) << ::dlerror();
        ASSERT_NE(module.version, nullptr);
        ASSERT_NE(module.create, nullptr);
        for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM_PLUGIN_PATH"}) {
            ::unsetenv(name);
        }
    }
    Module module;
};

TEST_F(EntryTest, VersionMismatchGivesNoView) {
    EXPECT_EQ(module.version(), kWindowModuleAbiVersion);
    window::test::FakeHost host(RAVEL_TEST_STAGE_DIR);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    EXPECT_EQ(module.create(kWindowModuleAbiVersion + 1, host.Host()), nullptr);
    EXPECT_EQ(module.create(kWindowModuleAbiVersion, nullptr), nullptr);
    EXPECT_EQ(host.Logs().size(), 1U);
}

TEST_F(EntryTest, NoUsableDisplayGivesNoViewAndOneLogLine) {
    struct Case {
        const char* name;
        const char* platform;  // QT_QPA_PLATFORM, or null
        const char* display;   // DISPLAY, or null
    };
    const Case cases[] = {
        {"nothing set", nullptr, nullptr},
        {"a plugin that does not exist", "nosuchplatform", nullptr},
        {"an X server that does not answer", nullptr, ":9792"},
        {"xcb asked, no X server", "xcb", ":9792"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window::test::FakeHost host(RAVEL_TEST_STAGE_DIR);
        c.platform != nullptr ? ::setenv("QT_QPA_PLATFORM", c.platform, 1) : ::unsetenv("QT_QPA_PLATFORM");
        c.display != nullptr ? ::setenv("DISPLAY", c.display, 1) : ::unsetenv("DISPLAY");
        EXPECT_EQ(module.create(kWindowModuleAbiVersion, host.Host()), nullptr);
        EXPECT_EQ(host.Logs().size(), 1U);
    }
}

TEST_F(EntryTest, MissingResourceFileGivesNoView) {
    window::test::FakeHost host("/nonexistent-program-folder");
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    EXPECT_EQ(module.create(kWindowModuleAbiVersion, host.Host()), nullptr);
    ASSERT_FALSE(host.Logs().empty());
    EXPECT_NE(host.Logs().back().find("ddnsinterface.rcc"), std::string::npos);
}

TEST_F(EntryTest, OffscreenViewRunsItsLoopBesideTheController) {
    window::test::FakeHost host(RAVEL_TEST_STAGE_DIR);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    IMainWindowView* view = module.create(kWindowModuleAbiVersion, host.Host());
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(module.create(kWindowModuleAbiVersion, host.Host()), nullptr) << "one window per process";
    LoginFields read;
    std::jthread controller([&] {
        view->SetTitle("client");
        view->SetLoginFields({"erin", "pw", false});
        read = view->GetLoginFields();
        view->QuitGuiLoop();
    });
    EXPECT_EQ(view->RunGuiLoop(), 0);
    controller.join();
    EXPECT_EQ(read.userName, "erin");
    delete view;
}

}  // namespace
}  // namespace ravel
