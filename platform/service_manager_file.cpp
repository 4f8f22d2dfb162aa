// The record back end of the service manager: a record and a pidfile in a folder that only root (or the
// installing user) may write, trusted only when nobody else could have written them; and the choice
// between the back ends.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/linux/folder_handle.h"
#include "platform/linux/paths.h"
#include "platform/linux/process.h"
#include "platform/linux/process_identity.h"
#include "platform/linux/service_manager.h"
#include "platform/log.h"
#include "platform/service_record.h"

namespace ravel::os {
namespace {

// The time, in milliseconds, that StopLocked lets PinnedProcess::Terminate wait for the service to
// end.
constexpr int kStopGraceMs = 10 * 1000;
constexpr unsigned kFolderMode = 0700;
constexpr unsigned kFileMode = 0600;
// These limits are passed to ReadTrusted: 64 KiB for a service record and 4 KiB for a pidfile.
constexpr size_t kMaxRecordBytes = size_t{64} * 1024;
constexpr size_t kMaxPidfileBytes = 4096;

// A service's record, pidfile, status and lock files all sit in one folder and are told apart by
// suffix. Entry points check the name with IsValidServiceName first, and Install does so through
// CheckServiceConfig.
std::string RecordName(std::string_view name) {
    return std::string(name) + ".service";
}

std::string PidfileName(std::string_view name) {
    return std::string(name) + ".pid";
}

std::string StatusName(std::string_view name) {
    return std::string(name) + ".status";
}

// The .lock file serializes Install, Remove, Start, Stop and RecordServiceProcess for one name. It
// is separate from the .instance.lock file that LockServiceInstance holds while the service runs.
std::string LockName(std::string_view name) {
    return std::string(name) + ".lock";
}

// A file or folder that someone other than root or us could have written: never used, always logged.
void Refuse(const std::string& path, const std::string& reason, std::string& error) {
    // A refusal both sets error and logs at level 1, so it is seen even by callers that drop
    // error, such as QueryState and ReadStatus.
    error = "refused " + path + ": " + reason;
    RAVEL_LOG(Ravel, 1, "ServiceManager\t%s\n", error.c_str());
}

// kMissing is kept apart from kFailed, so callers can take absence as "not installed" or "stopped"
// but take other errors as an unknown state.
enum class Found { kYes, kMissing, kRefused, kFailed };

// Opens the service folder (made 0700 when create is set and it is missing) and checks that it may be
// trusted. kRefused is logged; kFailed covers a folder this user may not enter.
Found OpenServiceFolder(bool create, std::optional<FolderHandle>& folder, std::string& error) {
    const std::string path = ServiceManagerFolder();
    int openError = 0;
    folder =
        FolderHandle::Open(path, &openError, create ? std::optional<unsigned>(kFolderMode) : std::nullopt);
    if (!folder) {
        // A missing folder means nothing was ever installed; Stop and QueryState treat that as
        // success or as not installed, not as an error.
        if (openError == ENOENT) {
            error = "the service is not installed";
            return Found::kMissing;
        }
        // These codes from the open are taken to mean that a link or something other than a folder
        // stands at the path, and it is refused rather than counted as a plain failure.
        if (openError == ELOOP || openError == ENOTDIR) {
            Refuse(path, "a symbolic link or not a folder", error);
            return Found::kRefused;
        }
        error = "cannot open " + path + ": " + std::strerror(openError);
        return Found::kFailed;
    }
    // The third argument is true for the folder and false for files; a refused folder is released,
    // so the caller cannot go on using it.
    if (const auto reason = UntrustedReason(folder->Info(), EffectiveUserId(), true)) {
        Refuse(path, *reason, error);
        folder.reset();
        return Found::kRefused;
    }
    return Found::kYes;
}

// Reads a file of the service folder when it may be trusted. kRefused is logged.
Found ReadTrusted(const FolderHandle& folder, const std::string& name, size_t maxBytes, std::string& text,
                  std::string& error) {
    const std::string path = folder.Path() + "/" + name;
    FileInfo info;
    int readError = 0;
    // The file is read and described through the folder handle, so the trust check below looks at
    // the same file whose content is returned.
    auto content = folder.ReadFile(name, maxBytes, info, &readError);
    if (!content) {
        if (readError == ENOENT) {
            return Found::kMissing;
        }
        // ELOOP or EINVAL from the read is taken to mean a link or a file that is not regular.
        if (readError == ELOOP || readError == EINVAL) {
            Refuse(path, "a symbolic link or not a regular file", error);
            return Found::kRefused;
        }
        error = "cannot read " + path + ": " + std::strerror(readError);
        return Found::kFailed;
    }
    if (const auto reason = UntrustedReason(info, EffectiveUserId(), false)) {
        Refuse(path, *reason, error);
        return Found::kRefused;
    }
    text = std::move(*content);
    return Found::kYes;
}

// The state and text of the running service's status file: none when it has written none (or it is
// refused or damaged).
std::optional<ServiceStatusRecord> ReadStatus(const FolderHandle& folder, std::string_view name) {
    std::string text;
    std::string error;
    // Any result but kYes gives none, and the error text is dropped; a refusal has already been
    // logged by Refuse.
    if (ReadTrusted(folder, StatusName(name), 4096, text, error) != Found::kYes) {
        return std::nullopt;
    }
    return ParseServiceStatusFile(text);
}

enum class Running { kNo, kYes, kUnknown };

// Whether the process the pidfile names still runs: the same id, start time and executable. On kYes,
// pinned holds it, so a signal reaches that process and no other. kUnknown when the pidfile is refused
// or cannot be read (error says why).
Running RecordedProcess(const FolderHandle& folder, std::string_view name,
                        std::optional<PinnedProcess>& pinned, std::string& error) {
    std::string text;
    // Only a missing pidfile means "not running"; one that is refused or cannot be read leaves the
    // state unknown, so Stop and Start fail instead of guessing.
    switch (ReadTrusted(folder, PidfileName(name), kMaxPidfileBytes, text, error)) {
        case Found::kYes:
            break;
        case Found::kMissing:
            return Running::kNo;
        case Found::kRefused:
        case Found::kFailed:
            return Running::kUnknown;
    }
    const auto record = ParseServiceProcess(text);
    // A damaged pidfile counts as not running, so Start starts a new process and StopLocked just
    // deletes the file.
    if (!record) {
        RAVEL_LOG(Ravel, 2, "ServiceManager\tdamaged pidfile %s/%s ignored\n", folder.Path().c_str(),
                  PidfileName(name).c_str());
        return Running::kNo;
    }
    int pinError = 0;
    // The pid is pinned before its identity is compared, so the id cannot pass to another process
    // between the check and a later signal.
    pinned = PinnedProcess::Open(record->pid, &pinError);
    if (!pinned) {
        // ESRCH means no such process exists, so the recorded one has ended.
        if (pinError == ESRCH) {
            return Running::kNo;
        }
        error = "cannot hold process " + std::to_string(record->pid) + ": " + std::strerror(pinError);
        return Running::kUnknown;
    }
    const auto now = pinned->Identity();
    // A reused pid shows a different start time or executable, and it is taken as ended. An
    // identity that cannot be read counts the same way, but only a mismatch is logged.
    if (!now || now->startTime != record->identity.startTime ||
        now->executable != record->identity.executable) {
        if (now) {
            RAVEL_LOG(Ravel, 2, "ServiceManager\tprocess %d is no longer %.*s (%s); not signalled\n",
                      record->pid, static_cast<int>(name.size()), name.data(), now->executable.c_str());
        }
        // The handle is released, so callers get a pinned process only for kYes.
        pinned.reset();
        return Running::kNo;
    }
    return Running::kYes;
}

// Writes the pidfile for pid, under the caller's lock. A process that has already ended leaves no pidfile.
bool RecordLocked(const FolderHandle& folder, std::string_view name, pid_t pid, std::string& error) {
    const std::string path = folder.Path() + "/" + PidfileName(name);
    int pinError = 0;
    // The pid is pinned and its identity read now, so the pidfile holds the start time and
    // executable that RecordedProcess compares later.
    const auto pinned = PinnedProcess::Open(pid, &pinError);
    const auto identity = pinned ? pinned->Identity() : std::nullopt;
    if (!identity) {
        // A process pinned without an identity, or one that is already gone (ESRCH), is taken as
        // ended; a stale pidfile is removed so the service reads as stopped.
        if (pinned || pinError == ESRCH) {
            folder.RemoveFile(PidfileName(name));  // ended already: nothing runs
            return true;
        }
        error = "cannot identify process " + std::to_string(pid) + ": " + std::strerror(pinError);
        return false;
    }
    const std::string text = ServiceProcessText({pid, *identity});
    // Empty text from ServiceProcessText counts as a failed write.
    if (text.empty() || !folder.ReplaceFile(PidfileName(name), text, kFileMode)) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

class FileServiceManager final : public ServiceManager {
  public:
    const char* Kind() const override { return "file"; }

    bool Install(const ServiceConfig& config, std::string& error) override {
        // The config is checked before the folder is touched, so a rejected config creates
        // nothing.
        if (!CheckServiceConfig(config, error)) {
            return false;
        }
        std::optional<FolderHandle> folder;
        // create is true only here and in WriteServiceStatus and LockServiceInstance, so the first
        // install makes the folder with mode 0700.
        if (OpenServiceFolder(true, folder, error) != Found::kYes) {
            return false;
        }
        const auto lock = folder->Lock(LockName(config.name));
        if (!lock.locked()) {
            error = "cannot lock " + folder->Path() + "/" + LockName(config.name);
            return false;
        }
        // The record is replaced whole under the lock; a process already running is neither
        // stopped nor restarted.
        if (!folder->ReplaceFile(RecordName(config.name), ServiceRecordText(config), kFileMode)) {
            error = "cannot write " + folder->Path() + "/" + RecordName(config.name);
            return false;
        }
        return true;
    }

    bool Remove(std::string_view name, std::string& error) override {
        if (!IsValidServiceName(name)) {
            error = "invalid service name";
            return false;
        }
        std::optional<FolderHandle> folder;
        if (OpenServiceFolder(false, folder, error) != Found::kYes) {
            return false;
        }
        const auto lock = folder->Lock(LockName(name));
        if (!lock.locked()) {
            error = "cannot lock " + folder->Path() + "/" + LockName(name);
            return false;
        }
        // EntryInfo only checks that the entry exists, so even a record that would be refused can
        // still be removed.
        if (!folder->EntryInfo(RecordName(name))) {
            error = "the service is not installed";
            return false;
        }
        // Stopping comes first; when the service does not stop, the record stays and Remove fails.
        if (!StopLocked(*folder, name, error)) {
            return false;
        }
        // The record is only removed, never read: an untrusted one goes as well.
        if (!folder->RemoveFile(RecordName(name))) {
            error = "cannot remove " + folder->Path() + "/" + RecordName(name);
            return false;
        }
        return true;
    }

    bool Start(std::string_view name, std::string& error) override {
        if (!IsValidServiceName(name)) {
            error = "invalid service name";
            return false;
        }
        std::optional<FolderHandle> folder;
        if (OpenServiceFolder(false, folder, error) != Found::kYes) {
            return false;
        }
        const auto lock = folder->Lock(LockName(name));
        if (!lock.locked()) {
            error = "cannot lock " + folder->Path() + "/" + LockName(name);
            return false;
        }
        std::string text;
        // The record must pass the trust check before the command line it holds is run.
        switch (ReadTrusted(*folder, RecordName(name), kMaxRecordBytes, text, error)) {
            case Found::kYes:
                break;
            case Found::kMissing:
                error = "the service is not installed";
                return false;
            case Found::kRefused:
            case Found::kFailed:
                return false;
        }
        const auto command = ParseServiceRecord(text);
        if (!command) {
            error = "the service record is damaged";
            return false;
        }
        std::optional<PinnedProcess> running;
        // A service already running counts as started, so no second copy is spawned.
        switch (RecordedProcess(*folder, name, running, error)) {
            case Running::kYes:
                return true;
            case Running::kUnknown:
                return false;
            case Running::kNo:
                break;
        }
        // The old status is removed before spawning, so QueryState does not report an earlier
        // run's state for the new process.
        folder->RemoveFile(StatusName(name));  // a report of an earlier run
        int spawnError = 0;
        // The child is started with kServiceManagedEnv set to "file" in its environment; a
        // negative pid means failure, with the errno in spawnError.
        const pid_t pid = SpawnOrphan(*command, &spawnError, {std::string(kServiceManagedEnv) + "=file"});
        if (pid < 0) {
            error = "cannot start " + (*command)[0] + " (errno " + std::to_string(spawnError) + ")";
            return false;
        }
        // The pidfile is written under the same lock, so a concurrent Start for the name waits and
        // then finds the process running.
        return RecordLocked(*folder, name, pid, error);
    }

    bool Stop(std::string_view name, std::string& error) override {
        if (!IsValidServiceName(name)) {
            error = "invalid service name";
            return false;
        }
        std::optional<FolderHandle> folder;
        switch (OpenServiceFolder(false, folder, error)) {
            case Found::kYes:
                break;
            case Found::kMissing:
                return true;  // never installed: nothing runs
            case Found::kRefused:
            case Found::kFailed:
                return false;
        }
        const auto lock = folder->Lock(LockName(name));
        if (!lock.locked()) {
            error = "cannot lock " + folder->Path() + "/" + LockName(name);
            return false;
        }
        return StopLocked(*folder, name, error);
    }

    // Returns -1 when the state cannot be known; an invalid name reads as not installed.
    int QueryState(std::string_view name) override {
        if (!IsValidServiceName(name)) {
            return kServiceStateNotInstalled;
        }
        std::string error;
        std::optional<FolderHandle> folder;
        switch (OpenServiceFolder(false, folder, error)) {
            case Found::kYes:
                break;
            case Found::kMissing:
                return kServiceStateNotInstalled;
            case Found::kRefused:
            case Found::kFailed:
                return -1;
        }
        std::string text;
        switch (ReadTrusted(*folder, RecordName(name), kMaxRecordBytes, text, error)) {
            case Found::kYes:
                break;
            case Found::kMissing:
                return kServiceStateNotInstalled;
            case Found::kRefused:
            case Found::kFailed:
                return -1;
        }
        std::optional<PinnedProcess> running;
        switch (RecordedProcess(*folder, name, running, error)) {
            case Running::kYes:
                // A running service that has written a status reports that state; without one it
                // reads as running.
                if (const auto status = ReadStatus(*folder, name)) {
                    return status->state;
                }
                return kServiceStateRunning;
            case Running::kNo:
                return kServiceStateStopped;
            case Running::kUnknown:
                break;
        }
        return -1;
    }

    std::string StatusText(std::string_view name) override {
        std::string error;
        std::optional<FolderHandle> folder;
        // Empty text is returned unless the recorded process still runs, so a status left by an
        // ended run is never shown.
        if (!IsValidServiceName(name) || OpenServiceFolder(false, folder, error) != Found::kYes) {
            return {};
        }
        std::optional<PinnedProcess> running;
        if (RecordedProcess(*folder, name, running, error) != Running::kYes) {
            return {};
        }
        const auto status = ReadStatus(*folder, name);
        return status ? status->text : std::string();
    }

  private:
    // The caller holds the name's lock. When Terminate fails, the pidfile stays, so a later Stop
    // finds the process again.
    static bool StopLocked(const FolderHandle& folder, std::string_view name, std::string& error) {
        std::optional<PinnedProcess> running;
        switch (RecordedProcess(folder, name, running, error)) {
            case Running::kUnknown:
                return false;
            case Running::kYes:
                if (!running->Terminate(kStopGraceMs)) {
                    error = "the service did not stop";
                    return false;
                }
                break;
            case Running::kNo:
                break;
        }
        // Both files are removed even when nothing was running, which clears stale entries from an
        // earlier run.
        folder.RemoveFile(PidfileName(name));
        folder.RemoveFile(StatusName(name));
        return true;
    }
};

}  // namespace

std::string ServiceManagerFolder() {
    return StateFile("service");
}

std::unique_ptr<ServiceManager> MakeFileServiceManager() {
    return std::make_unique<FileServiceManager>();
}

bool RecordServiceProcess(std::string_view name, pid_t pid) {
    // Pids of zero or below do not name a single process, so they are refused.
    if (!IsValidServiceName(name) || pid <= 0) {
        return false;
    }
    std::string error;
    std::optional<FolderHandle> folder;
    // create is false: a process can be recorded only once a folder exists.
    if (OpenServiceFolder(false, folder, error) != Found::kYes) {
        return false;
    }
    const auto lock = folder->Lock(LockName(name));
    return lock.locked() && RecordLocked(*folder, name, pid, error);
}

bool WriteServiceStatus(std::string_view name, int state, std::string_view text) {
    const std::string content = ServiceStatusFileText({state, std::string(text)});
    // An empty text from ServiceStatusFileText counts as unusable input, and nothing is written.
    if (!IsValidServiceName(name) || content.empty()) {
        return false;
    }
    std::string error;
    std::optional<FolderHandle> folder;
    if (OpenServiceFolder(true, folder, error) != Found::kYes) {
        return false;
    }
    return folder->ReplaceFile(StatusName(name), content, kFileMode);
}

void RemoveServiceStatus(std::string_view name) {
    std::string error;
    std::optional<FolderHandle> folder;
    // Best effort: an invalid name, a missing or refused folder, or a failed removal is ignored.
    if (IsValidServiceName(name) && OpenServiceFolder(false, folder, error) == Found::kYes) {
        folder->RemoveFile(StatusName(name));
    }
}

std::optional<FolderLock> LockServiceInstance(std::string_view name, std::string& error) {
    std::optional<FolderHandle> folder;
    if (!IsValidServiceName(name) || OpenServiceFolder(true, folder, error) != Found::kYes) {
        return std::nullopt;
    }
    // TryLock does not wait, so a lock already held means another instance of the service runs;
    // the caller keeps the returned lock for as long as it runs.
    FolderLock lock = folder->TryLock(std::string(name) + ".instance.lock");
    if (!lock.locked()) {
        error = "another " + std::string(name) + " runs";
        return std::nullopt;
    }
    return lock;
}

std::unique_ptr<ServiceManager> OpenServiceManager() {
    // RAVEL_SERVICE_MANAGER set to "file" or "systemd" forces that back end; any other value, or
    // none, falls through to detection.
    const char* env = std::getenv("RAVEL_SERVICE_MANAGER");
    const std::string_view choice = env != nullptr ? env : "";
    if (choice == "file") {
        return MakeFileServiceManager();
    }
    if (choice == "systemd") {
        return MakeSystemdServiceManager();
    }
    // Without an override, systemd is used only when it runs as init, and the file back end
    // otherwise.
    return SystemdRunsAsInit() ? MakeSystemdServiceManager() : MakeFileServiceManager();
}

}  // namespace ravel::os
