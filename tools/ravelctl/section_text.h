// The lines ravelctl prints for the shared sections: one item per line, fields separated by tabs, every
// text escaped so that it stays within its field and its line, whatever another process wrote.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/records.h"
#include "ipc/segment_records.h"

namespace ravelctl {

// The text with backslashes, tabs and other control characters written as escapes ("\\", "\x09").
std::string Escaped(std::string_view text);

// A session identifier shown without giving it away: empty stays empty, otherwise at most its first four
// characters (never more than half of it) followed by "***".
std::string MaskedSid(std::string_view sid);

// What "ravelctl status" shows, as read from the sections.
struct StatusView {
    ravel::StatusTexts status{};                     // record 0 of "ServiceStatus"
    std::string kind;                                // "UserIsVipOrNot"
    ravel::LoginKeys keys{};                         // record 0 of "UserCheckID"
    std::string message;                             // "MessageBox"
    std::span<const ravel::DomainGroup> domainList;  // the records of "DomainList"
};

// "status\t<slot>\t<text>" for the seven texts, "kind\t<text>", "key\t...", "randText\t...", "NS\t...",
// "sid\t<masked>", "message\t<text>", then for each group (up to the first empty name)
// "group\t<g>\t<zone>\t<start date>\t<expiry>" followed by "host\t<g>\t<host>.<zone>\t<address>\t<bServed>\t
// <bLocalIP>" for each of its records that is not free.
std::vector<std::string> StatusLines(const StatusView& view);

// "nat\t<k>\t<channel>\t<address>\t<first>\t<second>\t<third>\t<name>" for each record k of the mapping
// table (the first ten records of "NatMapInfo") that is not all zero.
std::vector<std::string> NatMapLines(std::span<const ravel::NatMapEntry> records);

// The proxy client's state file of the account ("proxy-<account>.state" in the state folder), one
// "proxy<TAB>key=value" line per line of it (at most 64 lines of 512 bytes), then "proxy<TAB>alive=1|0" by
// whether its recorded process still runs. Nothing when there is no state file.
std::vector<std::string> ProxyStateLines(std::string_view account);

// "type\t<n>", "time\t<text>", "message\t<text>" for a "LogList" entry.
std::vector<std::string> LogLines(const ravel::LogListEntry& entry);

// "<code>\t<name>" for a code from the client to the UI ("unknown" for codes outside the table).
std::string UIMessageLine(int32_t code);

}  // namespace ravelctl
