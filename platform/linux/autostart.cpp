// XDG autostart entries.
#include "platform/linux/autostart.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/linux/files.h"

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

// Desktop-entry Exec quoting: the whole path in double quotes, with the characters " ` $ and backslash
// escaped by a backslash; the string escaping of every value then doubles each backslash, so a literal '$'
// is written as two backslashes and '$', a literal backslash as four backslashes. Line breaks are
// written as the string escapes of a line feed and a carriage return.
std::string QuoteExec(std::string_view path) {
    std::string out = "\"";
    for (const char c : path) {
        if (c == '\n' || c == '\r') {  // a line break would end the entry's line
            out += c == '\n' ? "\\n" : "\\r";
            continue;
        }
        if (c == '"' || c == '`' || c == '$') {
            out += "\\\\";
        } else if (c == '\\') {
            out += "\\\\\\";
        }
        out += c;
    }
    out += '"';
    return out;
}

// The string unescaping of a desktop-entry value: backslash followed by s, n, t, r or a backslash; other
// backslashes are kept as written.
std::string UnescapeValue(std::string_view value) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        switch (value[++i]) {
            case 's':
                out += ' ';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case '\\':
                out += '\\';
                break;
            default:
                out += '\\';
                out += value[i];
                break;
        }
    }
    return out;
}

// The words of an unescaped Exec value, unquoted: a word in double quotes ends at the closing quote (a
// backslash takes the next character as it is), any other word at a space.
std::vector<std::string> ExecWords(std::string_view exec) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < exec.size()) {
        if (exec[i] == ' ') {
            ++i;
            continue;
        }
        std::string word;
        if (exec[i] == '"') {
            for (++i; i < exec.size() && exec[i] != '"'; ++i) {
                if (exec[i] == '\\' && i + 1 < exec.size()) {
                    ++i;
                }
                word += exec[i];
            }
            ++i;  // the closing quote
        } else {
            const size_t space = std::min(exec.find(' ', i), exec.size());
            word = std::string(exec.substr(i, space - i));
            i = space;
        }
        words.push_back(std::move(word));
    }
    return words;
}

// The program of an unescaped Exec value: the first word, unquoted.
std::string UnquoteExec(std::string_view exec) {
    auto words = ExecWords(exec);
    return words.empty() ? std::string() : std::move(words.front());
}

// The raw value of the first "Exec" key of the group "Desktop Entry" (names are case-sensitive in desktop
// entries). Read line by line rather than through the INI engine, which would take enclosing quotes off.
std::optional<std::string> ReadExecValue(const std::string& path) {
    const auto text = ReadWholeFile(path, 64u << 10);
    if (!text) {
        return std::nullopt;
    }
    bool inEntry = false;
    size_t start = 0;
    while (start < text->size()) {
        size_t end = text->find('\n', start);
        if (end == std::string::npos) {
            end = text->size();
        }
        std::string_view line(text->data() + start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (!line.empty() && line.front() == '[') {
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        const size_t eq = line.find('=');
        if (!inEntry || eq == std::string_view::npos) {
            continue;
        }
        std::string_view key = line.substr(0, eq);
        while (!key.empty() && key.back() == ' ') {
            key.remove_suffix(1);
        }
        if (key != "Exec") {
            continue;
        }
        std::string_view value = line.substr(eq + 1);
        while (!value.empty() && value.front() == ' ') {
            value.remove_prefix(1);
        }
        return std::string(value);
    }
    return std::nullopt;
}

}  // namespace

std::string AutostartPath(std::string_view name) {
    return ConfigHome() + "/autostart/" + std::string(name) + ".desktop";
}

bool WriteAutostartEntry(std::string_view name, std::string_view execPath,
                         const std::vector<std::string>& args) {
    const std::string path = AutostartPath(name);
    if (!MakeFolders(path.substr(0, path.rfind('/')))) {
        return false;
    }
    std::string text = "[Desktop Entry]\nType=Application\nName=";
    text += name;
    text += "\nExec=" + QuoteExec(execPath);
    for (const std::string& arg : args) {
        text += " " + QuoteExec(arg);
    }
    text += "\nX-GNOME-Autostart-enabled=true\n";
    return AtomicReplaceFile(path, text, 0644);
}

bool RemoveAutostartEntry(std::string_view name) {
    return RemoveFile(AutostartPath(name));
}

std::optional<std::string> ReadAutostartExec(std::string_view name) {
    const auto exec = ReadExecValue(AutostartPath(name));
    if (!exec || exec->empty()) {
        return std::nullopt;
    }
    std::string path = UnquoteExec(UnescapeValue(*exec));
    if (path.empty()) {
        return std::nullopt;
    }
    return path;
}

std::vector<std::string> ExecValueWords(std::string_view raw) {
    return ExecWords(UnescapeValue(raw));
}

std::optional<std::vector<std::string>> ReadAutostartArguments(std::string_view name) {
    const auto exec = ReadExecValue(AutostartPath(name));
    if (!exec || exec->empty()) {
        return std::nullopt;
    }
    auto words = ExecValueWords(*exec);
    if (words.empty()) {
        return std::nullopt;
    }
    words.erase(words.begin());
    return words;
}

}  // namespace ravel::os
