// The NAT channel lists the service sends (the channel list of NAT user names, the mapping list of the
// accounts without client and of the cloud-client accounts) and the domain-names text the requests carry.
// Pure functions of their inputs: any thread may call them, and the fuzz targets drive them directly.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/records.h"
#include "ipc/segment_records.h"

namespace ravel {

// The mapping table as it stands in the first ten records of "NatMapInfo".
using NatMapTable = std::array<NatMapEntry, kNatMapTableEntries>;

// Prefix of every channel name: "pl_ddns" followed by a decimal channel number.
inline constexpr std::string_view kChannelNamePrefix = "pl_ddns";
// Most digits a channel number of the channel list may have: the name then fits a record's 20-byte field.
inline constexpr size_t kMaxChannelDigits = 12;

// One name of the channel list: the host label and zone it marks, and its channel name.
struct NatChannelEntry {
    std::string host;         // the full name up to its first '.'
    std::string zone;         // the rest after that '.'
    std::string channelName;  // "pl_ddns" followed by the entry's channel number
};

// Who hears about the entries while a list is read: each entry as read, and each entry left out with the
// reason. Either may be empty.
struct NatListObserver {
    std::function<void(std::string_view entry)> entry;
    std::function<void(std::string_view entry, std::string_view why)> skipped;
};

// The DomainNames text of the requests: "host.zone" for each named record of the groups in slot and
// record order, joined by ','. Empty when no record is named.
std::string BuildDomainNamesText(const DomainGroups& groups);

// Reads a channel list (the reply after "APIResult;"): entries separated by ';' (one at the very end adds
// none), each "full name,number". The entries kept are those whose full name has a non-empty host label
// and zone around its first '.', and whose number is 1 to kMaxChannelDigits decimal digits; every other
// entry is left out (and handed to observer.skipped). Entries come back in list order.
std::vector<NatChannelEntry> ParseNatChannelList(std::string_view list, const NatListObserver& observer = {});

// What a mapping list gave.
enum class NatMapParse {
    Complete,    // every entry was read (or ten were filled): table holds the filled entries
    ShortEntry,  // an entry of fewer than four fields ended the parse: table is all zero
};

// Reads a mapping list (the reply after "Result:00") into table, which starts all zero: entries separated
// by ';' (one at the very end adds none), fields by ','. An entry fills the next record from its fields
// (1 name, 2 channel, 3 address, 4 first value, 5 second value, 6 third value; 5 and 6 are 0 when absent
// or empty) when its address is a dotted IPv4 address, its name fits the record (255 bytes) and its
// numbers are decimal 32-bit values; any other entry is left out (handed to observer.skipped) and leaves
// no trace in the table. Reading stops once ten records are filled. filled receives the count.
NatMapParse ParseNatMapList(std::string_view list, NatMapTable& table, size_t& filled,
                            const NatListObserver& observer = {});

// True when the entry holds a mapping: its address text is a dotted IPv4 address.
bool IsNatMapped(const NatMapEntry& entry);

// True when the entry is all zero (holds nothing).
bool IsNatMapEntryEmpty(const NatMapEntry& entry);

// The index of the first entry of table that holds a mapping; table.size() when none does.
size_t FirstNatMapping(const NatMapTable& table);

}  // namespace ravel
