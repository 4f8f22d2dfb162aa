// ravelctl's lines for the shared sections.
#include "tools/ravelctl/section_text.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ipc/ui_messages.h"
#include "modules/proxy/proxy_follower.h"
#include "platform/linux/files.h"
#include "platform/linux/paths.h"

namespace ravelctl {

// Each byte is handled on its own. The backslash is doubled so that a literal "\x" in the input
// cannot be read back as an escape. Bytes 0x80 and above pass through unchanged, so UTF-8 text
// stays readable; for example a tab becomes "\x09" and DEL becomes "\x7F".
std::string Escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            out += "\\\\";
        } else if (byte < 0x20 || byte == 0x7F) {
            // Five bytes hold the backslash, the "x", two hex digits and the terminator. Two
            // digits always suffice because only bytes below 0x80 reach here.
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02X", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    return out;
}

std::string MaskedSid(std::string_view sid) {
    if (sid.empty()) {
        return {};
    }
    // Half the length, rounded down, caps the prefix. For example, "abcdefgh" shows "abcd***",
    // "abc" shows "a***" and "a" shows only "***".
    const size_t shown = std::min<size_t>(4, sid.size() / 2);
    return Escaped(sid.substr(0, shown)) + "***";
}

std::vector<std::string> StatusLines(const StatusView& view) {
    std::vector<std::string> lines;
    for (size_t slot = 0; slot < ravel::kStatusTextCount; ++slot) {
        lines.push_back("status\t" + std::to_string(slot) + "\t" + Escaped(view.status.Text(slot)));
    }
    lines.push_back("kind\t" + Escaped(view.kind));
    lines.push_back("key\t" + Escaped(view.keys.Key()));
    lines.push_back("randText\t" + Escaped(view.keys.RandText()));
    lines.push_back("NS\t" + Escaped(view.keys.NameServers()));
    lines.push_back("sid\t" + MaskedSid(view.keys.Sid()));
    lines.push_back("message\t" + Escaped(view.message));
    // Each group's position in the returned vector becomes its index. The same index ties every
    // host line back to its group line.
    const std::vector<ravel::DomainGroup> groups = ravel::ReadDomainGroups(view.domainList);
    for (size_t g = 0; g < groups.size(); ++g) {
        const ravel::DomainGroup& group = groups[g];
        const std::string index = std::to_string(g);
        lines.push_back("group\t" + index + "\t" + Escaped(group.Name()) + "\t" + Escaped(group.StartDate()) +
                        "\t" + Escaped(group.Expiry()));
        for (const auto& record : group.records) {
            // A skipped free record does not renumber anything, since host lines carry the group
            // index rather than a record index.
            if (record.IsFree()) {
                continue;
            }
            lines.push_back("host\t" + index + "\t" + Escaped(record.Host()) + "." + Escaped(group.Name()) +
                            "\t" + Escaped(record.Address()) + "\t" + std::to_string(record.bServed) + "\t" +
                            std::to_string(record.bLocalIP));
        }
    }
    return lines;
}

std::vector<std::string> NatMapLines(std::span<const ravel::NatMapEntry> records) {
    // An entry is skipped only when every byte of it equals this value-initialized entry.
    static const ravel::NatMapEntry kZero{};
    std::vector<std::string> lines;
    // Records past the table size are ignored even when the span is longer. k stays the record's
    // position, so skipped records leave gaps, such as lines for 0 and 3 only.
    const size_t count = std::min(records.size(), ravel::kNatMapTableEntries);
    for (size_t k = 0; k < count; ++k) {
        const ravel::NatMapEntry& entry = records[k];
        if (std::memcmp(&entry, &kZero, sizeof entry) == 0) {
            continue;
        }
        lines.push_back("nat\t" + std::to_string(k) + "\t" + std::to_string(entry.channel) + "\t" +
                        Escaped(entry.Address()) + "\t" + std::to_string(entry.firstValue) + "\t" +
                        std::to_string(entry.secondValue) + "\t" + std::to_string(entry.thirdValue) + "\t" +
                        Escaped(entry.Name()));
    }
    return lines;
}

std::vector<std::string> LogLines(const ravel::LogListEntry& entry) {
    return {"type\t" + std::to_string(entry.type), "time\t" + Escaped(entry.Time()),
            "message\t" + Escaped(entry.Message())};
}

std::string UIMessageLine(int32_t code) {
    const std::string_view name = ravel::UIMessageName(code);
    // An empty name gives, for example, "7\tunknown" for code 7.
    return std::to_string(code) + "\t" + (name.empty() ? std::string("unknown") : std::string(name));
}

}  // namespace ravelctl

namespace ravelctl {

std::vector<std::string> ProxyStateLines(std::string_view account) {
    std::vector<std::string> lines;
    // The proxy writes the file under its own encoding of the account name; it is read only when its owner
    // and mode can be trusted (anyone in the state folder's group could have planted it).
    std::string refusal;
    // The byte limit is 64 × 512 = 32768, enough for the line limits below. On failure, refusal
    // holds the reason, and "missing" produces no lines at all.
    const auto text = ravel::os::ReadOwnedFile(ravel::os::StateFile(ravel::proxy::StateFileName(account)),
                                               size_t{64} * 512, &refusal);
    if (!text) {
        if (refusal != "missing") {
            lines.push_back("proxy\tstate file refused: " + refusal);
        }
        return lines;
    }
    long pid = 0;
    size_t start = 0;
    // Reading stops after 64 output lines.
    while (start < text->size() && lines.size() < 64) {
        size_t end = text->find('\n', start);
        if (end == std::string::npos) {
            end = text->size();
        }
        // A line longer than 512 bytes is cut, and its remainder is dropped because start jumps
        // past the newline.
        std::string line = text->substr(start, std::min<size_t>(end - start, 512));
        start = end + 1;
        for (char& c : line) {
            // Control bytes become spaces, so no tab or carriage return from the file can split a
            // field or a line.
            if (static_cast<unsigned char>(c) < 0x20) {
                c = ' ';
            }
        }
        if (line.starts_with("pid=")) {
            // The last "pid=" line wins. Text that is not a number gives 0, which reports alive=0.
            pid = std::strtol(line.c_str() + 4, nullptr, 10);
        }
        lines.push_back("proxy\t" + line);
    }
    // A proxy ended by SIGKILL leaves its file behind: say whether the recorded process still runs.
    const bool alive = pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
    lines.push_back(std::string("proxy\talive=") + (alive ? "1" : "0"));
    return lines;
}

}  // namespace ravelctl
