// Fuzz target: a domain list parsed, every record marked dirty, the submission text built and parsed
// back. The text must stay within its limit and carry only whole records that match their originals.
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/account/account_text.h"

namespace {

void LoadOption(std::string_view fullName, bool& served, bool& localIP) {
    served = fullName.size() % 2 == 0;
    localIP = fullName.size() % 5 != 0;
}

const ravel::DomainRecord* FindOriginal(const ravel::DomainGroups& groups, const ravel::DomainGroup& group,
                                        const ravel::DomainRecord& record) {
    for (const auto& g : groups) {
        if (!g || g->Name() != group.Name() || g->StartDate() != group.StartDate() ||
            g->Expiry() != group.Expiry()) {
            continue;
        }
        for (const auto& r : g->records) {
            if (r.Host() == record.Host() && r.Address() == record.Address() && r.Tag() == record.Tag() &&
                r.flagChar == record.flagChar && r.dirty != 0 && r.bLocalIP != 0) {
                return &r;
            }
        }
    }
    return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    ravel::DomainGroups groups;
    bool clearExpired = false;
    if (!ravel::ParseDomainList(text, groups, clearExpired, LoadOption)) {
        return 0;
    }
    size_t named = 0;
    for (auto& group : groups) {
        if (group) {
            (void)ravel::ExpiryDaysLeft(group->Expiry(), 1718452800);
            for (auto& record : group->records) {
                record.dirty = 1;
                named += record.IsFree() ? 0 : 1;
            }
        }
    }
    (void)ravel::HaveExpiredDomain(groups, 1718452800);

    size_t saved = 0;
    std::string out;
    const size_t leftOut = ravel::UnParse(groups, out, [&saved](std::string_view, bool, bool) { ++saved; });
    if (out.size() > ravel::kMaxSubmissionText || saved != named) {
        __builtin_trap();
    }

    // Every record of the text is whole: parsed back, each matches a dirty local original.
    ravel::DomainGroups back;
    bool ignored = false;
    ravel::ParseDomainList(out, back, ignored, LoadOption);
    size_t sent = 0;
    for (const auto& group : back) {
        if (!group) {
            continue;
        }
        for (const auto& record : group->records) {
            if (record.IsFree()) {
                continue;
            }
            ++sent;
            if (FindOriginal(groups, *group, record) == nullptr) {
                __builtin_trap();
            }
        }
    }
    (void)leftOut;
    return 0;
}
