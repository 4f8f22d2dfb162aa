// The log library: hands out one instance whose lines go through spdlog to a rotating file in the state
// folder, one file per program (and per account for the client and the proxy client). The enabled level comes
// from $RAVEL_LOG_LEVEL, else from the file "loglevel" in the state folder, else 3; 0 silences everything.
// The log file is opened close-on-exec: no program we start gets a handle on it. (The library is used
// header-only for this, so the definition reaches the code that opens the file.)
#define SPDLOG_PREVENT_CHILD_FD
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "platform/log_abi.h"

namespace {

constexpr int kDefaultLevel = 3;
constexpr size_t kMaxFileBytes = 1u << 20;
constexpr size_t kMaxFiles = 3;
constexpr size_t kMaxModules = 254;  // numbers 0..253; 255 means "no module"

std::string StateDir() {
    const char* env = std::getenv("RAVEL_STATE_DIR");
    std::string dir = (env != nullptr && *env != '\0') ? env : "/var/lib/ravel";
    while (dir.size() > 1 && dir.back() == '/') {
        dir.pop_back();
    }
    return dir;
}

// Keeps letters, digits and ".-_@" so that a name can never leave the state folder.
std::string SafeName(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '-' || c == '_' || c == '@';
        out += ok ? c : '_';
    }
    return out.substr(0, 64);
}

// "<program>.log", or "<program>-<account>.log" for the client and the proxy client, whose first plain
// argument is the account (the proxy client's: its user name); "RavelService-modules.log" for the service.
std::string LogFileName() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string argv0;
    std::getline(in, argv0, '\0');
    std::string program = argv0.substr(argv0.rfind('/') + 1);
    if (program.empty()) {
        program = "ravel";
    }
    std::string name = SafeName(program);
    if (program == "pelorinDDNS" || program == "ZURizUveviDavari") {
        for (std::string arg; std::getline(in, arg, '\0');) {
            if (!arg.empty() && arg[0] != '-') {
                name += "-" + SafeName(arg);
                break;
            }
        }
    }
    // The service writes its own "RavelService.log" (only while the debug flag file exists); lines of
    // modules it loads go to a file of another name, so the two never share one.
    if (program == "RavelService") {
        name += "-modules";
    }
    return name + ".log";
}

int InitialLevel() {
    std::string text;
    if (const char* env = std::getenv("RAVEL_LOG_LEVEL"); env != nullptr && *env != '\0') {
        text = env;
    } else {
        std::ifstream in(StateDir() + "/loglevel");
        std::getline(in, text);
    }
    if (text.empty() || text[0] < '0' || text[0] > '9') {
        return kDefaultLevel;
    }
    return text[0] - '0';
}

spdlog::level::level_enum ToSpdLevel(int level) {
    switch (level) {
        case 1:
            return spdlog::level::err;
        case 2:
            return spdlog::level::warn;
        case 3:
            return spdlog::level::info;
        case 4:
            return spdlog::level::debug;
        default:
            return spdlog::level::trace;
    }
}

struct LogLibrary {
    PLLogInstV2 inst{};
    std::atomic<int> level{kDefaultLevel};
    std::mutex lock;  // guards names and the logger's creation
    std::array<std::string, kMaxModules> names;
    size_t count = 0;
    std::shared_ptr<spdlog::logger> logger;

    std::shared_ptr<spdlog::logger> Logger() {
        std::lock_guard guard(lock);
        if (!logger) {
            try {
                auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
                    StateDir() + "/" + LogFileName(), kMaxFileBytes, kMaxFiles);
                logger = std::make_shared<spdlog::logger>("ravel", std::move(sink));
                logger->set_level(spdlog::level::trace);
                logger->set_pattern("%Y-%m-%d %H:%M:%S.%e %P/%t %v");
                logger->flush_on(spdlog::level::trace);
            } catch (const std::exception& e) {
                // No file: lines are dropped; say so once.
                std::fprintf(stderr, "DADazEdi: cannot open the log file: %s\n", e.what());
                logger = std::make_shared<spdlog::logger>("ravel-null");
            }
        }
        return logger;
    }
};

LogLibrary& Library() {
    static LogLibrary* const library = new LogLibrary();  // never destroyed: lines may come during exit
    return *library;
}

void OpFlush(PLLogInstV2* /*self*/) {
    if (auto logger = Library().Logger()) {
        logger->flush();
    }
}

unsigned char OpRegisterModule(PLLogInstV2* /*self*/, const char* name, int /*reserved1*/,
                               int /*reserved2*/) {
    LogLibrary& lib = Library();
    if (name == nullptr) {
        return PLLOG_NO_MODULE;
    }
    std::lock_guard guard(lib.lock);
    for (size_t i = 0; i < lib.count; ++i) {
        if (lib.names[i] == name) {
            return static_cast<unsigned char>(i);
        }
    }
    if (lib.count == kMaxModules) {
        return PLLOG_NO_MODULE;
    }
    lib.names[lib.count] = std::string(name).substr(0, 32);
    return static_cast<unsigned char>(lib.count++);
}

void OpSetLevel(PLLogInstV2* /*self*/, int level) {
    Library().level.store(level, std::memory_order_relaxed);
}

int OpIsEnabled(PLLogInstV2* /*self*/, unsigned char module, int level) {
    return module != PLLOG_NO_MODULE && level >= 1 &&
           level <= Library().level.load(std::memory_order_relaxed);
}

__attribute__((format(printf, 6, 7))) void OpWrite(PLLogInstV2* self, unsigned char module, int level,
                                                   const char* file, int line, const char* format, ...) {
    if (format == nullptr || OpIsEnabled(self, module, level) == 0) {
        return;
    }
    char text[4096];
    va_list args;
    va_start(args, format);
    // va_start above initialises args; clang-tidy 14's checker misses it with g++'s compile flags.
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) {
        return;
    }
    size_t len = std::min(static_cast<size_t>(n), sizeof text - 1);
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r')) {
        --len;
    }
    LogLibrary& lib = Library();
    std::string moduleName;
    {
        std::lock_guard guard(lib.lock);
        moduleName = module < lib.count ? lib.names[module] : "?";
    }
    auto logger = lib.Logger();
    logger->log(ToSpdLevel(level), "{} L{} {}:{} {}", moduleName, level, file != nullptr ? file : "?", line,
                std::string_view(text, len));
}

const PLLogOpsV2 kOps = {OpFlush, OpRegisterModule, OpSetLevel, OpIsEnabled, OpWrite};

}  // namespace

extern "C" __attribute__((visibility("default"))) PLLogInstV2* getPLLogInstV2(const char* version) {
    // Interface version 1.x only.
    if (version == nullptr || version[0] != '1' || (version[1] != '\0' && version[1] != '.')) {
        return nullptr;
    }
    LogLibrary& lib = Library();
    static std::once_flag once;
    std::call_once(once, [&lib] {
        lib.inst.ops = &kOps;
        lib.level.store(InitialLevel(), std::memory_order_relaxed);
    });
    return &lib.inst;
}
