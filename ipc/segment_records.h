// Records of the per-account sections beyond the account's own (records.h): the log entry, the edited
// domain groups, the NAT mapping entries; fixed to the byte, with the bounded readers and writers that the
// programs use on them (a section written by another process is outside input).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/text_util.h"
#include "ipc/records.h"

namespace ravel {

// Capacities and block sizes of the sections (records, or bytes for plain blocks).
inline constexpr size_t kDomainListCapacity = kMaxDomainGroups;  // DomainGroup records
inline constexpr size_t kServiceStatusCapacity = 2;              // StatusTexts records; record 1 stays zero
inline constexpr size_t kLogListCapacity = 2;                    // LogListEntry records; record 0 is used
inline constexpr size_t kSaveDomainListCapacity = 10;            // EditedDomainGroup records
inline constexpr size_t kUserCheckIDCapacity = 2;                // LoginKeys records; record 0 is used
inline constexpr size_t kNatMapCapacity = 20;                    // NatMapEntry records
inline constexpr size_t kNatMapTableEntries = 10;                // the mapping table: the first ten records
inline constexpr size_t kTextBlockSize = 60;                     // text blocks: 59 bytes and the terminator
inline constexpr size_t kDetectionContentSize = 200;             // the detection text block
inline constexpr size_t kMessageSlotSize = 4;                    // message and flag slots: one int32

// One operation-log entry, as the log view hands it to the UI (record 0 of "LogList").
struct LogListEntry {
    int32_t type;       // 0 and non-zero are shown with different icons
    char message[200];  // the entry's text
    char time[30];      // "%Y-%m-%d %H:%M:%S"
    char reserved[2];   // zero

    std::string_view Message() const { return FieldText(message, sizeof message); }
    std::string_view Time() const { return FieldText(time, sizeof time); }
};

// One host of a group as edited in the UI.
struct EditedHostEntry {
    char fullName[200];  // host label '.' zone; empty: no entry
    char address[20];    // dotted IPv4 text
    uint8_t bServed;     // 0 or 1
    uint8_t bLocalIP;    // 0 or 1

    std::string_view FullName() const { return FieldText(fullName, sizeof fullName); }
    std::string_view Address() const { return FieldText(address, sizeof address); }
};

// One domain group as edited in the UI ("SaveDomainList"); an empty zone ends the list.
struct EditedDomainGroup {
    char zone[100];
    EditedHostEntry hosts[kMaxDomainRecords];

    std::string_view Zone() const { return FieldText(zone, sizeof zone); }
};

// One entry of the NAT mapping table ("NatMapInfo"); an entry without a mapping is all zero.
struct NatMapEntry {
    int32_t channel;      // channel number
    int32_t firstValue;   // stored for the readers of the section
    int32_t secondValue;  // stored for the readers of the section
    char address[16];     // dotted IPv4 text
    char name[256];       // name text
    int32_t thirdValue;   // stored for the readers of the section

    std::string_view Address() const { return FieldText(address, sizeof address); }
    std::string_view Name() const { return FieldText(name, sizeof name); }
};

static_assert(std::is_standard_layout_v<LogListEntry> && std::is_trivially_copyable_v<LogListEntry>);
static_assert(sizeof(LogListEntry) == 236);
static_assert(offsetof(LogListEntry, type) == 0 && offsetof(LogListEntry, message) == 4 &&
              offsetof(LogListEntry, time) == 204 && offsetof(LogListEntry, reserved) == 234);

static_assert(std::is_standard_layout_v<EditedHostEntry> && std::is_trivially_copyable_v<EditedHostEntry>);
static_assert(sizeof(EditedHostEntry) == 222);
static_assert(offsetof(EditedHostEntry, fullName) == 0 && offsetof(EditedHostEntry, address) == 200 &&
              offsetof(EditedHostEntry, bServed) == 220 && offsetof(EditedHostEntry, bLocalIP) == 221);

static_assert(std::is_standard_layout_v<EditedDomainGroup> &&
              std::is_trivially_copyable_v<EditedDomainGroup>);
static_assert(sizeof(EditedDomainGroup) == 4540);
static_assert(offsetof(EditedDomainGroup, zone) == 0 && offsetof(EditedDomainGroup, hosts) == 100);

static_assert(std::is_standard_layout_v<NatMapEntry> && std::is_trivially_copyable_v<NatMapEntry>);
static_assert(sizeof(NatMapEntry) == 288);
static_assert(offsetof(NatMapEntry, channel) == 0 && offsetof(NatMapEntry, firstValue) == 4 &&
              offsetof(NatMapEntry, secondValue) == 8 && offsetof(NatMapEntry, address) == 12 &&
              offsetof(NatMapEntry, name) == 28 && offsetof(NatMapEntry, thirdValue) == 284);

// An edited host and group as a program holds them.
struct EditedHost {
    std::string fullName;
    std::string address;
    bool bServed = false;
    bool bLocalIP = false;
};
struct EditedDomain {
    std::string zone;
    std::vector<EditedHost> hosts;  // in entry order, entries with an empty name left out
};

// The edited groups of a "SaveDomainList" data area: records in order up to the first with an empty zone;
// a flag byte other than 0 counts as set.
std::vector<EditedDomain> ReadEditedDomains(std::span<const EditedDomainGroup> records);

// Fills records with the groups (texts cut to fit on a character boundary; hosts beyond twenty and groups
// beyond the records are left out) and zeroes every record after the last group, so a reader stops there.
// Returns the number of groups written.
size_t WriteEditedDomains(std::span<EditedDomainGroup> records, const std::vector<EditedDomain>& domains);

// The groups of a "DomainList" data area: records in order up to the first with an empty zone name.
std::vector<DomainGroup> ReadDomainGroups(std::span<const DomainGroup> records);

// Packs the account's existing groups into records from record 0 in slot order and zeroes the records
// after the last one (a group removed since the last write must not stay visible). Returns the count.
size_t WriteDomainGroups(std::span<DomainGroup> records, const DomainGroups& groups);

}  // namespace ravel
