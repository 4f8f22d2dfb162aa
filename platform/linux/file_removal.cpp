/*
 * Removes one externally named file only when its folder lies under an allowed root and outside
 * every denied root, and the file is a regular file owned by the effective user. RemoveFileWithin
 * checks the name's shape, resolves the folder with RealFolder and tests it with FolderRefusal,
 * then opens the folder and tests again the real path of what was opened, read through
 * /proc/self/fd. The name is then examined and unlinked relative to that one folder descriptor.
 * PathWithin is the pure prefix test behind both folder checks, and every refusal writes its
 * reason to *why.
 */
#include "platform/linux/file_removal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace ravel::os {
namespace {

// The real path of an open folder, from /proc/self/fd.
std::string FolderOfFd(int fd) {
    char buffer[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    // readlink does not terminate the text, so the length it returns builds the string; a failure
    // gives an empty path, which the caller treats as uncheckable.
    const ssize_t n = readlink(link.c_str(), buffer, sizeof buffer - 1);
    if (n <= 0) {
        return {};
    }
    return std::string(buffer, static_cast<size_t>(n));
}

// Empty when folder may hold a file to remove; otherwise the reason.
std::string FolderRefusal(const std::string& folder, const std::vector<std::string>& allowedRoots,
                          const std::vector<std::string>& deniedRoots) {
    bool allowed = false;
    for (const auto& root : allowedRoots) {
        // Empty roots are skipped, so a list of only empty roots refuses every folder.
        allowed = allowed || (!root.empty() && PathWithin(folder, root));
    }
    if (!allowed) {
        return folder + " is not inside a folder files may be removed from";
    }
    // Denied roots are tested after the allowed ones, so a folder inside both is refused.
    for (const auto& root : deniedRoots) {
        if (!root.empty() && PathWithin(folder, root)) {
            std::string why = folder;
            why += " is inside ";
            why += root;
            return why;
        }
    }
    return {};
}

}  // namespace

bool PathWithin(const std::string& path, const std::string& root) {
    // Example: root "/srv/a" takes "/srv/a" and "/srv/a/b" but not "/srv/ab"; root "/" takes any
    // absolute path.
    if (root == "/") {
        return !path.empty() && path[0] == '/';
    }
    return path == root ||
           (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

std::string RealFolder(const std::string& folder) {
    // With a null buffer realpath allocates the result, freed here after copying.
    char* real = realpath(folder.c_str(), nullptr);
    if (real == nullptr) {
        return {};
    }
    std::string text = real;
    std::free(real);
    return text;
}

bool RemoveFileWithin(const std::string& path, const std::vector<std::string>& allowedRoots,
                      const std::vector<std::string>& deniedRoots, std::string* why) {
    const size_t slash = path.rfind('/');
    // "/tmp/" (slash last) and "x" (relative) are refused here; "/f" passes with name "f".
    if (path.empty() || path[0] != '/' || slash == std::string::npos || slash + 1 == path.size()) {
        *why = path + " is not an absolute file name";
        return false;
    }
    const std::string name = path.substr(slash + 1);
    if (name == "." || name == "..") {
        *why = path + " names a folder";
        return false;
    }
    // A file directly under the root, such as "/f", has folder "/".
    const std::string folder = RealFolder(slash == 0 ? "/" : path.substr(0, slash));
    if (folder.empty()) {
        *why = path + ": its folder cannot be resolved";
        return false;
    }
    if (std::string refusal = FolderRefusal(folder, allowedRoots, deniedRoots); !refusal.empty()) {
        *why = refusal;
        return false;
    }
    // O_NOFOLLOW refuses the open if the last part of the resolved folder has become a link since
    // resolving.
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (dir < 0) {
        *why = folder + ": " + std::strerror(errno);
        return false;
    }
    // The folder may have been swapped for a link between resolving and opening: look again at what is open.
    const std::string opened = FolderOfFd(dir);
    if (std::string refusal = FolderRefusal(opened, allowedRoots, deniedRoots);
        opened.empty() || !refusal.empty()) {
        *why = opened.empty() ? folder + ": cannot be checked" : refusal;
        close(dir);
        return false;
    }
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW makes a link at the name be examined as a link, which the next check
    // then refuses.
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        *why = path + ": " + std::strerror(errno);
        close(dir);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = path + (S_ISLNK(st.st_mode) ? " is a symbolic link" : " is not a regular file");
        close(dir);
        return false;
    }
    // Only files of the effective user go; root-owned or other users' files are refused, with the
    // owner's uid in the reason.
    if (st.st_uid != geteuid()) {
        *why = path + " belongs to uid " + std::to_string(st.st_uid);
        close(dir);
        return false;
    }
    // unlinkat removes the name itself: had a link replaced the file meanwhile, the link would go, not its
    // target.
    const bool removed = unlinkat(dir, name.c_str(), 0) == 0;
    if (!removed) {
        *why = path + ": " + std::strerror(errno);
    }
    // The folder descriptor is closed on every path after opening, whether the removal succeeded
    // or not.
    close(dir);
    return removed;
}

}  // namespace ravel::os
