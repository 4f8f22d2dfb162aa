// The name cache file through the INI engine.
#include "engine/probe/name_cache.h"

#include "platform/linux/ini_file.h"
#include "platform/linux/paths.h"
#include "platform/utility.h"

namespace ravel {
namespace {

// Resolved under the state folder by NameCachePath.
constexpr const char* kNameCacheFile = "host.ini";
constexpr const char* kNameCacheSection = "DNSNames";

}  // namespace

std::string NameCachePath() {
    return os::StateFile(kNameCacheFile);
}

std::string FormatNameCacheValue(const std::vector<std::string>& addresses) {
    std::string value;
    for (const auto& address : addresses) {
        // Empty addresses are skipped. Worked example: at 241 bytes a 15-byte address would need
        // 257 bytes, which exceeds 255, so it is left out, while a later, shorter address may
        // still fit.
        if (address.empty() || value.size() + address.size() + 1 > kNameCacheValueMax) {
            continue;
        }
        value += address;
        value += ';';
    }
    return value;
}

size_t ParseNameCacheValue(std::string_view value, std::vector<std::string>& list) {
    // Only the first kNameCacheValueMax bytes are read, as a reader through the 256-byte buffer
    // would see them.
    value = value.substr(0, kNameCacheValueMax);
    size_t added = 0;
    while (!value.empty()) {
        const size_t semi = value.find(';');
        const std::string_view piece = value.substr(0, semi);
        if (!piece.empty() && IsDottedIPv4(piece)) {
            list.emplace_back(piece);
            ++added;
        }
        // A trailing ';' empties the text and ends the loop without a final empty piece.
        if (semi == std::string_view::npos) {
            break;
        }
        value.remove_prefix(semi + 1);
    }
    return added;
}

size_t ReadNameCache(const std::string& host, std::vector<std::string>& list, bool clear) {
    if (clear) {
        list.clear();
    }
    // One byte beyond the longest value leaves room for the terminator; the returned length, not
    // the terminator, marks where the text ends.
    char buffer[kNameCacheValueMax + 1] = {};
    const size_t length =
        os::GetProfileString(kNameCacheSection, host, "", buffer, sizeof buffer, NameCachePath());
    return ParseNameCacheValue(std::string_view(buffer, length), list);
}

bool WriteNameCache(const std::string& host, const std::vector<std::string>& addresses) {
    // The value is rebuilt whole, so earlier addresses of the host are replaced, never merged.
    return os::IniWrite(NameCachePath(), kNameCacheSection, host, FormatNameCacheValue(addresses));
}

}  // namespace ravel
