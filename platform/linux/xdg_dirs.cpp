// The user's XDG folders from the environment and user-dirs.dirs.
#include "platform/linux/xdg_dirs.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/linux/files.h"
#include "platform/linux/ini_file.h"

namespace ravel::os {
namespace {

constexpr size_t kMaxUserDirsBytes = size_t{64} * 1024;

// HOME counts only when absolute; otherwise the password entry of the real user supplies the
// folder, and "/" when that has none either.
std::string HomeDir() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home == '/') {
        return home;
    }
    const struct passwd* pw = getpwuid(getuid());
    return pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "/";
}

// An unset or relative value yields an empty string, which callers treat as unset.
std::string AbsoluteEnv(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value == '/' ? std::string(value) : std::string();
}

// Strips spaces, tabs and carriage returns at both ends, so files with CRLF line ends parse like
// LF ones.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

// A lone "/" stays intact: "/home/a//" becomes "/home/a", and "/" stays "/".
std::string WithoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

}  // namespace

std::optional<std::string> ParseUserDirsDesktop(std::string_view text, std::string_view home) {
    std::optional<std::string> found;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = Trim(text.substr(start, end - start));
        start = end + 1;
        constexpr std::string_view kKey = "XDG_DESKTOP_DIR";
        // The '=' check below keeps a longer key such as XDG_DESKTOP_DIRS from matching, since its
        // "S" is left in front.
        if (!line.starts_with(kKey)) {
            continue;
        }
        line = Trim(line.substr(kKey.size()));
        if (line.empty() || line.front() != '=') {
            continue;
        }
        line = Trim(line.substr(1));
        if (line.size() < 2 || line.front() != '"') {
            continue;
        }
        // The value in double quotes, with \ escapes; the quote must close.
        std::string value;
        bool closed = false;
        // A backslash makes the next character literal, so "a\"b" in quotes gives a"b; a quote
        // escaped this way does not close the value, and text after the closing quote is ignored.
        for (size_t i = 1; i < line.size(); ++i) {
            if (line[i] == '"') {
                closed = true;
                break;
            }
            if (line[i] == '\\' && i + 1 < line.size()) {
                ++i;
            }
            value += line[i];
        }
        if (!closed) {
            continue;
        }
        constexpr std::string_view kHome = "$HOME";
        // Example: with home "/home/a", "$HOME/Desk" becomes "/home/a/Desk" and "$HOME" alone
        // becomes "/home/a"; "$HOMEX" is not expanded and is then dropped for not starting with
        // '/'.
        if (value.starts_with(kHome) && (value.size() == kHome.size() || value[kHome.size()] == '/')) {
            value = std::string(home) + value.substr(kHome.size());
        } else if (value.empty() || value.front() != '/') {
            continue;
        }
        found = WithoutTrailingSlashes(std::move(value));  // the last line counts, as for the shell
    }
    return found;
}

std::string DesktopDir() {
    if (std::string env = AbsoluteEnv("XDG_DESKTOP_DIR"); !env.empty()) {
        return WithoutTrailingSlashes(std::move(env));
    }
    const std::string home = HomeDir();
    std::string config = AbsoluteEnv("XDG_CONFIG_HOME");
    if (config.empty()) {
        config = home + "/.config";
    }
    // An unreadable file or one naming no usable folder falls through to $HOME/Desktop.
    if (const auto text = ReadWholeFile(config + "/user-dirs.dirs", kMaxUserDirsBytes)) {
        if (auto dir = ParseUserDirsDesktop(*text, home)) {
            return *dir;
        }
    }
    return WithoutTrailingSlashes(home + "/Desktop");
}

bool RenameDesktopEntry(const std::string& from, const std::string& to, std::string_view name) {
    constexpr size_t kMaxEntryBytes = 1u << 20;
    struct stat st {};
    // Only a regular file is rewritten; st also supplies the mode the new file gets.
    if (stat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    const auto text = ReadWholeFile(from, kMaxEntryBytes);
    if (!text) {
        return false;
    }
    IniDocument doc = IniDocument::Parse(*text);
    if (doc.HasSection("Desktop Entry")) {
        (void)doc.Set("Desktop Entry", "Name", name);  // a name with a line break keeps the old one
    }
    // Written in full before from is removed, so a failed write leaves the old entry; the mask
    // keeps the permission and special bits only.
    if (!AtomicReplaceFile(to, doc.Serialize(), st.st_mode & 07777)) {
        return false;
    }
    // When from and to are the same path the rewrite was the whole rename and nothing is removed.
    return from == to || RemoveFile(from);
}

std::string ApplicationsDir() {
    std::string data = AbsoluteEnv("XDG_DATA_HOME");
    if (data.empty()) {
        data = HomeDir() + "/.local/share";
    }
    return WithoutTrailingSlashes(std::move(data)) + "/applications";
}

}  // namespace ravel::os
