// pppd's peer files as the list of dial-up connections.
#include "platform/linux/dialup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

namespace ravel::os {

std::vector<std::string> ListDialupEntries(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return names;
    }
    const int dirFd = dirfd(dir);
    // Read a bounded number of entries: a folder with very many files is not a list anyone chooses from.
    for (size_t seen = 0; seen < 16 * kMaxDialupEntries; ++seen) {
        const dirent* entry = readdir(dir);
        if (entry == nullptr) {
            break;
        }
        if (entry->d_name[0] == '.') {
            continue;
        }
        struct stat st {};
        if (fstatat(dirFd, entry->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        names.emplace_back(entry->d_name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    if (names.size() > kMaxDialupEntries) {
        names.resize(kMaxDialupEntries);
    }
    return names;
}

}  // namespace ravel::os
