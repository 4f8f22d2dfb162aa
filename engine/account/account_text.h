// The text formats of the account: the login reply, the domain list, the submission text, and the
// expiry rule. Pure functions of their inputs (settings are reached through the callbacks), so any
// thread may call them; the account object calls them outside its lock.
#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/records.h"

namespace ravel {

// Longest submission text UnParse builds, in bytes.
inline constexpr size_t kMaxSubmissionText = 1023;

// Splits text at delim: an empty piece between two delimiters counts as a piece, a delimiter at the very
// end adds no piece, and an empty text has no pieces. The pieces point into text.
std::vector<std::string_view> SplitPieces(std::string_view text, char delim);

// Fills keys from a login reply without its result code: the '&'-separated items "name=value" before the
// first '%' (the whole text when there is none). "key", "randText", "NS" and "sid" are recognised without
// regard to case; a value is everything after the item's first '='; other items are ignored, a missing
// one leaves its field empty, and a value longer than its field is cut on a character boundary.
void ParseLoginKeys(std::string_view reply, LoginKeys& keys);

// Loads a record's two switches for its full name (host '.' zone).
using DomainOptionLoader = std::function<void(std::string_view fullName, bool& served, bool& localIP)>;
// Stores a record's two switches for its full name.
using DomainOptionSaver = std::function<void(std::string_view fullName, bool served, bool localIP)>;

// Parses a domain list, or a whole login reply (the part after the first '%', up to the next one, when
// the part before it holds "key="; otherwise the part before the first '%'), into groups: every slot is
// emptied, then each '#'-separated group fills the next slot; groups after the tenth and records after the
// twentieth of a group are left out (and logged). Each record starts clean and takes its switches from
// loadOption. clearExpired is set when some parsed group's last record is not named "expired". Returns false,
// touching nothing, when text is empty.
bool ParseDomainList(std::string_view text, DomainGroups& groups, bool& clearExpired,
                     const DomainOptionLoader& loadOption);

// Builds the submission text into out: for each group with dirty records that follow this machine
// (dirty and bLocalIP set), "name,startDate,expiry" followed by "|host,address,tag,flagChar" for each
// such record, preceded by '#' for every slot after slot 0. Every named record's switches are handed to
// saveOption. The text never exceeds kMaxSubmissionText bytes and is never cut inside a record: a record
// that does not fit is left out whole (and logged). Returns the number of records left out.
size_t UnParse(const DomainGroups& groups, std::string& out, const DomainOptionSaver& saveOption);

// The submission texts of the dirty records that follow this machine: the first is UnParse's text, and each
// further one holds the records the one before left out because it was full, so no record is lost. Every
// named record's switches go to saveOption once. Empty when no record is to be sent.
std::vector<std::string> UnParseAll(const DomainGroups& groups, const DomainOptionSaver& saveOption);

// Whole days from now to 23:59:59 local time of the expiry date "yyyy-mm-dd", truncated toward zero.
// None when the date is never-expiring (year 9999), has fewer than three parts, or lies outside years
// 1900 to 9998, months 1 to 12 and days 1 to 31: such a group is not checked.
std::optional<long long> ExpiryDaysLeft(std::string_view expiry, std::time_t now);

// True when some group's expiry leaves 0 days or fewer.
// When one is, expired (if given) receives "<zone> <expiry>". Pure: it writes no log line.
bool HaveExpiredDomain(const DomainGroups& groups, std::time_t now, std::string* expired = nullptr);

// The full name of a record: host '.' zone.
std::string FullName(const DomainGroup& group, const DomainRecord& record);

}  // namespace ravel
