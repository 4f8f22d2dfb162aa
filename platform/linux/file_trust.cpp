// Ownership and mode checks of files loaded as code.
#include "platform/linux/file_trust.h"

#include <sys/stat.h>
#include <unistd.h>

namespace ravel::os {
namespace {

bool OwnedByUs(const struct stat& st) {
    return st.st_uid == 0 || st.st_uid == geteuid();
}

}  // namespace

bool IsTrustedCodeFile(const std::string& path) {
    struct stat file {};
    if (stat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode) || !OwnedByUs(file) ||
        (file.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return false;
    }
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    struct stat folder {};
    if (stat(dir.c_str(), &folder) != 0 || !OwnedByUs(folder)) {
        return false;
    }
    // Others who may write the folder could replace the file, unless the sticky bit stops them.
    return (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (folder.st_mode & S_ISVTX) != 0;
}

}  // namespace ravel::os
