// CUtility's process, service and shell helpers, and the handle form of RunProgram.
#include "platform/process_util.h"

#include <cerrno>
#include <string>

#include "base/command_line.h"
#include "platform/linux/files.h"
#include "platform/linux/paths.h"
#include "platform/linux/process.h"
#include "platform/linux/service_manager.h"
#include "platform/linux/xdg_dirs.h"
#include "platform/log.h"
#include "platform/utility.h"

namespace ravel {
namespace {

// Longest command line that is split and started.
constexpr size_t kMaxCommandLineBytes = size_t{32} * 1024;

// Empty when the line is empty or longer than 32 KiB; otherwise whatever SplitCommandLine makes of
// it.
std::optional<std::vector<std::string>> Words(std::string_view commandLine) {
    if (commandLine.empty() || commandLine.size() > kMaxCommandLineBytes) {
        return std::nullopt;
    }
    return SplitCommandLine(commandLine);
}

// A file or folder name that stays where it is put: not empty, no '/', not "." or "..".
bool IsPlainName(std::string_view name) {
    // An embedded NUL would cut the path short once it reaches a C call, so it is refused along
    // with '/', "." and "..".
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// A subfolder path of plain names separated by '/'; empty is allowed.
bool IsPlainSubfolder(std::string_view subfolder) {
    // Empty segments are skipped, so "a//b/" passes while "a/../b" fails on its ".." segment.
    size_t start = 0;
    while (start < subfolder.size()) {
        size_t end = subfolder.find('/', start);
        if (end == std::string_view::npos) {
            end = subfolder.size();
        }
        if (end > start && !IsPlainName(subfolder.substr(start, end - start))) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

// The shortcut file of name in the folder folderId and subfolder; empty when any part is unusable.
std::string ShortcutPath(int folderId, std::string_view subfolder, std::string_view name) {
    // Example: folderId kShortcutDesktop, subfolder "Tools" and name "Ravel" give
    // "<desktop>/Tools/Ravel.desktop"; an unknown folderId or a name with '/' gives an empty path.
    if (!IsPlainName(name) || !IsPlainSubfolder(subfolder)) {
        return {};
    }
    std::string folder;
    if (folderId == kShortcutDesktop) {
        folder = os::DesktopDir();
    } else if (folderId == kShortcutPrograms) {
        folder = os::ApplicationsDir();
    } else {
        return {};
    }
    if (!subfolder.empty()) {
        folder += "/";
        folder += subfolder;
    }
    return folder + "/" + std::string(name) + ".desktop";
}

}  // namespace

std::optional<os::ProcessHandle> RunProgram(std::string_view commandLine) {
    if (commandLine.empty()) {
        return std::nullopt;
    }
    const auto words = Words(commandLine);
    if (!words) {
        // EINVAL stands for a line that Words refuses, such as one over 32 KiB.
        RAVEL_LOG(Ravel, 2, "RunProgram Error:%d\n", EINVAL);  // a line that cannot be started
        return std::nullopt;
    }
    int error = 0;
    auto handle = os::SpawnProcess(*words, false, &error);
    // The whole command line is logged only on success, after Write masks secrets in it.
    const std::string line(commandLine);
    if (!handle) {
        RAVEL_LOG(Ravel, 2, "RunProgram Error:%d\n", error);
        return std::nullopt;
    }
    RAVEL_LOG(Ravel, 2, "RunProgram[%s][%d]\n", line.c_str(), static_cast<int>(handle->Pid()));
    return handle;
}

int CUtility::RunProgram(std::string_view commandLine, bool wait) {
    const auto words = Words(commandLine);
    if (!words) {
        return -1;
    }
    if (!wait) {
        // Without waiting, success is reported as kStillActiveCode because the child has no exit
        // code yet; with waiting, the result is whatever Wait returns, and -1 means nothing was
        // started.
        return os::SpawnOrphan(*words) > 0 ? kStillActiveCode : -1;
    }
    auto handle = os::SpawnProcess(*words, true);
    return handle ? handle->Wait() : -1;
}

int CUtility::GetProcessidFromName(std::string_view name) {
    if (name.empty()) {
        return 0;
    }
    for (const auto& entry : os::ListProcesses()) {
        // Substring match, and the first hit in ListProcesses order wins: "rav" finds a process
        // named "ravel".
        if (entry.name.find(name) != std::string::npos) {
            return static_cast<int>(entry.pid);
        }
    }
    return 0;
}

bool CUtility::GetProcessFilePathByPId(int pid, std::string& path) {
    const auto exe = os::ProcessExecutablePath(pid);
    if (!exe) {
        return false;
    }
    path = *exe;
    return true;
}

int CUtility::KillApp(std::string_view name) {
    if (name.empty()) {
        return 0;
    }
    const std::string text(name);
    const pid_t own = os::CurrentProcessId();
    int ended = 0;
    for (const auto& entry : os::ListProcesses()) {
        // The calling process is never terminated, even when its own name matches.
        if (entry.pid == own || entry.name.find(name) == std::string::npos) {
            continue;
        }
        if (os::TerminateProcess(entry.pid, entry.name)) {
            RAVEL_LOG(Ravel, 2, "KillApp[%s] TerminateProcess %d\n", text.c_str(),
                      static_cast<int>(entry.pid));
            // Counts only the processes that TerminateProcess reported as ended.
            ++ended;
        }
    }
    return ended;
}

bool CUtility::EnablePrivilege(std::string_view /*privilege*/, bool /*on*/) {
    // Always reports success; both arguments are ignored.
    return true;
}

int CUtility::QueryServiceState(std::string_view serviceName) {
    return os::OpenServiceManager()->QueryState(serviceName);
}

std::string CUtility::GetModuleDir() {
    return os::ProgramDir();
}

std::string CUtility::GetFileDir(std::string_view path) {
    const size_t slash = path.rfind('/');
    // Example: "/a/b.txt" gives "/a", "/x" gives "" because the slash is at position 0, and a name
    // without '/' gives "".
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

void CUtility::RenameShortcut(int folderId, std::string_view subfolder, std::string_view oldName,
                              std::string_view newName) {
    const std::string from = ShortcutPath(folderId, subfolder, oldName);
    const std::string to = ShortcutPath(folderId, subfolder, newName);
    // Nothing happens unless both names form usable paths and the old shortcut exists; newName
    // also becomes the entry's shown name.
    if (from.empty() || to.empty() || !os::PathExists(from)) {
        return;
    }
    (void)os::RenameDesktopEntry(from, to, newName);
}

void CUtility::DeleteShortcut(int folderId, std::string_view subfolder, std::string_view name) {
    const std::string path = ShortcutPath(folderId, subfolder, name);
    // Removal errors are ignored, and an unusable name removes nothing.
    if (!path.empty()) {
        (void)os::RemoveFile(path);
    }
}

bool CUtility::IsWebAddress(std::string_view address) {
    const bool web = address.starts_with("http://") || address.starts_with("https://");
    // The scheme test is case-sensitive, and addresses over 2048 bytes are refused.
    if (!web || address.size() > 2048) {
        return false;
    }
    for (const char c : address) {
        // Control characters, spaces and DEL are refused; bytes of 0x80 and above pass.
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
            return false;
        }
    }
    return true;
}

bool CUtility::ShowNoticeDialog(std::string_view address) {
    // Only web pages: the address comes from the service, and xdg-open would open local files as well.
    if (!IsWebAddress(address)) {
        return false;
    }
    // True means xdg-open was started, not that the page opened.
    return os::SpawnOrphan({"xdg-open", std::string(address)}) > 0;
}

}  // namespace ravel
