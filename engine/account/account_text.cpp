// The login reply, domain-list and submission text formats of the account, and the expiry rule.
#include "engine/account/account_text.h"

#include <cstring>
#include <utility>

#include "base/text_util.h"
#include "platform/log.h"

namespace ravel {
namespace {

// The host name carried by a group's last record when the account has run out; ParseGroup compares
// against it.
constexpr std::string_view kExpiredHost = "expired";

// A missing piece reads as empty. A record with only host and address therefore gets an empty tag
// and no flag instead of failing.
std::string_view PieceOr(const std::vector<std::string_view>& pieces, size_t index) {
    return index < pieces.size() ? pieces[index] : std::string_view();
}

// Copies text into a fixed field. An empty view may have no data pointer, which CopyToField would hand to
// memcpy; it is passed as "" instead.
template <size_t N>
void CopyField(char (&field)[N], std::string_view text) {
    CopyToField(field, N, text.empty() ? std::string_view("") : text);
}

// Fills one zero-filled group from "name,startDate,expiry|record|record...".
void ParseGroup(std::string_view text, DomainGroup& group, bool& clearExpired,
                const DomainOptionLoader& loadOption) {
    // pieces[0] is the "name,startDate,expiry" header and each later piece is one record. An empty
    // text has no pieces, so the group stays as it was given.
    const auto pieces = SplitPieces(text, '|');
    if (pieces.empty()) {
        return;
    }
    const auto header = SplitPieces(pieces[0], ',');
    CopyField(group.name, PieceOr(header, 0));
    CopyField(group.startDate, PieceOr(header, 1));
    CopyField(group.expiry, PieceOr(header, 2));

    // lastHost is updated even for records past the limit, so the expired test below sees the true
    // last record and not the twentieth.
    size_t used = 0;
    size_t leftOut = 0;
    std::string_view lastHost;
    for (size_t i = 1; i < pieces.size(); ++i) {
        const auto fields = SplitPieces(pieces[i], ',');
        lastHost = PieceOr(fields, 0);
        if (used == kMaxDomainRecords) {
            ++leftOut;
            continue;
        }
        DomainRecord& record = group.records[used++];
        CopyField(record.host, PieceOr(fields, 0));
        CopyField(record.address, PieceOr(fields, 1));
        CopyField(record.tag, PieceOr(fields, 2));
        const std::string_view flag = PieceOr(fields, 3);
        record.flagChar = flag.empty() ? '\0' : flag[0];
        record.dirty = 0;
        // Only named records load their switches. Free records keep whatever the group was filled
        // with.
        if (!record.IsFree()) {
            bool served = false;
            bool localIP = false;
            loadOption(FullName(group, record), served, localIP);
            record.bServed = served ? 1 : 0;
            record.bLocalIP = localIP ? 1 : 0;
        }
    }
    if (leftOut > 0) {
        RAVEL_LOG(CUser, 3, "ParseDomainList group:%s records after the twentieth left out:%zu\n",
                  std::string(group.Name()).c_str(), leftOut);
    }
    // A group whose last record is not the "expired" marker shows the account is usable.
    if (pieces.size() > 1 && lastHost != kExpiredHost) {
        // This is only ever set here, never reset, so the caller's flag stays true once any group
        // shows the account is usable.
        clearExpired = true;
    }
}

}  // namespace

// The loop stops once start reaches the end. For "a||b|" this gives "a", "", "b": the empty middle
// piece is kept and the trailing delimiter adds nothing.
std::vector<std::string_view> SplitPieces(std::string_view text, char delim) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (start < text.size()) {
        const size_t at = text.find(delim, start);
        if (at == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    return pieces;
}

void ParseLoginKeys(std::string_view reply, LoginKeys& keys) {
    std::memset(&keys, 0, sizeof keys);
    // With no '%', find returns npos and substr keeps the whole reply.
    const std::string_view values = reply.substr(0, reply.find('%'));
    for (const std::string_view item : SplitPieces(values, '&')) {
        const size_t eq = item.find('=');
        const std::string_view name = item.substr(0, eq);
        const std::string_view value =
            eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
        if (EqualsNoCase(name, "key")) {
            CopyField(keys.key, value);
        } else if (EqualsNoCase(name, "randText")) {
            CopyField(keys.randText, value);
        } else if (EqualsNoCase(name, "NS")) {
            CopyField(keys.NS, value);
        } else if (EqualsNoCase(name, "sid")) {
            CopyField(keys.sid, value);
        }
    }
}

bool ParseDomainList(std::string_view text, DomainGroups& groups, bool& clearExpired,
                     const DomainOptionLoader& loadOption) {
    // Returning here happens before the slots are reset, so an empty text leaves the earlier
    // groups in place.
    if (text.empty()) {
        return false;
    }
    // Every slot is emptied first, so a new list with fewer groups than the last one leaves no old
    // groups behind.
    for (auto& slot : groups) {
        slot.reset();
    }
    // The same text may be a whole login reply: its domain list follows the login values and '%'. A
    // reply whose list is empty ("key=...%") gives no groups, not a group made of the login values.
    const size_t percent = text.find('%');
    std::string_view list = text.substr(0, percent);
    // For a reply like "key=k&sid=s%<list>%tail", the list is the text between the two '%' signs.
    // For "key=k%", that part is empty, so no groups are made. A text whose part before '%' lacks
    // "key=" is taken as the list itself.
    if (percent != std::string_view::npos && list.find("key=") != std::string_view::npos) {
        list = text.substr(percent + 1);
        list = list.substr(0, list.find('%'));
    }
    const auto groupTexts = SplitPieces(list, '#');
    size_t slot = 0;
    for (const std::string_view groupText : groupTexts) {
        // The eleventh group ends the loop. The log counts every group from there on, not only the
        // eleventh.
        if (slot == kMaxDomainGroups) {
            RAVEL_LOG(CUser, 3, "ParseDomainList groups after the tenth left out:%zu\n",
                      groupTexts.size() - kMaxDomainGroups);
            break;
        }
        ParseGroup(groupText, groups[slot++].emplace(), clearExpired, loadOption);
    }
    return true;
}

namespace {

// UnParse's work; the records left out are also listed (as slot and record index) when leftOutAt is given,
// and saveOption may be empty (no switches stored).
size_t UnParseInto(const DomainGroups& groups, std::string& out, const DomainOptionSaver& saveOption,
                   std::vector<std::pair<size_t, size_t>>* leftOutAt) {
    out.clear();
    size_t leftOut = 0;
    for (size_t slot = 0; slot < groups.size(); ++slot) {
        if (!groups[slot]) {
            continue;
        }
        const DomainGroup& group = *groups[slot];
        // The '#' depends on the slot index, not on whether something was already written. A text
        // whose slot 0 sends nothing therefore starts with '#'.
        std::string head = slot > 0 ? "#" : "";
        head.append(group.Name()).append(",").append(group.StartDate()).append(",").append(group.Expiry());
        std::string records;
        for (size_t index = 0; index < kMaxDomainRecords; ++index) {
            const DomainRecord& record = group.records[index];
            if (record.IsFree()) {
                continue;
            }
            const std::string fullName = FullName(group, record);
            // Switches are saved for every named record, including those that are not sent below.
            if (saveOption) {
                saveOption(fullName, record.bServed != 0, record.bLocalIP != 0);
                RAVEL_LOG(CUser, 2, "UnParse SetDomainOption fullName:%s bServed:%d bLocalIP:%d\n",
                          fullName.c_str(), record.bServed, record.bLocalIP);
            }
            // Only records that are both dirty and following this machine (bLocalIP) go into the
            // text.
            if (record.dirty == 0 || record.bLocalIP == 0) {
                continue;
            }
            std::string piece = "|";
            piece.append(record.Host()).append(",").append(record.Address()).append(",").append(record.Tag());
            piece.append(",");
            if (record.flagChar != '\0') {
                piece.push_back(record.flagChar);
            }
            // Whole records only: one that would overflow the text waits for a later submission.
            if (out.size() + head.size() + records.size() + piece.size() > kMaxSubmissionText) {
                ++leftOut;
                if (leftOutAt != nullptr) {
                    leftOutAt->emplace_back(slot, index);
                }
                RAVEL_LOG(CUser, 4, "UnParse record left out, text full fullName:%s\n", fullName.c_str());
                continue;
            }
            records += piece;
        }
        // A group with nothing to send contributes no header either.
        if (records.empty()) {
            RAVEL_LOG(CUser, 2, "UnParse :strDst is emtpty\n");
            continue;
        }
        out += head;
        out += records;
    }
    return leftOut;
}

}  // namespace

size_t UnParse(const DomainGroups& groups, std::string& out, const DomainOptionSaver& saveOption) {
    return UnParseInto(groups, out, saveOption, nullptr);
}

std::vector<std::string> UnParseAll(const DomainGroups& groups, const DomainOptionSaver& saveOption) {
    std::vector<std::string> texts;
    // It works on a copy, so the caller's dirty flags are left untouched.
    DomainGroups rest = groups;
    DomainOptionSaver save = saveOption;
    for (;;) {
        std::string text;
        std::vector<std::pair<size_t, size_t>> leftOutAt;
        (void)UnParseInto(rest, text, save, &leftOutAt);
        save = nullptr;  // the switches are stored once
        // A record alone always fits, so every round sends at least one record and the loop ends.
        const bool done = leftOutAt.empty() || text.empty();
        if (!text.empty()) {
            texts.push_back(std::move(text));
        }
        if (done) {
            break;
        }
        // The next round: only the records this one left out.
        DomainGroups next = rest;
        // All dirty flags are cleared, then only the left-out records get theirs back, so the next
        // round sends exactly those records.
        for (auto& group : next) {
            if (group) {
                for (DomainRecord& record : group->records) {
                    record.dirty = 0;
                }
            }
        }
        for (const auto& [slot, index] : leftOutAt) {
            next[slot]->records[index].dirty = rest[slot]->records[index].dirty;
        }
        rest = next;
    }
    return texts;
}

// The text is split at '-', so "yyyy-mm-dd" gives three parts. Extra parts are ignored, and a
// non-numeric part becomes whatever AtoI makes of it.
std::optional<long long> ExpiryDaysLeft(std::string_view expiry, std::time_t now) {
    const auto parts = SplitPieces(expiry, '-');
    if (parts.size() < 3) {
        return std::nullopt;
    }
    const long long year = AtoI(parts[0]);
    const long long month = AtoI(parts[1]);
    const long long day = AtoI(parts[2]);
    // Year 9999 fails the test ">= 9999", which is how a never-expiring group returns none. A day
    // of 31 in a shorter month passes here and is rolled into the next month by mktime.
    if (year < 1900 || year >= 9999 || month < 1 || month > 12 || day < 1 || day > 31) {
        return std::nullopt;
    }
    std::tm end{};
    end.tm_year = static_cast<int>(year - 1900);
    end.tm_mon = static_cast<int>(month - 1);
    end.tm_mday = static_cast<int>(day);
    end.tm_hour = 23;
    end.tm_min = 59;
    end.tm_sec = 59;
    end.tm_isdst = -1;  // daylight saving as the system decides for that date
    const std::time_t last = std::mktime(&end);
    if (last == static_cast<std::time_t>(-1)) {
        return std::nullopt;
    }
    // Integer division truncates toward zero. 12 hours before the end gives 0 days, and 30 hours
    // after the end gives -1.
    return static_cast<long long>(last - now) / 86400;
}

// The first group whose days left are 0 or fewer wins. A group expiring later today (0 days)
// counts as expired. Groups with unreadable expiries are skipped.
bool HaveExpiredDomain(const DomainGroups& groups, std::time_t now, std::string* expired) {
    for (const auto& group : groups) {
        if (!group) {
            continue;
        }
        const auto days = ExpiryDaysLeft(group->Expiry(), now);
        if (days && *days <= 0) {
            if (expired != nullptr) {
                *expired = std::string(group->Name()) + " " + std::string(group->Expiry());
            }
            return true;
        }
    }
    return false;
}

std::string FullName(const DomainGroup& group, const DomainRecord& record) {
    std::string name(record.Host());
    name += '.';
    name += group.Name();
    return name;
}

}  // namespace ravel
