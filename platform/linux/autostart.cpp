// XDG autostart entries.
#include "platform/linux/autostart.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/linux/files.h"
#include "platform/linux/ini_file.h"

namespace ravel::os {
namespace {

std::string ConfigHome() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
        return xdg;
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
        const struct passwd* pw = getpwuid(getuid());
        home = pw != nullptr ? pw->pw_dir : "/";
    }
    return std::string(home) + "/.config";
}

bool MakeFolders(const std::string& path) {
    for (size_t at = 1; at != std::string::npos; at = path.find('/', at + 1)) {
        const std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            return false;
        }
    }
    return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

// Desktop-entry Exec quoting: the whole path in double quotes, with \ " ` $ escaped.
std::string QuoteExec(std::string_view path) {
    std::string out = "\"";
    for (const char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    out += '"';
    return out;
}

std::string UnquoteExec(std::string_view exec) {
    if (exec.size() < 2 || exec.front() != '"') {
        const size_t space = exec.find(' ');
        return std::string(exec.substr(0, space));
    }
    std::string out;
    for (size_t i = 1; i < exec.size() && exec[i] != '"'; ++i) {
        if (exec[i] == '\\' && i + 1 < exec.size()) {
            ++i;
        }
        out += exec[i];
    }
    return out;
}

}  // namespace

std::string AutostartPath(std::string_view name) {
    return ConfigHome() + "/autostart/" + std::string(name) + ".desktop";
}

bool WriteAutostartEntry(std::string_view name, std::string_view execPath) {
    const std::string path = AutostartPath(name);
    if (!MakeFolders(path.substr(0, path.rfind('/')))) {
        return false;
    }
    std::string text = "[Desktop Entry]\nType=Application\nName=";
    text += name;
    text += "\nExec=" + QuoteExec(execPath) + "\nX-GNOME-Autostart-enabled=true\n";
    return AtomicReplaceFile(path, text, 0644);
}

bool RemoveAutostartEntry(std::string_view name) {
    return RemoveFile(AutostartPath(name));
}

std::optional<std::string> ReadAutostartExec(std::string_view name) {
    const auto exec = IniRead(AutostartPath(name), "Desktop Entry", "Exec");
    if (!exec || exec->empty()) {
        return std::nullopt;
    }
    std::string path = UnquoteExec(*exec);
    if (path.empty()) {
        return std::nullopt;
    }
    return path;
}

}  // namespace ravel::os
