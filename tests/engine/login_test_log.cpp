// The captured debug log of a test program.
#include "tests/engine/login_test_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <system_error>

#include "platform/linux/files.h"
#include "platform/linux/paths.h"
#include "platform/log.h"
#include "tests/support/test_env.h"

namespace ravel::test {
namespace {

// The capture folder. It stays empty until LogCapture::SetUp runs, and DebugLogText returns
// nothing while it is empty.
std::string g_dir;

class LogCapture : public ::testing::Environment {
  public:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so pattern becomes the path of the created folder.
        std::string pattern = (std::filesystem::temp_directory_path() / "ravel-log-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        g_dir = pattern;
        // The library reads the level and the folder when it opens its file, at the first line.
        setenv("RAVEL_STATE_DIR", g_dir.c_str(), 1);
        setenv("RAVEL_LOG_LEVEL", "5", 1);
        // The override is in force only for the first log line, which opens the file, and is
        // removed right after.
        os::SetProgramDirOverride(StageDir());
        RAVEL_LOG(Ravel, 1, "test log capture\n");
        os::SetProgramDirOverride({});
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(g_dir, ec);
    }
};

std::string LogPath() {
    const std::string exe = os::ExecutablePath();
    // The log file is named after the executable's base name plus ".log", inside the capture
    // folder.
    return g_dir + "/" + exe.substr(exe.rfind('/') + 1) + ".log";
}

}  // namespace

bool CaptureDebugLog() {
    ::testing::AddGlobalTestEnvironment(new LogCapture);
    return true;
}

std::string DebugLogText() {
    return g_dir.empty() ? std::string() : os::ReadWholeFile(LogPath()).value_or(std::string());
}

size_t DebugLogMark() {
    return DebugLogText().size();
}

std::string DebugLogSince(size_t mark) {
    const std::string text = DebugLogText();
    // When the mark lies beyond the current text, the file was replaced meanwhile, so all of it is
    // returned.
    return mark <= text.size() ? text.substr(mark) : text;
}

}  // namespace ravel::test
