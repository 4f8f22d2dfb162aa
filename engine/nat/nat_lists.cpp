// Reading the NAT channel and mapping lists, and the domain-names text of their requests.
#include "engine/nat/nat_lists.h"

#include <charconv>
#include <cstdint>
#include <cstring>

#include "platform/utility.h"

namespace ravel {
namespace {

// Walks the pieces of text between delim characters: an empty piece between two delimiters counts, a
// delimiter at the very end adds none, an empty text has none.
class Pieces {
  public:
    // done_ starts true for an empty text so it yields no piece at all; ";" by contrast yields one
    // empty piece, and "a;;b;" yields "a", "" and "b".
    Pieces(std::string_view text, char delim) : rest_(text), delim_(delim), done_(text.empty()) {}

    bool Next(std::string_view& piece) {
        if (done_) {
            return false;
        }
        const size_t at = rest_.find(delim_);
        if (at == std::string_view::npos) {
            piece = rest_;
            done_ = true;
            return true;
        }
        piece = rest_.substr(0, at);
        rest_.remove_prefix(at + 1);
        // An empty rest here means the delimiter just removed was the text's last character, so
        // ending now keeps a trailing delimiter from adding an empty piece.
        done_ = rest_.empty();
        return true;
    }

  private:
    std::string_view rest_;
    char delim_;
    bool done_;
};

bool AllDigits(std::string_view text) {
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// A decimal 32-bit value (an optional '-' and digits, nothing else).
bool ParseInt32(std::string_view text, int32_t& value) {
    const char* end = text.data() + text.size();
    // from_chars takes an optional '-' and digits only, with no '+' or spaces; ec is set when no
    // digit starts the text or the value overflows int32, and ptr == end rejects trailing
    // characters, as in "12a".
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return !text.empty() && ec == std::errc() && ptr == end;
}

void Skip(const NatListObserver& observer, std::string_view entry, std::string_view why) {
    if (observer.skipped) {
        observer.skipped(entry, why);
    }
}

// Fills one record from the fields of an entry; the reason when the entry cannot be taken.
const char* FillEntry(const std::vector<std::string_view>& fields, NatMapEntry& out) {
    // The record is built in a zeroed local and copied to out only when every check passes, so a
    // rejected entry leaves out as it was. The caller must pass at least four fields; a fifth or
    // sixth that is absent or empty leaves its value 0.
    NatMapEntry entry{};
    // Rejecting a name as long as the field keeps at least one zero byte after the copied name, so
    // the name stays terminated.
    if (fields[0].size() >= sizeof entry.name) {
        return "name too long";
    }
    if (!ParseInt32(fields[1], entry.channel)) {
        return "channel not a number";
    }
    if (!IsDottedIPv4(fields[2])) {
        return "address not a dotted IPv4 address";
    }
    if (!ParseInt32(fields[3], entry.firstValue)) {
        return "first value not a number";
    }
    if (fields.size() > 4 && !fields[4].empty() && !ParseInt32(fields[4], entry.secondValue)) {
        return "second value not a number";
    }
    if (fields.size() > 5 && !fields[5].empty() && !ParseInt32(fields[5], entry.thirdValue)) {
        return "third value not a number";
    }
    std::memcpy(entry.name, fields[0].data(), fields[0].size());
    std::memcpy(entry.address, fields[2].data(), fields[2].size());  // at most 15 bytes: dotted IPv4
    out = entry;
    return nullptr;
}

}  // namespace

std::string BuildDomainNamesText(const DomainGroups& groups) {
    std::string text;
    for (const auto& group : groups) {
        if (!group) {
            continue;
        }
        for (const DomainRecord& record : group->records) {
            if (record.IsFree()) {
                continue;
            }
            text += record.Host();
            text += '.';
            text += group->Name();
            text += ',';
        }
    }
    if (!text.empty()) {
        text.pop_back();
    }
    return text;
}

std::vector<NatChannelEntry> ParseNatChannelList(std::string_view list, const NatListObserver& observer) {
    std::vector<NatChannelEntry> entries;
    Pieces pieces(list, ';');
    std::string_view piece;
    while (pieces.Next(piece)) {
        if (observer.entry) {
            observer.entry(piece);
        }
        // Only the first ',' splits, so in "a.b,1,2" the number is "1,2", which fails the digit
        // check and is skipped.
        const size_t comma = piece.find(',');
        if (comma == std::string_view::npos) {
            Skip(observer, piece, "no channel number");
            continue;
        }
        const std::string_view fullName = piece.substr(0, comma);
        const std::string_view number = piece.substr(comma + 1);
        if (number.empty() || number.size() > kMaxChannelDigits || !AllDigits(number)) {
            Skip(observer, piece, "channel number not 1 to 12 digits");
            continue;
        }
        const size_t dot = fullName.find('.');
        if (dot == std::string_view::npos || dot == 0 || dot + 1 == fullName.size()) {
            Skip(observer, piece, "name without host label and zone");
            continue;
        }
        NatChannelEntry entry;
        entry.host = fullName.substr(0, dot);
        entry.zone = fullName.substr(dot + 1);
        entry.channelName = std::string(kChannelNamePrefix) + std::string(number);
        entries.push_back(std::move(entry));
    }
    return entries;
}

NatMapParse ParseNatMapList(std::string_view list, NatMapTable& table, size_t& filled,
                            const NatListObserver& observer) {
    table = NatMapTable{};
    filled = 0;
    Pieces pieces(list, ';');
    std::string_view piece;
    std::vector<std::string_view> fields;
    // Once every record is filled the loop ends, and later entries are neither read nor handed to
    // the observer.
    while (filled < table.size() && pieces.Next(piece)) {
        if (observer.entry) {
            observer.entry(piece);
        }
        fields.clear();
        Pieces split(piece, ',');
        std::string_view field;
        while (split.Next(field)) {
            fields.push_back(field);
            // Fields beyond the sixth are never split off, so a long entry costs no more than six
            // views.
            if (fields.size() == 6) {
                break;  // further fields carry nothing of ours
            }
        }
        // A short entry clears even the records that earlier valid entries filled, so the caller
        // sees an empty table and a zero count.
        if (fields.size() < 4) {
            table = NatMapTable{};
            filled = 0;
            return NatMapParse::ShortEntry;
        }
        // A rejected entry leaves filled as it was, and FillEntry did not touch table[filled], so
        // the next entry tries the same record and no gap remains.
        if (const char* why = FillEntry(fields, table[filled]); why != nullptr) {
            Skip(observer, piece, why);
            continue;
        }
        ++filled;
    }
    return NatMapParse::Complete;
}

bool IsNatMapped(const NatMapEntry& entry) {
    return IsDottedIPv4(entry.Address());
}

bool IsNatMapEntryEmpty(const NatMapEntry& entry) {
    // A byte comparison against a value-initialized record: any nonzero byte anywhere in the
    // record, the unused tail of the name included, makes the entry count as not empty.
    static const NatMapEntry kZero{};
    return std::memcmp(&entry, &kZero, sizeof entry) == 0;
}

// table.size() stands for "no mapping", so callers must compare the result with it before
// indexing.
size_t FirstNatMapping(const NatMapTable& table) {
    for (size_t k = 0; k < table.size(); ++k) {
        if (IsNatMapped(table[k])) {
            return k;
        }
    }
    return table.size();
}

}  // namespace ravel
