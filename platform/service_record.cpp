// Text of the service record and pidfile, and the trust test for the files of the service folder.
#include "platform/service_record.h"

#include <cstdio>

#include "base/command_line.h"
#include "platform/linux/ini_file.h"

namespace ravel {
namespace {

// Bytes below 0x20 and DEL count as control characters. The cast to unsigned char keeps bytes 0x80
// and above (UTF-8 sequences) at 128 or more, so they pass. Tab and newline are refused, which
// keeps every field on its one line.
bool HasControlCharacters(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            return true;
        }
    }
    return false;
}

// A decimal number of at most maxDigits digits, no sign, no leading zero.
std::optional<unsigned long long> ParseNumber(std::string_view text, size_t maxDigits) {
    // A lone "0" passes but "07" fails, so each value has exactly one spelling; the empty text and
    // texts longer than maxDigits are refused before any digit is read.
    if (text.empty() || text.size() > maxDigits || (text.size() > 1 && text[0] == '0')) {
        return std::nullopt;
    }
    unsigned long long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
}

// Only the permission, setuid, setgid and sticky bits are printed, as four octal digits: a regular
// file's mode 0100664 gives "0664".
std::string Octal(unsigned mode) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", mode & 07777);
    return buf;
}

}  // namespace

// Each word is quoted and the words are joined with single spaces. The description is inserted
// unquoted, so this relies on the caller having passed os::CheckServiceConfig.
std::string ServiceRecordText(const os::ServiceConfig& config) {
    std::string exec;
    for (const auto& word : config.command) {
        exec += (exec.empty() ? "" : " ") + QuoteCommandWord(word);
    }
    return "[Service]\nDescription=" + config.description + "\nExecStart=" + exec + "\n";
}

std::optional<std::vector<std::string>> ParseServiceRecord(std::string_view text) {
    const auto exec = IniDocument::Parse(text).Get("Service", "ExecStart");
    if (!exec) {
        return std::nullopt;
    }
    auto command = SplitCommandLine(*exec);
    if (!command) {
        return std::nullopt;
    }
    // The parsed words are wrapped in a config with fixed other fields so that
    // os::CheckServiceConfig's command rules apply. Its reason text is dropped; only the verdict
    // matters.
    os::ServiceConfig config{"record", "", *command};
    std::string ignored;
    if (!os::CheckServiceConfig(config, ignored)) {
        return std::nullopt;
    }
    return command;
}

std::string ServiceProcessText(const ServiceProcessRecord& record) {
    const std::string& exe = record.identity.executable;
    // The empty string means refusal. These are the same executable tests ParseServiceProcess
    // applies, so any line written here can be read back.
    if (record.pid <= 0 || exe.empty() || exe[0] != '/' || HasControlCharacters(exe)) {
        return {};
    }
    return std::to_string(record.pid) + " " + std::to_string(record.identity.startTime) + " " + exe + "\n";
}

std::optional<ServiceProcessRecord> ParseServiceProcess(std::string_view text) {
    if (text.empty() || text.back() != '\n') {
        return std::nullopt;
    }
    // Only the one final newline is removed. Any other newline stays in the text and is later
    // refused as a control character.
    text.remove_suffix(1);
    const size_t first = text.find(' ');
    // When there is no first space, npos is carried into second, so both failures end at the same
    // test.
    const size_t second = first == std::string_view::npos ? first : text.find(' ', first + 1);
    if (second == std::string_view::npos) {
        return std::nullopt;
    }
    // Ten digits bound the pid, and the later 0x7fffffff test keeps it a positive pid_t.
    // "2147483648" has ten digits but is refused.
    const auto pid = ParseNumber(text.substr(0, first), 10);
    const auto startTime = ParseNumber(text.substr(first + 1, second - first - 1), 20);
    // The executable is everything after the second space, so a path containing spaces survives
    // the round trip.
    const std::string_view exe = text.substr(second + 1);
    if (!pid || *pid == 0 || *pid > 0x7fffffffULL || !startTime || exe.empty() || exe[0] != '/' ||
        HasControlCharacters(exe)) {
        return std::nullopt;
    }
    // Twenty digits may exceed the type: the text must be the number it was written from.
    if (std::to_string(*startTime) != text.substr(first + 1, second - first - 1)) {
        return std::nullopt;
    }
    ServiceProcessRecord record;
    record.pid = static_cast<pid_t>(*pid);
    record.identity.startTime = *startTime;
    record.identity.executable = std::string(exe);
    return record;
}

std::optional<std::string> UntrustedReason(const os::FileInfo& info, uid_t effectiveUser, bool folder) {
    // The folder flag selects the required kind: a directory for the folder itself, a regular file
    // otherwise.
    if (folder ? !info.directory : !info.regular) {
        return folder ? "not a folder" : "not a regular file";
    }
    if (info.owner != 0 && info.owner != effectiveUser) {
        return "owned by uid " + std::to_string(info.owner);
    }
    // 022 is the group-write and other-write bits. Mode 0664 gives 020 and is refused with "(mode
    // 0664)"; mode 0644 passes.
    if ((info.mode & 022) != 0) {
        return "writable by group or others (mode " + Octal(info.mode) + ")";
    }
    return std::nullopt;
}

}  // namespace ravel

namespace ravel {

std::string ServiceStatusFileText(const ServiceStatusRecord& record) {
    // Only states 2, 3 and 4 are written; any other state, or a control character in the text,
    // gives the empty string.
    if (record.state < 2 || record.state > 4 || HasControlCharacters(record.text)) {
        return {};
    }
    return "state=" + std::to_string(record.state) + "\nstatus=" + record.text + "\n";
}

std::optional<ServiceStatusRecord> ParseServiceStatusFile(std::string_view text) {
    constexpr size_t kMaxStatusFileBytes = 4096;
    // The layout is fixed: "state=" takes six bytes, the digit sits at index 6 and a newline at
    // index 7. The size test comes before text[7] is indexed, and || stops at the first failure.
    // Example: "state=3\nstatus=ok\n" gives state 3.
    if (text.size() > kMaxStatusFileBytes || !text.starts_with("state=") || text.size() < 8 ||
        text[7] != '\n' || text[6] < '2' || text[6] > '4') {
        return std::nullopt;
    }
    ServiceStatusRecord record;
    record.state = text[6] - '0';
    std::string_view rest = text.substr(8);
    if (!rest.starts_with("status=") || !rest.ends_with('\n')) {
        return std::nullopt;
    }
    // This drops "status=" (7 bytes) and the final newline. For rest "status=ok\n" (10 bytes),
    // substr(7, 2) is "ok".
    rest = rest.substr(7, rest.size() - 8);
    if (HasControlCharacters(rest)) {
        return std::nullopt;
    }
    record.text = std::string(rest);
    return record;
}

}  // namespace ravel
