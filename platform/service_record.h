// The file back end's record and pidfile: what they hold, their text, and which files of the service
// folder are trusted enough to run a command or signal a process as the manager's user.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/folder_handle.h"
#include "platform/linux/process_identity.h"
#include "platform/linux/service_manager.h"

namespace ravel {

// The record of an installed service: "[Service]", "Description=<text>" and "ExecStart=<command>" with
// every word single-quoted as a POSIX shell reads it. config must have passed os::CheckServiceConfig.
std::string ServiceRecordText(const os::ServiceConfig& config);

// The command of a record: the words of its ExecStart. Empty optional when the record has none, its
// quotes do not close, or the words are not a valid command (the program by its full path, no control
// characters).
std::optional<std::vector<std::string>> ParseServiceRecord(std::string_view text);

// The pidfile of a started service: the process id with what identifies the process.
struct ServiceProcessRecord {
    pid_t pid = 0;
    os::ProcessIdentity identity;
};

// "<pid> <start time> <executable>\n". Empty when the record cannot be written as one line (an
// executable path with a control character, a relative path, a pid that is not positive).
std::string ServiceProcessText(const ServiceProcessRecord& record);

// The record of a pidfile's text (exactly the form ServiceProcessText writes); empty optional otherwise.
std::optional<ServiceProcessRecord> ParseServiceProcess(std::string_view text);

// The service's status file: "state=<2|3|4>\nstatus=<text>\n". Empty when the text has a control
// character or the state is not one of those.
struct ServiceStatusRecord {
    int state = 0;
    std::string text;
};
std::string ServiceStatusFileText(const ServiceStatusRecord& record);
// The record of a status file's text (exactly that form, at most 4096 bytes); empty optional otherwise.
std::optional<ServiceStatusRecord> ParseServiceStatusFile(std::string_view text);

// Why a file of the service folder (or, with folder, the folder itself) must not be trusted: its kind is
// wrong, it belongs to someone other than root or effectiveUser, or group or others may write it.
// Empty when it may be trusted.
std::optional<std::string> UntrustedReason(const os::FileInfo& info, uid_t effectiveUser, bool folder);

}  // namespace ravel
