/*
 * Decides, before Qt starts, whether a display platform can be used. ChooseDisplay sees the
 * environment, the plugin folders and X reachability only through the DisplayProbe it is given:
 * SystemDisplayProbe supplies the real ones, and another probe can supply its own. Split breaks up
 * the platform list and the path variables, HasPlugin scans folders for a plugin file, and Set
 * treats an empty variable as unset.
 */
#include "client/window/display_check.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <xcb/xcb.h>
#include <QLibraryInfo>

namespace ravel::window {
namespace {

// Empty pieces are kept and at least one piece always comes back: "a;;b" gives "a", "", "b", "a;"
// gives "a", "", and "" gives one empty string, so front() on the result always has an element.
std::vector<std::string> Split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = std::min(text.find(separator, start), text.size());
        parts.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// A platform plugin "name" is libq<name>.so or a variant libq<name>-<kind>.so (wayland's are so named).
bool HasPlugin(const DisplayProbe& probe, const std::string& name) {
    // An empty entry, as from "xcb;;wayland", matches nothing; without this check it would look
    // for "libq.so".
    if (name.empty()) {
        return false;
    }
    const std::string exact = "libq" + name + ".so";
    const std::string variant = "libq" + name + "-";
    for (const std::string& folder : probe.platformFolders) {
        // A folder that is missing or unreadable sets error, which ends that folder's loop without
        // throwing; the next folder is then tried.
        std::error_code error;
        for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
             it.increment(error)) {
            const std::string file = it->path().filename().string();
            // For "wayland" this accepts "libqwayland.so" or any "libqwayland-….so".
            if (file == exact || (file.starts_with(variant) && file.ends_with(".so"))) {
                return true;
            }
        }
    }
    return false;
}

// Unset and empty count alike as not set.
bool Set(const DisplayProbe& probe, const char* name) {
    const char* value = probe.env(name);
    return value != nullptr && *value != '\0';
}

}  // namespace

DisplayChoice ChooseDisplay(const DisplayProbe& probe) {
    DisplayChoice choice;
    // choice.platform stays empty on this path, so Qt reads QT_QPA_PLATFORM itself.
    if (Set(probe, "QT_QPA_PLATFORM")) {
        const std::string asked = probe.env("QT_QPA_PLATFORM");
        for (const std::string& entry : Split(asked, ';')) {
            // Options after ':' are dropped: "xcb:foo=1" checks the plugin "xcb".
            const std::string name = Split(entry, ':').front();
            if (!HasPlugin(probe, name)) {
                continue;
            }
            // probe.env may return null here; CanConnectX then hands null to xcb_connect.
            if (name == "xcb" && !probe.canConnectX(probe.env("DISPLAY"))) {
                continue;
            }
            // starts_with lets variants such as "wayland-egl" count too.
            if (name.starts_with("wayland") && !Set(probe, "WAYLAND_DISPLAY")) {
                continue;
            }
            choice.usable = true;
            return choice;
        }
        // No entry passed every check, so the result is unusable even when the fallback order
        // below would have found a display.
        choice.why = "QT_QPA_PLATFORM=" + asked + " names no usable platform plugin";
        return choice;
    }
    // Without QT_QPA_PLATFORM, X is tried first and must answer a real connection.
    if (Set(probe, "DISPLAY") && HasPlugin(probe, "xcb") && probe.canConnectX(probe.env("DISPLAY"))) {
        choice.usable = true;
        choice.platform = "xcb";
        return choice;
    }
    // Wayland is accepted on the variable and the plugin alone; no connection is tried.
    if (Set(probe, "WAYLAND_DISPLAY") && HasPlugin(probe, "wayland")) {
        choice.usable = true;
        choice.platform = "wayland";
        return choice;
    }
    // The reason names an unanswering X display only when DISPLAY was set.
    choice.why = Set(probe, "DISPLAY")
                     ? std::string("the X display ") + probe.env("DISPLAY") + " does not answer"
                     : "no display (neither DISPLAY nor WAYLAND_DISPLAY is usable)";
    return choice;
}

bool CanConnectX(const char* display) {
    xcb_connection_t* connection = xcb_connect(display, nullptr);
    const bool ok = connection != nullptr && xcb_connection_has_error(connection) == 0;
    if (connection != nullptr) {
        xcb_disconnect(connection);  // also frees a connection in error
    }
    return ok;
}

DisplayProbe SystemDisplayProbe() {
    DisplayProbe probe;
    probe.env = [](const char* name) -> const char* { return std::getenv(name); };
    // These folders are used as given, QT_PLUGIN_PATH entries get "/platforms" appended, and Qt's
    // own plugin folder is always searched last.
    if (const char* extra = std::getenv("QT_QPA_PLATFORM_PLUGIN_PATH"); extra != nullptr && *extra != '\0') {
        for (const std::string& folder : Split(extra, ':')) {
            probe.platformFolders.push_back(folder);  // names the platforms folders themselves
        }
    }
    if (const char* paths = std::getenv("QT_PLUGIN_PATH"); paths != nullptr && *paths != '\0') {
        for (const std::string& folder : Split(paths, ':')) {
            probe.platformFolders.push_back(folder + "/platforms");
        }
    }
    probe.platformFolders.push_back(QLibraryInfo::path(QLibraryInfo::PluginsPath).toStdString() +
                                    "/platforms");
    probe.canConnectX = &CanConnectX;
    return probe;
}

}  // namespace ravel::window
