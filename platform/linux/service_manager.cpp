// The systemd back end of the service manager (a unit file and systemctl), and the checks of a service
// definition that both back ends share.
#include "platform/linux/service_manager.h"

#include <sys/stat.h>

#include <cstdlib>

#include "platform/linux/files.h"
#include "platform/linux/paths.h"
#include "platform/linux/process.h"

namespace ravel::os {
namespace {

constexpr int kSystemctlTimeoutMs = 30 * 1000;
constexpr int kSystemctlStopTimeoutMs = 120 * 1000;  // systemd itself gives up on a stop after 90 s

// Tests raw bytes, so DEL and bytes below 0x20 count, while bytes from 0x80 up (as in UTF-8 text)
// pass because each char is widened as unsigned char first.
bool HasControlCharacters(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            return true;
        }
    }
    return false;
}

// One word of a unit's ExecStart: double quotes, with \ and " escaped and systemd's % and $ doubled.
std::string QuoteForUnit(std::string_view word) {
    std::string out = "\"";
    for (const char c : word) {
        // Traced example: the word a"b%c becomes "a\"b%%c", the quote escaped with a backslash,
        // the percent sign doubled, and the whole wrapped in double quotes.
        if (c == '\\' || c == '"') {
            out += '\\';
        } else if (c == '%' || c == '$') {
            out += c;
        }
        out += c;
    }
    out += '"';
    return out;
}

// Appends the suffix without checking; every caller validates the name (directly or through
// CheckServiceConfig) before building a path or a systemctl argument from it.
std::string UnitName(std::string_view name) {
    return std::string(name) + ".service";
}

// ---- systemd ------------------------------------------------------------------------------------------

class SystemdServiceManager final : public ServiceManager {
  public:
    const char* Kind() const override { return "systemd"; }

    // Order matters: the unit file is replaced atomically before daemon-reload, so systemd reloads
    // the new text before enable acts on it. A failure after the write leaves the new file in
    // place, and nothing here starts the service.
    bool Install(const ServiceConfig& config, std::string& error) override {
        if (!CheckServiceConfig(config, error)) {
            return false;
        }
        const std::string path = UnitDir() + "/" + UnitName(config.name);
        const std::string unit = SystemdUnitText(config);
        // An unreadable template gives an empty string, and so does an empty template, so both are
        // reported as unreadable.
        if (unit.empty()) {
            error = "cannot read the unit template " + ProgramDir() + "/" + UnitName(config.name) + ".in";
            return false;
        }
        if (!AtomicReplaceFile(path, unit, 0644)) {
            error = "cannot write " + path;
            return false;
        }
        // The && stops at the first failing systemctl call, so error describes that call and
        // enable never runs after a failed reload.
        return Systemctl({"daemon-reload"}, error) && Systemctl({"enable", UnitName(config.name)}, error);
    }

    bool Remove(std::string_view name, std::string& error) override {
        if (!IsValidServiceName(name)) {
            error = "invalid service name";
            return false;
        }
        const std::string path = UnitDir() + "/" + UnitName(name);
        // Installed means the unit file exists in UnitDir, not what systemd reports, so a unit
        // installed elsewhere is "not installed" here.
        if (!PathExists(path)) {
            error = "the service is not installed";
            return false;
        }
        std::string ignored;
        // A failed stop is ignored because the service may already be stopped; only disable,
        // removal and reload can fail Remove.
        Systemctl({"stop", UnitName(name)}, ignored, kSystemctlStopTimeoutMs);  // may not run
        if (!Systemctl({"disable", UnitName(name)}, error)) {
            return false;
        }
        if (!RemoveFile(path)) {
            error = "cannot remove " + path;
            return false;
        }
        // Reloading after deleting the file makes systemd drop the unit it still has loaded.
        return Systemctl({"daemon-reload"}, error);
    }

    bool Start(std::string_view name, std::string& error) override {
        if (!IsValidServiceName(name)) {
            error = "invalid service name";
            return false;
        }
        return Systemctl({"start", UnitName(name)}, error);
    }

    bool Stop(std::string_view name, std::string& error) override {
        if (!IsValidServiceName(name)) {
            error = "invalid service name";
            return false;
        }
        return Systemctl({"stop", UnitName(name)}, error, kSystemctlStopTimeoutMs);
    }

    // Returns empty whenever systemctl fails or prints anything not starting with "StatusText=",
    // since the exit code is not checked.
    std::string StatusText(std::string_view name) override {
        if (!IsValidServiceName(name)) {
            return {};
        }
        std::string output;
        RunAndCollect({"systemctl", "show", "--property=StatusText", UnitName(name)}, &output,
                      kSystemctlTimeoutMs);
        if (!output.starts_with("StatusText=")) {
            return {};
        }
        // For "StatusText=ready\n" this yields "ready"; with no newline, find gives npos and the
        // length wraps to a huge value, so substr takes the rest of the output.
        return output.substr(11, output.find('\n') - 11);
    }

    // The exit code is ignored: if systemctl cannot run, both words stay empty and MapSystemdState
    // returns -1.
    int QueryState(std::string_view name) override {
        if (!IsValidServiceName(name)) {
            return kServiceStateNotInstalled;
        }
        std::string output;
        RunAndCollect({"systemctl", "show", "--property=LoadState,ActiveState", UnitName(name)}, &output,
                      kSystemctlTimeoutMs);
        std::string load;
        std::string active;
        size_t start = 0;
        while (start < output.size()) {
            size_t end = output.find('\n', start);
            if (end == std::string::npos) {
                end = output.size();
            }
            const std::string_view line(output.data() + start, end - start);
            if (line.starts_with("LoadState=")) {
                load = line.substr(10);
            } else if (line.starts_with("ActiveState=")) {
                active = line.substr(12);
            }
            start = end + 1;
        }
        return MapSystemdState(load, active);
    }

  private:
    // Only an absolute path from the environment is taken; an unset, empty or relative value falls
    // back to /etc/systemd/system.
    static std::string UnitDir() {
        const char* env = std::getenv("RAVEL_SYSTEMD_UNIT_DIR");
        return (env != nullptr && *env == '/') ? std::string(env) : std::string("/etc/systemd/system");
    }

    // args is taken by value so prepending "systemctl" leaves the caller's vector alone. Example
    // error: "systemctl enable x.service failed (1): " followed by the first output line.
    static bool Systemctl(std::vector<std::string> args, std::string& error,
                          int timeoutMs = kSystemctlTimeoutMs) {
        args.insert(args.begin(), "systemctl");
        std::string output;
        const int rc = RunAndCollect(args, &output, timeoutMs);
        if (rc == 0) {
            return true;
        }
        std::string line;
        for (const auto& a : args) {
            line += (line.empty() ? "" : " ") + a;
        }
        error = line + (rc < 0 ? " could not run or timed out" : " failed (" + std::to_string(rc) + ")");
        if (!output.empty()) {
            error += ": " + output.substr(0, output.find('\n'));
        }
        return false;
    }
};

}  // namespace

// The character set has no slash and a leading dot is refused, so "." and ".." fail; "my-svc@1"
// passes.
bool IsValidServiceName(std::string_view name) {
    if (name.empty() || name.size() > 64 || name.front() == '.') {
        return false;
    }
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == '.' || c == '@' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

bool CheckServiceConfig(const ServiceConfig& config, std::string& error) {
    if (!IsValidServiceName(config.name)) {
        error = "invalid service name";
        return false;
    }
    // The emptiness checks come first, so config.command[0][0] is read only when that word exists.
    if (config.command.empty() || config.command[0].empty() || config.command[0][0] != '/') {
        error = "the service program must be given by its full path";
        return false;
    }
    // The name needs no control-character check because IsValidServiceName already limits it to a
    // fixed set of characters.
    bool bad = HasControlCharacters(config.description);
    for (const auto& word : config.command) {
        bad = bad || HasControlCharacters(word);
    }
    if (bad) {
        error = "control characters in the service definition";
        return false;
    }
    return true;
}

std::string SystemdUnitTextFrom(std::string_view unitTemplate, const ServiceConfig& config) {
    std::string exec;
    for (const auto& word : config.command) {
        exec += (exec.empty() ? "" : " ") + QuoteForUnit(word);
    }
    std::string text(unitTemplate);
    auto replace = [&text](std::string_view key, const std::string& value) {
        // The search resumes after the inserted value, so a value containing the key is not
        // expanded again and the loop ends.
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
            text.replace(at, key.size(), value);
        }
    };
    replace("@RAVEL_SERVICE_EXEC@", exec);
    replace("@RAVEL_SERVICE_DESCRIPTION@", config.description);
    replace("@RAVEL_STATE_DIR@", StateDir());
    return text;
}

std::string SystemdUnitText(const ServiceConfig& config) {
    const auto unitTemplate =
        ReadWholeFile(ProgramDir() + "/" + config.name + ".service.in", size_t{64} * 1024);
    return unitTemplate ? SystemdUnitTextFrom(*unitTemplate, config) : std::string();
}

// The load state is checked first, so "not-found" wins over any active state; ("loaded", "failed")
// gives 1 and an unknown word like "maintenance" gives -1.
int MapSystemdState(std::string_view loadState, std::string_view activeState) {
    if (loadState == "not-found") {
        return kServiceStateNotInstalled;
    }
    if (activeState == "active" || activeState == "reloading") {
        return kServiceStateRunning;
    }
    if (activeState == "activating") {
        return kServiceStateStartPending;
    }
    if (activeState == "deactivating") {
        return kServiceStateStopPending;
    }
    if (activeState == "inactive" || activeState == "failed") {
        return kServiceStateStopped;
    }
    return -1;
}

std::unique_ptr<ServiceManager> MakeSystemdServiceManager() {
    return std::make_unique<SystemdServiceManager>();
}

// stat follows symbolic links, so a link to a folder also counts.
bool SystemdRunsAsInit() {
    struct stat st {};
    return stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace ravel::os
