// The two service manager back ends: systemd (a unit file and systemctl) and a record with a pidfile.
#include "platform/linux/service_manager.h"

#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include "platform/linux/files.h"
#include "platform/linux/ini_file.h"
#include "platform/linux/paths.h"
#include "platform/linux/process.h"

namespace ravel::os {
namespace {

constexpr int kSystemctlTimeoutMs = 30 * 1000;
constexpr int kSystemctlStopTimeoutMs = 120 * 1000;  // systemd itself gives up on a stop after 90 s
constexpr int kStopGraceMs = 10 * 1000;

// Service names become file names: letters, digits and "_.@-" only.
bool IsSafeName(std::string_view name) {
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

bool HasControlCharacters(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            return true;
        }
    }
    return false;
}

bool IsValidConfig(const ServiceConfig& config, std::string& error) {
    if (!IsSafeName(config.name)) {
        error = "invalid service name";
        return false;
    }
    if (config.command.empty() || config.command[0].empty() || config.command[0][0] != '/') {
        error = "the service program must be given by its full path";
        return false;
    }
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

// One word of a unit's ExecStart: double quotes, with \ and " escaped and systemd's % and $ doubled.
std::string QuoteForUnit(std::string_view word) {
    std::string out = "\"";
    for (const char c : word) {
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

// One word for SplitCommandLine: single quotes, a single quote written as '\''.
std::string QuoteForShell(std::string_view word) {
    std::string out = "'";
    for (const char c : word) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

std::string UnitName(std::string_view name) {
    return std::string(name) + ".service";
}

// ---- systemd ------------------------------------------------------------------------------------------

class SystemdServiceManager final : public ServiceManager {
  public:
    const char* Kind() const override { return "systemd"; }

    bool Install(const ServiceConfig& config, std::string& error) override {
        if (!IsValidConfig(config, error)) {
            return false;
        }
        const std::string path = UnitDir() + "/" + UnitName(config.name);
        if (!AtomicReplaceFile(path, SystemdUnitText(config), 0644)) {
            error = "cannot write " + path;
            return false;
        }
        return Systemctl({"daemon-reload"}, error) && Systemctl({"enable", UnitName(config.name)}, error);
    }

    bool Remove(std::string_view name, std::string& error) override {
        if (!IsSafeName(name)) {
            error = "invalid service name";
            return false;
        }
        const std::string path = UnitDir() + "/" + UnitName(name);
        if (!PathExists(path)) {
            error = "the service is not installed";
            return false;
        }
        std::string ignored;
        Systemctl({"stop", UnitName(name)}, ignored, kSystemctlStopTimeoutMs);  // may not run
        if (!Systemctl({"disable", UnitName(name)}, error)) {
            return false;
        }
        if (!RemoveFile(path)) {
            error = "cannot remove " + path;
            return false;
        }
        return Systemctl({"daemon-reload"}, error);
    }

    bool Start(std::string_view name, std::string& error) override {
        if (!IsSafeName(name)) {
            error = "invalid service name";
            return false;
        }
        return Systemctl({"start", UnitName(name)}, error);
    }

    bool Stop(std::string_view name, std::string& error) override {
        if (!IsSafeName(name)) {
            error = "invalid service name";
            return false;
        }
        return Systemctl({"stop", UnitName(name)}, error, kSystemctlStopTimeoutMs);
    }

    int QueryState(std::string_view name) override {
        if (!IsSafeName(name)) {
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
    static std::string UnitDir() {
        const char* env = std::getenv("RAVEL_SYSTEMD_UNIT_DIR");
        return (env != nullptr && *env == '/') ? std::string(env) : std::string("/etc/systemd/system");
    }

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

// ---- record and pidfile -------------------------------------------------------------------------------

struct PidRecord {
    pid_t pid = 0;
    unsigned long long startTime = 0;
};

std::string RecordPath(std::string_view name) {
    return StateFile(UnitName(name));
}

std::string PidPath(std::string_view name) {
    return StateFile(std::string(name) + ".pid");
}

std::optional<PidRecord> ReadPidFile(std::string_view name) {
    const auto text = ReadWholeFile(PidPath(name), 256);
    if (!text) {
        return std::nullopt;
    }
    char* end = nullptr;
    const long pid = std::strtol(text->c_str(), &end, 10);
    if (pid <= 0 || end == text->c_str()) {
        return std::nullopt;
    }
    PidRecord record;
    record.pid = static_cast<pid_t>(pid);
    record.startTime = std::strtoull(end, nullptr, 10);
    return record;
}

// The recorded process when it still runs (same id and start time: never a reused id).
std::optional<PidRecord> RunningProcess(std::string_view name) {
    const auto record = ReadPidFile(name);
    if (!record) {
        return std::nullopt;
    }
    const auto startTime = ProcessStartTime(record->pid);
    if (!startTime || *startTime != record->startTime) {
        return std::nullopt;
    }
    return record;
}

class FileServiceManager final : public ServiceManager {
  public:
    const char* Kind() const override { return "file"; }

    bool Install(const ServiceConfig& config, std::string& error) override {
        if (!IsValidConfig(config, error)) {
            return false;
        }
        std::string exec;
        for (const auto& word : config.command) {
            exec += (exec.empty() ? "" : " ") + QuoteForShell(word);
        }
        const std::string text =
            "[Service]\nDescription=" + config.description + "\nExecStart=" + exec + "\n";
        const std::string path = RecordPath(config.name);
        FileWriteLock lock(path);
        if (!AtomicReplaceFile(path, text, 0660)) {
            error = "cannot write " + path;
            return false;
        }
        return true;
    }

    bool Remove(std::string_view name, std::string& error) override {
        if (!IsSafeName(name)) {
            error = "invalid service name";
            return false;
        }
        const std::string path = RecordPath(name);
        FileWriteLock lock(path);
        if (!PathExists(path)) {
            error = "the service is not installed";
            return false;
        }
        if (!StopLocked(name, error)) {
            return false;
        }
        if (!RemoveFile(path)) {
            error = "cannot remove " + path;
            return false;
        }
        return true;
    }

    bool Start(std::string_view name, std::string& error) override {
        if (!IsSafeName(name)) {
            error = "invalid service name";
            return false;
        }
        const std::string path = RecordPath(name);
        FileWriteLock lock(path);
        const auto exec = IniRead(path, "Service", "ExecStart");
        if (!exec) {
            error = "the service is not installed";
            return false;
        }
        if (RunningProcess(name)) {
            return true;
        }
        const auto command = SplitCommandLine(*exec);
        if (!command) {
            error = "the service record is damaged";
            return false;
        }
        int spawnError = 0;
        const pid_t pid = SpawnOrphan(*command, &spawnError, {std::string(kServiceManagedEnv) + "=file"});
        if (pid < 0) {
            error = "cannot start " + (*command)[0] + " (errno " + std::to_string(spawnError) + ")";
            return false;
        }
        if (!RecordServiceProcess(name, pid)) {
            error = "cannot write " + PidPath(name);
            return false;
        }
        return true;
    }

    bool Stop(std::string_view name, std::string& error) override {
        if (!IsSafeName(name)) {
            error = "invalid service name";
            return false;
        }
        FileWriteLock lock(RecordPath(name));
        return StopLocked(name, error);
    }

    int QueryState(std::string_view name) override {
        if (!IsSafeName(name) || !PathExists(RecordPath(name))) {
            return kServiceStateNotInstalled;
        }
        return RunningProcess(name) ? kServiceStateRunning : kServiceStateStopped;
    }

  private:
    static bool StopLocked(std::string_view name, std::string& error) {
        if (const auto running = RunningProcess(name)) {
            if (!TerminateProcess(running->pid, {}, kStopGraceMs)) {
                error = "the service did not stop";
                return false;
            }
        }
        RemoveFile(PidPath(name));
        return true;
    }
};

}  // namespace

std::string SystemdUnitText(const ServiceConfig& config) {
    std::string exec;
    for (const auto& word : config.command) {
        exec += (exec.empty() ? "" : " ") + QuoteForUnit(word);
    }
    return "[Unit]\n"
           "Description=" +
           config.description +
           "\n"
           "Wants=network-online.target nss-lookup.target\n"
           "After=network-online.target nss-lookup.target\n"
           "\n"
           "[Service]\n"
           "Type=notify\n"
           "ExecStart=" +
           exec +
           "\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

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

bool RecordServiceProcess(std::string_view name, pid_t pid) {
    if (!IsSafeName(name) || pid <= 0) {
        return false;
    }
    const auto startTime = ProcessStartTime(pid);
    const std::string text = std::to_string(pid) + " " + std::to_string(startTime.value_or(0)) + "\n";
    return AtomicReplaceFile(PidPath(name), text, 0660);
}

std::unique_ptr<ServiceManager> MakeSystemdServiceManager() {
    return std::make_unique<SystemdServiceManager>();
}

std::unique_ptr<ServiceManager> MakeFileServiceManager() {
    return std::make_unique<FileServiceManager>();
}

std::unique_ptr<ServiceManager> OpenServiceManager() {
    const char* env = std::getenv("RAVEL_SERVICE_MANAGER");
    const std::string_view choice = env != nullptr ? env : "";
    if (choice == "file") {
        return MakeFileServiceManager();
    }
    if (choice == "systemd") {
        return MakeSystemdServiceManager();
    }
    struct stat st {};
    if (stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode)) {
        return MakeSystemdServiceManager();
    }
    return MakeFileServiceManager();
}

}  // namespace ravel::os
