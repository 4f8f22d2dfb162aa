// Owner files of our host routes: one per process, locked with flock for the owner's lifetime, read and
// changed only under the lock "hostroutes/table.lock", which also covers the route changes themselves.
#include "engine/net/route_owners.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>

#include "base/ipv4.h"
#include "platform/linux/files.h"
#include "platform/linux/held_files.h"
#include "platform/linux/netlink_routes.h"
#include "platform/linux/paths.h"
#include "platform/linux/process.h"

namespace ravel {
namespace {

constexpr size_t kMaxOwnerBytes = size_t{64} * 1024;
constexpr std::string_view kOwnerSuffix = ".owner";

using Owned = std::pair<std::string, int>;

// This process's owner file and the routes it lists. Guarded by g_lock.
std::mutex g_lock;
os::HeldRecordFile g_ownerFile;
std::vector<Owned> g_owned;

std::string Folder() {
    return os::MakeGroupFolder(os::StateFile("hostroutes"), 02770);
}

// Opens and locks this process's owner file in dir (again when the state folder changed).
bool OpenOwnerFile_nolock(const std::string& dir) {
    return g_ownerFile.Open(dir + "/" + std::to_string(os::CurrentProcessId()) + std::string(kOwnerSuffix));
}

// Writes g_owned into the owner file; an empty list removes the file.
void WriteOwnerFile_nolock() {
    if (!g_ownerFile.IsOpen()) {
        return;
    }
    if (g_owned.empty()) {
        g_ownerFile.Close(true);
        return;
    }
    std::string text;
    for (const auto& [dst, index] : g_owned) {
        text += dst + " " + std::to_string(index) + "\n";
    }
    g_ownerFile.Write(text);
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
        if (space == std::string_view::npos || !IsDottedIPv4(line.substr(0, space))) {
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
    os::FileWriteLock table(dir + "/table");
    // Recorded before the route exists, so a sweep by another process never sees it unowned. Without a
    // usable state folder the record stays in memory only: this process can still remove the route.
    g_owned.emplace_back(std::string(destination), interfaceIndex);
    if (table.locked() && OpenOwnerFile_nolock(dir)) {
        WriteOwnerFile_nolock();
    }
    const int rc = os::AddHostRoute(destination, interfaceIndex, gateway, metric);
    if (rc != 0) {
        g_owned.pop_back();
        WriteOwnerFile_nolock();
    }
    return rc;
}

int DeleteOwnedHostRoute(std::string_view destination, int interfaceIndex) {
    std::lock_guard guard(g_lock);
    const std::string dir = Folder();
    os::FileWriteLock table(dir + "/table");
    std::vector<os::RouteEntry> routes;
    if (const int rc = os::ListRoutes(routes); rc != 0) {
        return rc;
    }
    auto owned = [](std::string_view dst, int index) {
        return std::find(g_owned.begin(), g_owned.end(), Owned(std::string(dst), index)) != g_owned.end();
    };
    for (const auto& r : routes) {
        if (r.protocol != os::kRavelRouteProtocol || r.prefixLength != 32 || r.destination != destination ||
            (interfaceIndex > 0 && r.interfaceIndex != interfaceIndex) ||
            !owned(r.destination, r.interfaceIndex)) {
            continue;
        }
        const int rc = os::DeleteRoute(r);
        if (rc == 0 || rc == os::kRouteNotFound) {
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
    return os::kRouteNotFound;
}

int RemoveStaleHostRoutes() {
    std::lock_guard guard(g_lock);
    const std::string dir = Folder();
    os::FileWriteLock table(dir + "/table");
    if (!table.locked()) {
        return 0;  // without the records a sweep could take routes of a client that runs
    }
    std::set<Owned> keep(g_owned.begin(), g_owned.end());
    for (const std::string& text :
         os::ReadHeldRecordFiles(dir, kOwnerSuffix, g_ownerFile.Path(), kMaxOwnerBytes)) {
        for (auto& owned : ParseOwnerRecord(text)) {
            keep.insert(std::move(owned));
        }
    }
    std::vector<os::RouteEntry> routes;
    if (os::ListRoutes(routes) != 0) {
        return -1;
    }
    int deleted = 0;
    for (const auto& r : routes) {
        if (r.protocol == os::kRavelRouteProtocol && r.prefixLength == 32 &&
            keep.count(Owned(r.destination, r.interfaceIndex)) == 0 && os::DeleteRoute(r) == 0) {
            ++deleted;
        }
    }
    return deleted;
}

}  // namespace ravel
