// scripts/screenshots.sh: every named picture is written, is a PNG of its window's size and shows a
// drawn window (not a blank one); the script leaves no process or temporary folder behind, also when it is
// stopped half-way. Skips without Xvfb.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <QSet>
#include <QSize>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "tests/support/desktop_session.h"
#include "tests/support/test_env.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kScript = std::string(RAVEL_TEST_SOURCE_DIR) + "/scripts/screenshots.sh";
const std::string kBuild = RAVEL_TEST_BUILD_DIR;

// The script's temporary folders (it makes one per run).
std::set<std::string> WorkFolders() {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator("/tmp")) {
        if (entry.path().filename().string().starts_with("ravel-shots-work-")) {
            names.insert(entry.path().string());
        }
    }
    return names;
}

// Processes whose command line names one of the script's temporary folders (its bus, tray host, service).
std::string ProcessesOfWorkFolders() {
    std::string found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::string line = ReadText("/proc/" + pid + "/cmdline");
        std::replace(line.begin(), line.end(), '\0', ' ');
        if (line.find("/tmp/ravel-shots-work-") != std::string::npos) {
            found += pid + ": " + line + "\n";
        }
    }
    return found;
}

int DistinctColours(const QImage& image) {
    QSet<QRgb> colours;
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < rgb.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
        for (int x = 0; x < rgb.width(); ++x) {
            colours.insert(row[x]);
        }
    }
    return static_cast<int>(colours.size());
}

class ScreenshotsTest : public IsolatedTest {
  protected:
    void SetUp() override {
        if (!XvfbServer::Available()) {
            GTEST_SKIP() << "Xvfb is not installed";
        }
        IsolatedTest::SetUp();
        before_ = WorkFolders();
    }
    void ExpectNothingLeft() {
        EXPECT_EQ(WorkFolders(), before_);
        EXPECT_EQ(ProcessesOfWorkFolders(), "");
    }
    std::set<std::string> before_;
};

TEST_F(ScreenshotsTest, EveryShotIsAPngOfItsWindowShowingADrawnWindow) {
    const std::string out = MakeTempDir("shots");
    std::string output;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(RunCommand({"/bin/bash", kScript, "--out", out, "--build", kBuild}, &output), 0) << output;
    const auto took = std::chrono::steady_clock::now() - started;
    std::printf("screenshots.sh took %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

    struct Shot {
        const char* name;
        QSize min;  // the window's least size
        QSize max;  // at most the screen
    };
    // The main window is at least its resource size; the menu, the boxes and the dialogs fit on the screen.
    const Shot shots[] = {
        {"account", {500, 380}, {800, 600}},
        {"tray-menu", {60, 60}, {400, 500}},
        {"login", {500, 380}, {800, 600}},
        {"about", {120, 60}, {600, 450}},
        {"log", {200, 120}, {800, 600}},
        {"options", {150, 200}, {800, 600}},
        {"change-password", {150, 80}, {800, 600}},
    };
    for (const Shot& shot : shots) {
        SCOPED_TRACE(shot.name);
        const std::string path = out + "/" + shot.name + ".png";
        ASSERT_TRUE(fs::exists(path)) << output;
        EXPECT_EQ(ReadText(path).substr(0, 8), "\x89PNG\r\n\x1a\n");
        const QImage image(QString::fromStdString(path), "PNG");
        ASSERT_FALSE(image.isNull());
        EXPECT_GE(image.width(), shot.min.width());
        EXPECT_GE(image.height(), shot.min.height());
        EXPECT_LE(image.width(), shot.max.width());
        EXPECT_LE(image.height(), shot.max.height());
        // Text, frames and controls: many colours (a blank or black picture has one or two).
        EXPECT_GT(DistinctColours(image), 8);
    }
    // Both panels are pictures of the same window, and not the same picture.
    const QImage account(QString::fromStdString(out + "/account.png"));
    const QImage login(QString::fromStdString(out + "/login.png"));
    EXPECT_EQ(account.size(), login.size());
    EXPECT_NE(account, login);
    ExpectNothingLeft();
}

TEST_F(ScreenshotsTest, StoppedHalfWayItLeavesNothingBehind) {
    const std::string out = MakeTempDir("shots");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setpgid(0, 0);
        execl("/bin/bash", "bash", kScript.c_str(), "--out", out.c_str(), "--build", kBuild.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    setpgid(pid, pid);
    // Once the X server, the bus and the tray host run (the client's tray icon has registered), the run
    // is stopped as a terminal's Ctrl+C stops it: the whole group.
    const bool running = Until(
        [&] {
            for (const std::string& folder : WorkFolders()) {
                if (before_.count(folder) == 0 &&
                    ReadText(folder + "/tray/events").find("registered") != std::string::npos) {
                    return true;
                }
            }
            return false;
        },
        30s, 20ms);
    EXPECT_TRUE(running);
    kill(-pid, SIGINT);
    int status = 0;
    const bool ended = Until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30s, 20ms);
    if (!ended) {
        kill(-pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(ended);
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a stopped run is not a success";
    ExpectNothingLeft();
}

}  // namespace
}  // namespace ravel::test
