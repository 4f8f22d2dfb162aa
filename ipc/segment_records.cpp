// Bounded readers and writers of the edited-domain and domain-list records.
#include "ipc/segment_records.h"

#include <cstring>

namespace ravel {

// Reading stops at the first record whose zone is empty, so records after it are never read;
// inside a record, empty host entries are skipped and do not end anything.
std::vector<EditedDomain> ReadEditedDomains(std::span<const EditedDomainGroup> records) {
    std::vector<EditedDomain> domains;
    for (const auto& record : records) {
        if (record.Zone().empty()) {
            break;
        }
        EditedDomain domain;
        domain.zone = record.Zone();
        for (const auto& entry : record.hosts) {
            if (entry.FullName().empty()) {
                continue;
            }
            domain.hosts.push_back({std::string(entry.FullName()), std::string(entry.Address()),
                                    entry.bServed != 0, entry.bLocalIP != 0});
        }
        domains.push_back(std::move(domain));
    }
    return domains;
}

size_t WriteEditedDomains(std::span<EditedDomainGroup> records, const std::vector<EditedDomain>& domains) {
    size_t written = 0;
    bool ended = false;
    for (auto& record : records) {
        // Every record is zeroed first, including those past the last written group, so no stale
        // content survives behind the list.
        std::memset(&record, 0, sizeof record);
        if (ended || written == domains.size()) {
            continue;
        }
        const EditedDomain& domain = domains[written];
        CopyToField(record.zone, sizeof record.zone, domain.zone);
        // For example, domains {A, "", B} write A to record 0, leave record 1 zero, drop B and
        // return 1.
        if (record.Zone().empty()) {
            ended = true;  // an empty zone ends the list for every reader: write nothing after it
            continue;
        }
        // Hosts beyond kMaxDomainRecords are dropped, and the flags are stored as exactly 0 or 1.
        for (size_t k = 0; k < domain.hosts.size() && k < kMaxDomainRecords; ++k) {
            EditedHostEntry& entry = record.hosts[k];
            CopyToField(entry.fullName, sizeof entry.fullName, domain.hosts[k].fullName);
            CopyToField(entry.address, sizeof entry.address, domain.hosts[k].address);
            entry.bServed = domain.hosts[k].bServed ? 1 : 0;
            entry.bLocalIP = domain.hosts[k].bLocalIP ? 1 : 0;
        }
        ++written;
    }
    return written;
}

// Each record is copied whole, up to the first one whose name is empty.
std::vector<DomainGroup> ReadDomainGroups(std::span<const DomainGroup> records) {
    std::vector<DomainGroup> groups;
    for (const auto& record : records) {
        if (record.Name().empty()) {
            break;
        }
        groups.push_back(record);
    }
    return groups;
}

// Empty slots are skipped, so groups are packed: slots {G0, empty, G2} land in records 0 and 1,
// and groups beyond records.size() are dropped.
size_t WriteDomainGroups(std::span<DomainGroup> records, const DomainGroups& groups) {
    size_t written = 0;
    for (const auto& group : groups) {
        if (group && written < records.size()) {
            std::memcpy(&records[written], &*group, sizeof(DomainGroup));
            ++written;
        }
    }
    // Every record after the last packed group is cleared, so a reader stops at the first zero
    // record.
    for (size_t k = written; k < records.size(); ++k) {
        std::memset(&records[k], 0, sizeof(DomainGroup));
    }
    return written;
}

}  // namespace ravel
