// Record files kept under an exclusive flock by the process they describe.
#include "platform/linux/held_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ravel::os {

std::string MakeGroupFolder(const std::string& path, unsigned mode) {
    if (mkdir(path.c_str(), mode) == 0) {
        chmod(path.c_str(), mode);  // mkdir's mode is narrowed by the umask
    }
    return path;
}

bool HeldRecordFile::Open(const std::string& path) {
    if (fd_ >= 0 && path_ == path) {
        return true;
    }
    Close(true);
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
    if (fd < 0) {
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    fchmod(fd, 0660);
    fd_ = fd;
    path_ = path;
    return true;
}

bool HeldRecordFile::Write(std::string_view text) {
    if (fd_ < 0) {
        return false;
    }
    if (pwrite(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        return false;
    }
    return ftruncate(fd_, static_cast<off_t>(text.size())) == 0;
}

void HeldRecordFile::Close(bool remove) {
    if (fd_ >= 0) {
        if (remove) {
            unlink(path_.c_str());
        }
        close(fd_);
    }
    fd_ = -1;
    path_.clear();
}

std::vector<std::string> ReadHeldRecordFiles(const std::string& folder, std::string_view suffix,
                                             const std::string& exceptPath, size_t maxBytes) {
    std::vector<std::string> texts;
    DIR* d = opendir(folder.c_str());
    if (d == nullptr) {
        return texts;
    }
    while (const dirent* entry = readdir(d)) {
        const std::string_view name = entry->d_name;
        if (!name.ends_with(suffix)) {
            continue;
        }
        const std::string path = folder + "/" + std::string(name);
        if (path == exceptPath) {
            continue;
        }
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) {
            continue;
        }
        // Only a record file as our writers make it: a regular file with one name, not writable by others.
        // Anything else (a FIFO, a hard link to a file elsewhere, a world-writable plant) is left alone.
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || (st.st_mode & S_IWOTH) != 0) {
            close(fd);
            continue;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            unlink(path.c_str());  // its holder has ended
            close(fd);
            continue;
        }
        std::string text(maxBytes, '\0');
        const ssize_t n = pread(fd, text.data(), text.size(), 0);
        close(fd);
        text.resize(n > 0 ? static_cast<size_t>(n) : 0);
        texts.push_back(std::move(text));
    }
    closedir(d);
    return texts;
}

}  // namespace ravel::os
