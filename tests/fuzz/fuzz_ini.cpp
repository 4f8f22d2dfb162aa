// Fuzz target: the INI reader and writer on any bytes.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/linux/ini_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The first line names the section and key to look up; the rest is the file.
    const size_t nl = text.find('\n');
    const std::string_view probe = nl == std::string_view::npos ? text : text.substr(0, nl);
    const std::string_view body = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const size_t eq = probe.find('=');
    const std::string_view section = probe.substr(0, eq);
    const std::string_view key = eq == std::string_view::npos ? std::string_view("k") : probe.substr(eq + 1);

    auto doc = ravel::IniDocument::Parse(body);
    (void)doc.Get(section, key);
    (void)doc.Keys(section);
    // A write then read must give back exactly what was written.
    if (doc.Set(section, key, "value")) {
        auto again = ravel::IniDocument::Parse(doc.Serialize());
        const auto got = again.Get(section, key);
        if (!got || *got != "value") {
            __builtin_trap();
        }
    }
    doc.Erase(section, key);
    (void)doc.Serialize();
    return 0;
}
