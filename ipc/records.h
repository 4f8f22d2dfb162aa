// Fixed-size records of the account (domain groups and their host names, the login values, the status texts),
// shared by the account engine and the shared-memory sections, which copy them whole: fixed to the byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

#include "base/text_util.h"

namespace ravel {

inline constexpr size_t kMaxDomainGroups = 10;   // group slots of an account
inline constexpr size_t kMaxDomainRecords = 20;  // record slots of a group
inline constexpr size_t kStatusTextCount = 7;    // status text slots
inline constexpr size_t kStatusTextSize = 30;    // bytes of one status text, terminator included

// One host name of a zone. A slot whose host is empty is free.
struct DomainRecord {
    char host[30];         // host label; the full name is host '.' zone ("expired" marks an expired group)
    char address[30];      // dotted IPv4 text the name should resolve to
    char tag[20];          // third field of the record text, sent back unchanged
    char flagChar;         // fourth field of the record text (its first character), sent back unchanged
    char reserved[3];      // zero
    int32_t bServed;       // the user's switch for dynamic resolution (shown and stored only)
    int32_t dirty;         // address changed, still to be submitted and confirmed
    int32_t bLocalIP;      // the name follows this machine; 0: never submitted nor checked
    int32_t natChannel;    // a NAT channel name: expected address is the VPN address
    char channelName[20];  // channel name of a NAT channel name

    std::string_view Host() const { return FieldText(host, sizeof host); }
    std::string_view Address() const { return FieldText(address, sizeof address); }
    std::string_view Tag() const { return FieldText(tag, sizeof tag); }
    bool IsFree() const { return host[0] == '\0'; }
};

// One registered zone of the account with up to twenty host names.
struct DomainGroup {
    char name[200];      // the zone
    char startDate[30];  // shown before the expiry in the group's caption; not interpreted
    char expiry[30];     // "yyyy-mm-dd"; year 9999 means never
    DomainRecord records[kMaxDomainRecords];

    std::string_view Name() const { return FieldText(name, sizeof name); }
    std::string_view StartDate() const { return FieldText(startDate, sizeof startDate); }
    std::string_view Expiry() const { return FieldText(expiry, sizeof expiry); }
};

// The values the service hands out at login (also the layout of the key block of the shared sections).
struct LoginKeys {
    char key[50];       // login key: info code (3 characters), then the key's name server up to the first '-'
    char randText[10];  // random text that accompanies key in later requests
    char NS[128];       // the service's name servers, separated by '|'
    char sid[100];      // session identifier

    std::string_view Key() const { return FieldText(key, sizeof key); }
    std::string_view RandText() const { return FieldText(randText, sizeof randText); }
    std::string_view NameServers() const { return FieldText(NS, sizeof NS); }
    std::string_view Sid() const { return FieldText(sid, sizeof sid); }
};

// The seven status texts of the account, as the windows and the status section show them.
struct StatusTexts {
    char text[kStatusTextCount][kStatusTextSize];

    // The text of slot 0 to 6 (never read past its 30 bytes); empty for other slots.
    std::string_view Text(size_t slot) const {
        return slot < kStatusTextCount ? FieldText(text[slot], kStatusTextSize) : std::string_view();
    }
};

// The ten group slots of an account; an empty slot holds no group.
using DomainGroups = std::array<std::optional<DomainGroup>, kMaxDomainGroups>;

static_assert(std::is_standard_layout_v<DomainRecord> && std::is_trivially_copyable_v<DomainRecord>);
static_assert(sizeof(DomainRecord) == 120);
static_assert(offsetof(DomainRecord, host) == 0 && offsetof(DomainRecord, address) == 30 &&
              offsetof(DomainRecord, tag) == 60 && offsetof(DomainRecord, flagChar) == 80 &&
              offsetof(DomainRecord, bServed) == 84 && offsetof(DomainRecord, dirty) == 88 &&
              offsetof(DomainRecord, bLocalIP) == 92 && offsetof(DomainRecord, natChannel) == 96 &&
              offsetof(DomainRecord, channelName) == 100);

static_assert(std::is_standard_layout_v<DomainGroup> && std::is_trivially_copyable_v<DomainGroup>);
static_assert(sizeof(DomainGroup) == 2660);
static_assert(offsetof(DomainGroup, name) == 0 && offsetof(DomainGroup, startDate) == 200 &&
              offsetof(DomainGroup, expiry) == 230 && offsetof(DomainGroup, records) == 260);

static_assert(std::is_standard_layout_v<LoginKeys> && std::is_trivially_copyable_v<LoginKeys>);
static_assert(sizeof(LoginKeys) == 288);
static_assert(offsetof(LoginKeys, key) == 0 && offsetof(LoginKeys, randText) == 50 &&
              offsetof(LoginKeys, NS) == 60 && offsetof(LoginKeys, sid) == 188);

static_assert(std::is_standard_layout_v<StatusTexts> && std::is_trivially_copyable_v<StatusTexts>);
static_assert(sizeof(StatusTexts) == 210);

}  // namespace ravel
