// Lease file readers: bounded, line- and token-based, accepting only dotted IPv4 server addresses.
#include "platform/linux/dhcp_leases.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>

#include "base/ipv4.h"
#include "platform/linux/files.h"

namespace ravel::os {
namespace {

// Size limit handed to ReadWholeFile for each lease file.
constexpr size_t kMaxLeaseBytes = 1u << 20;
// Tokens kept per statement: three are needed for "option dhcp-server-identifier a.b.c.d", and
// later tokens of a longer statement are dropped.
constexpr size_t kMaxStatementTokens = 8;
// Counts only files whose names look like leases; the scan of a folder stops at the 257th such
// file.
constexpr size_t kMaxLeaseFiles = 256;  // per folder

// Strips leading blanks and tabs and trailing blanks, tabs and carriage returns, so lines ending
// in CR LF still match.
std::string_view TrimLine(std::string_view line) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
        line.remove_prefix(1);
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    return line;
}

// Tokens of the dhclient lease syntax: words, "quoted strings" (returned without quotes) and { } ;.
class Tokenizer {
  public:
    // Holds a view, so the text must outlive the tokenizer and every token it returns.
    explicit Tokenizer(std::string_view text) : text_(text) {}

    // The next token, or false at the end of the text.
    bool Next(std::string_view& token) {
        // Skips whitespace and '#' comments in turn until a real token starts, so several comment
        // lines in a row are all passed over.
        for (;;) {
            while (pos_ < text_.size() && IsSpace(text_[pos_])) {
                ++pos_;
            }
            if (pos_ >= text_.size()) {
                return false;
            }
            if (text_[pos_] != '#') {
                break;
            }
            const size_t eol = text_.find('\n', pos_);
            // A comment with no line feed after it ends the text.
            pos_ = eol == std::string_view::npos ? text_.size() : eol + 1;
        }
        const char c = text_[pos_];
        if (c == '{' || c == '}' || c == ';') {
            token = text_.substr(pos_++, 1);
            return true;
        }
        if (c == '"') {
            // An unclosed quote runs to the end of the text: '"abc' gives the token "abc" and
            // leaves the position at the end.
            const size_t close = text_.find('"', pos_ + 1);
            const size_t end = close == std::string_view::npos ? text_.size() : close;
            token = text_.substr(pos_ + 1, end - pos_ - 1);
            pos_ = close == std::string_view::npos ? text_.size() : close + 1;
            return true;
        }
        const size_t start = pos_;
        // A word also stops at '#', so in "a#b" the next call treats "#b" as a comment to the end
        // of the line.
        while (pos_ < text_.size() && !IsSpace(text_[pos_]) && text_[pos_] != '{' && text_[pos_] != '}' &&
               text_[pos_] != ';' && text_[pos_] != '"' && text_[pos_] != '#') {
            ++pos_;
        }
        token = text_.substr(start, pos_ - start);
        return true;
    }

  private:
    static bool IsSpace(char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
    }
    std::string_view text_;
    size_t pos_ = 0;
};

// The best lease of a folder so far: its server and the modification time of its file, to the
// nanosecond.
struct Candidate {
    std::string server;
    std::time_t changed = 0;
    long changedNs = 0;
};

// Strictly newer only: with equal times the file read first keeps its place.
bool IsNewer(const struct stat& st, const Candidate& than) {
    return st.st_mtim.tv_sec > than.changed ||
           (st.st_mtim.tv_sec == than.changed && st.st_mtim.tv_nsec > than.changedNs);
}

std::string FromFolder(const std::string& folder, int interfaceIndex, std::string_view interfaceName) {
    if (interfaceIndex > 0) {
        // A networkd lease named by the interface index answers at once, before the folder is
        // scanned.
        if (const auto text = ReadWholeFile(folder + "/" + std::to_string(interfaceIndex), kMaxLeaseBytes)) {
            std::string server = ParseKeyValueLease(*text);
            if (!server.empty()) {
                return server;
            }
        }
    }
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return {};
    }
    const std::string nmSuffix = "-" + std::string(interfaceName) + ".lease";
    Candidate best;
    size_t files = 0;
    while (const dirent* entry = readdir(dir)) {
        const std::string_view name = entry->d_name;
        // d_name is never empty, so front() is valid; ".", ".." and hidden files are skipped.
        if (name.front() == '.' || !(name.ends_with(".lease") || name.ends_with(".leases"))) {
            continue;
        }
        // The count rises before stat, so files that later fail or are skipped still use up the
        // limit.
        if (++files > kMaxLeaseFiles) {
            break;
        }
        const std::string path = folder + "/" + std::string(name);
        struct stat st {};
        // A file not newer than the current best is skipped before it is read; a newer file
        // without a server leaves best as it is, so an older file with a server can still win.
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            (!best.server.empty() && !IsNewer(st, best))) {
            continue;
        }
        const auto text = ReadWholeFile(path, kMaxLeaseBytes);
        if (!text) {
            continue;
        }
        std::string server;
        // A file named like a NetworkManager lease for this interface is tried as key=value first,
        // then as dhclient text if that gives nothing.
        if (!interfaceName.empty() && name.ends_with(nmSuffix)) {
            server = ParseKeyValueLease(*text);
        }
        if (server.empty()) {
            server = ParseDhclientLeases(*text, interfaceName);
        }
        if (!server.empty()) {
            best = {std::move(server), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
        }
    }
    closedir(dir);
    return best.server;
}

}  // namespace

std::string ParseKeyValueLease(std::string_view text) {
    std::string server;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view line = TrimLine(text.substr(start, end - start));
        start = end + 1;
        constexpr std::string_view kKey = "SERVER_ADDRESS=";
        if (line.starts_with(kKey) && IsDottedIPv4(line.substr(kKey.size()))) {
            server = line.substr(kKey.size());
        }
    }
    return server;
}

std::string ParseDhclientLeases(std::string_view text, std::string_view interfaceName) {
    Tokenizer tokens(text);
    std::string result;
    std::string_view token;
    std::string_view previous;
    int depth = 0;
    bool inLease = false;
    std::string_view iface;
    bool hasIface = false;
    std::string server;
    // Views into text; they stay valid because text outlives the loop and the copies made into
    // server and result.
    std::string_view statement[kMaxStatementTokens];
    size_t count = 0;
    while (tokens.Next(token)) {
        if (token == "{") {
            // A lease opens only at top level with "lease" as the token just before "{"; any other
            // brace only deepens the nesting.
            if (depth == 0 && previous == "lease") {
                inLease = true;
                hasIface = false;
                iface = {};
                server.clear();
            }
            ++depth;
            // Resetting at each brace keeps tokens before a block from joining the first statement
            // inside it.
            count = 0;
        } else if (token == "}") {
            // A "}" at depth 0 is ignored. When depth returns to 0 after a lease, it is taken if
            // it named a server and either had no interface or the wanted one; later blocks
            // overwrite earlier ones.
            if (depth > 0 && --depth == 0 && inLease) {
                if (!server.empty() && (!hasIface || iface == interfaceName)) {
                    result = server;
                }
                inLease = false;
            }
            count = 0;
        } else if (token == ";") {
            // Only statements directly inside the lease count; those of nested blocks are ignored.
            if (inLease && depth == 1) {
                if (count >= 2 && statement[0] == "interface") {
                    iface = statement[1];
                    hasIface = true;
                } else if (count >= 3 && statement[0] == "option" &&
                           statement[1] == "dhcp-server-identifier" && IsDottedIPv4(statement[2])) {
                    server = statement[2];
                }
            }
            count = 0;
        } else if (count < kMaxStatementTokens) {
            statement[count++] = token;
        }
        // Tracks the token before "{" for the "lease" check.
        previous = token;
    }
    return result;
}

std::vector<std::string> LeaseFolders() {
    // A variable that is set but empty counts as unset.
    const char* env = std::getenv("RAVEL_DHCP_LEASE_DIR");
    if (env != nullptr && *env != '\0') {
        return {env};
    }
    return {"/run/systemd/netif/leases", "/var/lib/NetworkManager", "/var/lib/dhcp", "/var/lib/dhclient"};
}

std::string FindDhcpServer(int interfaceIndex, std::string_view interfaceName) {
    // Folders are tried in order and the first non-empty answer is returned.
    for (const auto& folder : LeaseFolders()) {
        std::string server = FromFolder(folder, interfaceIndex, interfaceName);
        if (!server.empty()) {
            return server;
        }
    }
    return {};
}

}  // namespace ravel::os
