// Fuzz target: the name cache file "host.ini" as the reader sees it: an INI text whose "DNSNames" value of
// a host is split into addresses.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/probe/name_cache.h"
#include "platform/linux/ini_file.h"
#include "platform/utility.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The first line names the host; the rest is the file.
    const size_t nl = text.find('\n');
    const std::string_view host = nl == std::string_view::npos ? std::string_view("h") : text.substr(0, nl);
    const std::string_view body = nl == std::string_view::npos ? text : text.substr(nl + 1);
    const auto doc = ravel::IniDocument::Parse(body);
    const auto value = doc.Get("DNSNames", host);
    for (const std::string_view v : {value ? std::string_view(*value) : std::string_view(), body}) {
        std::vector<std::string> list;
        const size_t added = ravel::ParseNameCacheValue(v, list);
        if (added != list.size() || added > ravel::kNameCacheValueMax / 8 + 1) {
            __builtin_trap();
        }
        for (const auto& address : list) {
            if (!ravel::IsDottedIPv4(address)) {
                __builtin_trap();
            }
        }
        // What is written reads back as the same addresses, as far as they fit.
        std::vector<std::string> back;
        ravel::ParseNameCacheValue(ravel::FormatNameCacheValue(list), back);
        if (back.size() > list.size() || !std::equal(back.begin(), back.end(), list.begin())) {
            __builtin_trap();
        }
    }
    return 0;
}
