// Diagnostic lines through the log library loaded from the program folder. Without the library every
// line is dropped and nothing else changes.
#pragma once

#include <cstdint>
#include <string_view>

namespace ravel::log {

// The modules that register with the log library: the web API client, the account engine, the rest.
enum class Module : uint8_t { DDNSApi = 0, CUser = 1, Ravel = 2 };

// The number the library gave the module (registered on first use); 255 when there is no library.
uint8_t ModuleNumber(Module module);

// True when a line of this module and level (1 to 5) would be written.
bool Enabled(Module module, int level);

// Formats one printf-style line, masks secrets (see AddSecret) and hands it to the library. Any thread.
void Write(Module module, int level, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// Sends this process's lines to sink instead of the log library (which is then never loaded): the service
// writes them into its own log file. Install it before the first line; null removes it. Lines reach the
// sink formatted and masked, with their level. Any thread.
void SetProcessSink(void (*sink)(int level, const char* line));

// Registers a text (a password, a digest of one) that must never reach a log line: every occurrence
// is written as "***". Values of password-like parameters ("pwd=", "password=" ...) are masked too.
void AddSecret(std::string_view secret);

// Masks secrets and password-like parameter values in text (exposed for tests).
void MaskSecrets(std::string& text);

// The base name "file.ext" of a __FILE__ path (the source file a line comes from), computed at compile
// time.
consteval const char* SourceName(const char* path) {
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/') {
            base = p + 1;
        }
    }
    return base;
}

}  // namespace ravel::log

// RAVEL_LOG(Ravel, 3, "CClass::Operation value[%s]\n", text)
#define RAVEL_LOG(module, level, ...)                                                                        \
    ::ravel::log::Write(::ravel::log::Module::module, (level), ::ravel::log::SourceName(__FILE__), __LINE__, \
                        __VA_ARGS__)
