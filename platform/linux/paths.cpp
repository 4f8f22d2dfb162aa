// Program folder and state folder on Linux.
#include "platform/linux/paths.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace ravel::os {
namespace {

// Guards g_programDirOverride, which ProgramDir reads and SetProgramDirOverride writes from any
// thread; an empty text means no override.
std::mutex g_overrideLock;
std::string g_programDirOverride;

// Makes the state folder with set-group-id mode 2770 and, when group ravel exists, gives it that
// group, then checks that it can be written; StateDir calls it each time.
void EnsureFolder(const std::string& dir) {
    // Made once per process and folder; a failure is reported once, never silently lost.
    static std::mutex lock;
    // Only the last folder handled is remembered: repeated calls with the same dir return at once,
    // while alternating between two folders does the work again each time.
    static std::string made;
    std::lock_guard guard(lock);
    if (made == dir) {
        return;
    }
    // Recorded before the attempt, so a folder that cannot be made is reported once and not tried
    // again.
    made = dir;
    struct stat st {};
    // A folder that already exists keeps its owner and mode; only a new one gets the group and the
    // chmod.
    if (stat(dir.c_str(), &st) != 0) {
        if (mkdir(dir.c_str(), 02770) != 0 && errno != EEXIST) {
            std::fprintf(stderr, "ravel: cannot create the state folder %s: %s\n", dir.c_str(),
                         std::strerror(errno));
            return;
        }
        if (const struct group* grp = getgrnam("ravel")) {
            if (chown(dir.c_str(), static_cast<uid_t>(-1), grp->gr_gid) != 0) {
                std::fprintf(stderr, "ravel: cannot give %s to group ravel: %s\n", dir.c_str(),
                             std::strerror(errno));
            }
        }
        chmod(dir.c_str(), 02770);  // mkdir's mode is narrowed by the umask
    }
    if (access(dir.c_str(), W_OK) != 0) {
        std::fprintf(stderr,
                     "ravel: the state folder %s is not writable: settings and logs will not be saved\n",
                     dir.c_str());
    }
}

}  // namespace

std::string ExecutablePath() {
    char buf[4096];
    // One byte is left spare and readlink adds no terminator, so n builds the string; a longer
    // path comes back cut to 4095 bytes.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) {
        return {};
    }
    return std::string(buf, static_cast<size_t>(n));
}

std::string ProgramDir() {
    {
        std::lock_guard guard(g_overrideLock);
        if (!g_programDirOverride.empty()) {
            return g_programDirOverride;
        }
    }
    std::string exe = ExecutablePath();
    // For /usr/bin/ravel the last slash gives /usr/bin; an executable at /ravel gives /; an
    // unreadable path (empty) gives the current folder ".".
    const size_t slash = exe.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? std::string("/") : exe.substr(0, slash);
}

void SetProgramDirOverride(std::string dir) {
    std::lock_guard guard(g_overrideLock);
    g_programDirOverride = std::move(dir);
}

std::string StateDir() {
    const char* env = std::getenv("RAVEL_STATE_DIR");
    std::string dir = (env != nullptr && *env != '\0') ? env : "/var/lib/ravel";
    // Trailing slashes are dropped so that StateFile adds exactly one; a lone "/" is kept.
    while (dir.size() > 1 && dir.back() == '/') {
        dir.pop_back();
    }
    EnsureFolder(dir);
    return dir;
}

std::string StateFile(std::string_view name) {
    std::string path = StateDir();
    path += '/';
    path += name;
    return path;
}

std::string HomeDir() {
    std::string home;
    if (const char* env = std::getenv("HOME"); env != nullptr && env[0] == '/') {
        home = env;
    } else {
        long size = sysconf(_SC_GETPW_R_SIZE_MAX);
        std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
        struct passwd entry {};
        struct passwd* found = nullptr;
        if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
            found->pw_dir != nullptr && found->pw_dir[0] == '/') {
            home = found->pw_dir;
        }
    }
    while (home.size() > 1 && home.back() == '/') {
        home.pop_back();
    }
    return home;
}

bool ChangeCurrentDir(const std::string& dir) {
    return chdir(dir.c_str()) == 0;
}

}  // namespace ravel::os
