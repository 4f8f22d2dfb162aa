// Owner files of our host routes: one per process, locked with flock for the owner's lifetime, read and
// changed only under the lock "hostroutes/table.lock", which also covers the route changes themselves.
#include "platform/linux/route_owners.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>

#include "platform/linux/files.h"
#include "platform/linux/netlink_routes.h"
#include "platform/linux/paths.h"

namespace ravel::os {
namespace {

constexpr size_t kMaxOwnerBytes = size_t{64} * 1024;
constexpr std::string_view kOwnerSuffix = ".owner";

using Owned = std::pair<std::string, int>;

// This process's owner file and the routes it lists. Guarded by g_lock.
std::mutex g_lock;
int g_ownerFd = -1;
std::string g_ownerPath;
std::vector<Owned> g_owned;

std::string Folder() {
    std::string dir = StateFile("hostroutes");
    if (mkdir(dir.c_str(), 02770) == 0) {
        chmod(dir.c_str(), 02770);  // mkdir's mode is narrowed by the umask
    }
    return dir;
}

bool IsIPv4(std::string_view text) {
    const std::string copy(text);
    in_addr addr{};
    return !copy.empty() && copy.size() <= 15 && inet_pton(AF_INET, copy.c_str(), &addr) == 1;
}

void CloseOwnerFile_nolock(bool remove) {
    if (g_ownerFd >= 0) {
        if (remove) {
            unlink(g_ownerPath.c_str());
        }
        close(g_ownerFd);
    }
    g_ownerFd = -1;
    g_ownerPath.clear();
}

// Opens and locks this process's owner file in dir (again when the state folder changed).
bool OpenOwnerFile_nolock(const std::string& dir) {
    const std::string path = dir + "/" + std::to_string(getpid()) + std::string(kOwnerSuffix);
    if (g_ownerFd >= 0 && g_ownerPath == path) {
        return true;
    }
    CloseOwnerFile_nolock(true);
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
    if (fd < 0) {
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    fchmod(fd, 0660);
    g_ownerFd = fd;
    g_ownerPath = path;
    return true;
}

// Writes g_owned into the owner file; an empty list removes the file.
void WriteOwnerFile_nolock() {
    if (g_ownerFd < 0) {
        return;
    }
    if (g_owned.empty()) {
        CloseOwnerFile_nolock(true);
        return;
    }
    std::string text;
    for (const auto& [dst, index] : g_owned) {
        text += dst + " " + std::to_string(index) + "\n";
    }
    if (pwrite(g_ownerFd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size())) {
        (void)!ftruncate(g_ownerFd, static_cast<off_t>(text.size()));
    }
}

}  // namespace

std::vector<std::pair<std::string, int>> ParseOwnerRecord(std::string_view text) {
    std::vector<Owned> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        const size_t space = line.find(' ');
        if (space == std::string_view::npos || !IsIPv4(line.substr(0, space))) {
            continue;
        }
        const std::string number(line.substr(space + 1, 11));
        char* stop = nullptr;
        const long index = std::strtol(number.c_str(), &stop, 10);
        if (stop == number.c_str() || *stop != '\0' || index <= 0 || index > 0x7fffffff) {
            continue;
        }
        out.emplace_back(std::string(line.substr(0, space)), static_cast<int>(index));
    }
    return out;
}

int AddOwnedHostRoute(std::string_view destination, int interfaceIndex, std::string_view gateway,
                      uint32_t metric) {
    std::lock_guard guard(g_lock);
    const std::string dir = Folder();
    FileWriteLock table(dir + "/table");
    // Recorded before the route exists, so a sweep by another process never sees it unowned. Without a
    // usable state folder the record stays in memory only: this process can still remove the route.
    g_owned.emplace_back(std::string(destination), interfaceIndex);
    if (table.locked() && OpenOwnerFile_nolock(dir)) {
        WriteOwnerFile_nolock();
    }
    const int rc = AddHostRoute(destination, interfaceIndex, gateway, metric);
    if (rc != 0) {
        g_owned.pop_back();
        WriteOwnerFile_nolock();
    }
    return rc;
}

int DeleteOwnedHostRoute(std::string_view destination, int interfaceIndex) {
    std::lock_guard guard(g_lock);
    const std::string dir = Folder();
    FileWriteLock table(dir + "/table");
    std::vector<RouteEntry> routes;
    if (const int rc = ListRoutes(routes); rc != 0) {
        return rc;
    }
    auto owned = [](std::string_view dst, int index) {
        return std::find(g_owned.begin(), g_owned.end(), Owned(std::string(dst), index)) != g_owned.end();
    };
    for (const auto& r : routes) {
        if (r.protocol != kRavelRouteProtocol || r.prefixLength != 32 || r.destination != destination ||
            (interfaceIndex > 0 && r.interfaceIndex != interfaceIndex) ||
            !owned(r.destination, r.interfaceIndex)) {
            continue;
        }
        const int rc = DeleteRoute(r);
        if (rc == 0 || rc == kRouteNotFound) {
            const auto it = std::find(g_owned.begin(), g_owned.end(), Owned(r.destination, r.interfaceIndex));
            g_owned.erase(it);
            WriteOwnerFile_nolock();
        }
        return rc;
    }
    // Records of routes that someone else removed meanwhile are dropped.
    const size_t before = g_owned.size();
    std::erase_if(g_owned, [&](const Owned& o) {
        return o.first == destination && (interfaceIndex <= 0 || o.second == interfaceIndex);
    });
    if (g_owned.size() != before) {
        WriteOwnerFile_nolock();
    }
    return kRouteNotFound;
}

int RemoveStaleHostRoutes() {
    std::lock_guard guard(g_lock);
    const std::string dir = Folder();
    FileWriteLock table(dir + "/table");
    if (!table.locked()) {
        return 0;  // without the records a sweep could take routes of a client that runs
    }
    std::set<Owned> keep(g_owned.begin(), g_owned.end());
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* entry = readdir(d)) {
            const std::string_view name = entry->d_name;
            if (!name.ends_with(kOwnerSuffix)) {
                continue;
            }
            const std::string path = dir + "/" + std::string(name);
            if (path == g_ownerPath) {
                continue;
            }
            const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
            if (fd < 0) {
                continue;
            }
            if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
                unlink(path.c_str());  // its owner has ended
                close(fd);
                continue;
            }
            std::string text(kMaxOwnerBytes, '\0');
            const ssize_t n = pread(fd, text.data(), text.size(), 0);
            close(fd);
            text.resize(n > 0 ? static_cast<size_t>(n) : 0);
            for (auto& owned : ParseOwnerRecord(text)) {
                keep.insert(std::move(owned));
            }
        }
        closedir(d);
    }
    std::vector<RouteEntry> routes;
    if (ListRoutes(routes) != 0) {
        return -1;
    }
    int deleted = 0;
    for (const auto& r : routes) {
        if (r.protocol == kRavelRouteProtocol && r.prefixLength == 32 &&
            keep.count(Owned(r.destination, r.interfaceIndex)) == 0 && DeleteRoute(r) == 0) {
            ++deleted;
        }
    }
    return deleted;
}

}  // namespace ravel::os
