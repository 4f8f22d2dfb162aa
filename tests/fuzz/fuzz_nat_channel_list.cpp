// Fuzz target: the channel list of NAT user names. Every entry is either kept, with a non-empty host label
// without '.', a non-empty zone and a channel name that fits a record's field, or handed back as left out.
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/nat/nat_lists.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ravel;
    const std::string_view list(reinterpret_cast<const char*>(data), size);
    size_t seen = 0;
    size_t skipped = 0;
    NatListObserver observer;
    observer.entry = [&seen, list](std::string_view entry) {
        // Every entry lies within the list.
        if (entry.data() < list.data() || entry.data() + entry.size() > list.data() + list.size()) {
            __builtin_trap();
        }
        ++seen;
    };
    observer.skipped = [&skipped](std::string_view, std::string_view why) { skipped += why.empty() ? 0 : 1; };
    const auto entries = ParseNatChannelList(list, observer);
    if (entries.size() + skipped != seen) {
        __builtin_trap();
    }
    DomainRecord record{};
    for (const auto& entry : entries) {
        if (entry.host.empty() || entry.host.find('.') != std::string::npos || entry.zone.empty() ||
            entry.channelName.rfind(kChannelNamePrefix, 0) != 0 ||
            entry.channelName.size() >= sizeof record.channelName ||
            entry.channelName.size() == kChannelNamePrefix.size()) {
            __builtin_trap();
        }
    }
    return 0;
}
