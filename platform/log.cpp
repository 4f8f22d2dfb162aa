// Binding of the log library: loaded once per process from the program folder, modules registered on
// their first line, secrets masked before a line leaves the process.
#include "platform/log.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "base/text_util.h"
#include "platform/linux/dynlib.h"
#include "platform/linux/paths.h"
#include "platform/log_abi.h"

namespace ravel::log {
namespace {

constexpr size_t kMaxLineBytes = 4095;  // the longest line handed to the library

constexpr std::array<const char*, 3> kModuleNames = {"DDNSApi", "CUser", "Ravel"};

PLLogInstV2* Instance() {
    // Tried once per process; a missing library or entry leaves the instance empty for good.
    static PLLogInstV2* const instance = []() -> PLLogInstV2* {
        void* module = os::LoadModule(os::ProgramDir() + "/" PLLOG_LIBRARY_FILE);
        auto entry = reinterpret_cast<GetPLLogInstV2Fn>(os::ModuleEntry(module, PLLOG_ENTRY_NAME));
        PLLogInstV2* inst = entry != nullptr ? entry("1.0.0") : nullptr;
        return (inst != nullptr && inst->ops != nullptr) ? inst : nullptr;
    }();
    return instance;
}

std::array<std::atomic<int>, kModuleNames.size()> g_numbers = {-1, -1, -1};

std::atomic<void (*)(int, const char*)> g_sink{nullptr};

std::mutex g_secretsLock;
std::vector<std::string> g_secrets;

bool IsValueEnd(char c) {
    return c == '&' || c == ' ' || c == ']' || c == '\n' || c == '\t' || c == ';';
}

}  // namespace

uint8_t ModuleNumber(Module module) {
    const auto index = static_cast<size_t>(module);
    int number = g_numbers[index].load(std::memory_order_acquire);
    if (number >= 0) {
        return static_cast<uint8_t>(number);
    }
    PLLogInstV2* inst = Instance();
    number = inst != nullptr ? inst->ops->RegisterModule(inst, kModuleNames[index], 0, 0) : PLLOG_NO_MODULE;
    // Two first callers may both register; the library hands back the same number for the same name.
    g_numbers[index].store(number, std::memory_order_release);
    return static_cast<uint8_t>(number);
}

void SetProcessSink(void (*sink)(int level, const char* line)) {
    g_sink.store(sink, std::memory_order_release);
}

bool Enabled(Module module, int level) {
    if (g_sink.load(std::memory_order_acquire) != nullptr) {
        return level >= 1 && level <= 5;
    }
    PLLogInstV2* inst = Instance();
    if (inst == nullptr) {
        return false;
    }
    const uint8_t number = ModuleNumber(module);
    return number != PLLOG_NO_MODULE && inst->ops->IsEnabled(inst, number, level) != 0;
}

void Write(Module module, int level, const char* file, int line, const char* format, ...) {
    if (!Enabled(module, level)) {
        return;
    }
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    // va_start above initialises args; clang-tidy 14's checker misses it with g++'s compile flags.
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (n < 0) {
        va_end(again);
        return;
    }
    // The whole line is formatted and masked first, then cut: a secret that straddled the cut would
    // otherwise leave its start in the line.
    std::string text(static_cast<size_t>(n) + 1, '\0');
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
    std::vsnprintf(text.data(), text.size(), format, again);
    va_end(again);
    text.resize(static_cast<size_t>(n));
    MaskSecrets(text);
    text.resize(CutUtf8(text, kMaxLineBytes).size());
    if (const auto sink = g_sink.load(std::memory_order_acquire)) {
        sink(level, text.c_str());
        return;
    }
    PLLogInstV2* inst = Instance();
    inst->ops->Write(inst, ModuleNumber(module), level, file, line, "%s", text.c_str());
}

void AddSecret(std::string_view secret) {
    if (secret.empty()) {
        return;
    }
    std::lock_guard guard(g_secretsLock);
    for (const auto& known : g_secrets) {
        if (known == secret) {
            return;
        }
    }
    g_secrets.emplace_back(secret);
}

void MaskSecrets(std::string& text) {
    {
        std::lock_guard guard(g_secretsLock);
        for (const auto& secret : g_secrets) {
            for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
                text.replace(at, secret.size(), "***");
            }
        }
    }
    // Values of password-like parameters: "pwd=...", "password=...", "passwd=...", "pass=...", and
    // "PassPhrase=..." (a digest of the password).
    static constexpr std::array<std::string_view, 5> kKeys = {
        "password=", "passwd=", "pwd=", "pass=", "passphrase="};
    std::string lower(text);
    for (auto& c : lower) {
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    for (const auto key : kKeys) {
        for (size_t at = lower.find(key); at != std::string::npos; at = lower.find(key, at + 1)) {
            const size_t begin = at + key.size();
            size_t end = begin;
            while (end < text.size() && !IsValueEnd(text[end])) {
                ++end;
            }
            if (end > begin && text.compare(begin, end - begin, "***") != 0) {
                text.replace(begin, end - begin, "***");
                lower.replace(begin, end - begin, "***");
            }
        }
    }
}

}  // namespace ravel::log
