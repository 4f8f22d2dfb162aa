// ServiceLog: the service's diagnostic file in the state folder.
#include "service/service_log.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

#include "ipc/share_mem.h"
#include "platform/linux/files.h"
#include "platform/linux/paths.h"
#include "platform/log.h"
#include "platform/utility.h"

namespace ravel::service {
namespace {

constexpr const char* kServiceLogFile = "RavelService.log";
// Only this flag is shared, with no data ordered around it, so relaxed loads and stores are
// enough.
std::atomic<bool> g_echo{false};

// Returns at once unless echo is on or the debug flag is enabled. The milliseconds are not
// zero-padded: 12:03:05 and 7 ms give "12:03:05 7: ".
void WriteLine(const char* message) {
    const bool echo = g_echo.load(std::memory_order_relaxed);
    const bool toFile = CUtility::IsDebugEnabled();
    if (!echo && !toFile) {
        return;
    }
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "%.2u:%.2u:%.2u %u: ", static_cast<unsigned>(local.tm_hour),
                  static_cast<unsigned>(local.tm_min), static_cast<unsigned>(local.tm_sec),
                  static_cast<unsigned>(ms));
    const std::string line = std::string(prefix) + message;
    if (toFile) {
        os::AppendToFile(os::StateFile(kServiceLogFile), line, 0660);
    }
    if (echo) {
        std::fputs(line.c_str(), stderr);
    }
}

void LibraryLine(int /*level*/, const char* line) {
    WriteLine(line);
}

void SectionLine(const char* line) {
    WriteLine(line);
}

}  // namespace

// The message is cut to 1023 bytes first. Known secrets are masked in the formatted text before it
// reaches the file or standard error.
void ServiceLog(const char* format, ...) {
    char message[1024];
    va_list args;
    va_start(args, format);
    // va_start above initialises args; clang-tidy 14's checker misses it with g++'s compile flags.
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    std::string text(message);
    log::MaskSecrets(text);  // a password never reaches the file, whoever formats it
    WriteLine(text.c_str());
}

void SetServiceLogEcho(bool on) {
    g_echo.store(on, std::memory_order_relaxed);
}

// Log-library lines and shared-section lines both go through WriteLine. They get the same prefix
// and the same conditions, but they are not masked.
void RouteProcessLinesToServiceLog() {
    log::SetProcessSink(&LibraryLine);
    SetShareMemServiceLog(&SectionLine);
}

}  // namespace ravel::service
