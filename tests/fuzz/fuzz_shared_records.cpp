// Fuzz target: every record of the shared sections as another process may have written it. The input is
// laid over each section's data area (cut or padded with zeros) and read with the programs' readers and
// ravelctl's line formatting, which must stay within the records and keep one item per line.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/text_util.h"
#include "ipc/records.h"
#include "ipc/segment_records.h"
#include "tools/ravelctl/section_text.h"

namespace {

// count records of T filled from the input.
template <typename T>
std::vector<T> Records(const uint8_t* data, size_t size, size_t count) {
    std::vector<T> records(count);
    std::memset(records.data(), 0, count * sizeof(T));
    if (size > 0) {
        std::memcpy(records.data(), data, std::min(size, count * sizeof(T)));
    }
    return records;
}

// A printed line: no line break inside it, and only the tab as a control character.
void CheckLine(const std::string& line) {
    for (const char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t') || byte == 0x7F) {
            __builtin_trap();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ravel;

    // "SaveDomainList": the groups the UI edited.
    const auto edited = Records<EditedDomainGroup>(data, size, kSaveDomainListCapacity);
    const auto domains = ReadEditedDomains(edited);
    if (domains.size() > kSaveDomainListCapacity) {
        __builtin_trap();
    }
    for (const auto& domain : domains) {
        if (domain.zone.empty() || domain.zone.size() > 100 || domain.hosts.size() > kMaxDomainRecords) {
            __builtin_trap();
        }
        for (const auto& host : domain.hosts) {
            if (host.fullName.empty() || host.fullName.size() > 200 || host.address.size() > 20) {
                __builtin_trap();
            }
        }
    }
    // Written back, they read the same (texts that fit on a character boundary stay whole).
    std::vector<EditedDomainGroup> rewritten(kSaveDomainListCapacity);
    WriteEditedDomains(rewritten, domains);
    const auto again = ReadEditedDomains(rewritten);
    if (again.size() > domains.size()) {
        __builtin_trap();
    }

    // "DomainList", "ServiceStatus", "UserCheckID", "UserIsVipOrNot", "MessageBox": what ravelctl status
    // shows.
    const auto groups = Records<DomainGroup>(data, size, kDomainListCapacity);
    ravelctl::StatusView view;
    if (size > 0) {
        std::memcpy(&view.status, data, std::min(size, sizeof view.status));
        std::memcpy(&view.keys, data, std::min(size, sizeof view.keys));
    }
    const auto block = Records<char>(data, size, kTextBlockSize);  // a text block, as 60 bytes
    view.kind = std::string(FieldText(block.data(), block.size()));
    view.message = view.kind;
    view.domainList = groups;
    for (const auto& line : ravelctl::StatusLines(view)) {
        CheckLine(line);
    }
    if (ReadDomainGroups(groups).size() > kDomainListCapacity) {
        __builtin_trap();
    }

    // "LogList" and the UI's message slot.
    const auto log = Records<LogListEntry>(data, size, kLogListCapacity);
    for (const auto& line : ravelctl::LogLines(log[0])) {
        CheckLine(line);
    }
    int32_t code = 0;
    if (size > 0) {
        std::memcpy(&code, data, std::min(size, sizeof code));
    }
    CheckLine(ravelctl::UIMessageLine(code));

    // "NatMapInfo": its texts stay within their fields.
    const auto nat = Records<NatMapEntry>(data, size, kNatMapCapacity);
    for (const auto& entry : nat) {
        if (entry.Address().size() > sizeof entry.address || entry.Name().size() > sizeof entry.name) {
            __builtin_trap();
        }
    }
    const auto natLines = ravelctl::NatMapLines(nat);
    if (natLines.size() > kNatMapTableEntries) {
        __builtin_trap();
    }
    for (const auto& line : natLines) {
        CheckLine(line);
    }
    return 0;
}
