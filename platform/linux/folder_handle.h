// A folder held open by descriptor: its files read, replaced, removed and locked without following a
// symbolic link, with the kind, owner and mode the kernel reports, for callers that decide whom to trust.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ravel::os {

// The kind, owner and permission bits of a file, as the kernel reports them.
struct FileInfo {
    bool directory = false;
    bool regular = false;
    bool symlink = false;
    uid_t owner = 0;
    unsigned mode = 0;  // permission bits (07777)
};

// An exclusive flock held for as long as the object lives. Move-only.
class FolderLock {
  public:
    FolderLock() = default;
    explicit FolderLock(int fd) : fd_(fd) {}
    ~FolderLock();
    FolderLock(FolderLock&& other) noexcept;
    FolderLock& operator=(FolderLock&& other) noexcept;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    bool locked() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// An open folder. Every operation addresses the folder that was opened, even when its path is renamed or
// replaced meanwhile, and names one entry of it (a name with a '/' is refused). Move-only; any thread.
class FolderHandle {
  public:
    // Opens path as a folder without following a symbolic link in its last component. With createMode, a
    // missing folder is made with exactly that mode (the umask does not narrow it). Empty optional, with
    // the errno value in errorOut, when it cannot be opened: ENOENT when missing, ELOOP or ENOTDIR when
    // it is a symbolic link or no folder, EACCES when this user may not enter it.
    static std::optional<FolderHandle> Open(const std::string& path, int* errorOut = nullptr,
                                            std::optional<unsigned> createMode = std::nullopt);

    ~FolderHandle();
    FolderHandle(FolderHandle&& other) noexcept;
    FolderHandle& operator=(FolderHandle&& other) noexcept;
    FolderHandle(const FolderHandle&) = delete;
    FolderHandle& operator=(const FolderHandle&) = delete;

    const std::string& Path() const { return path_; }
    // The folder itself.
    FileInfo Info() const;
    // The entry name, not following a symbolic link; empty optional when it does not exist.
    std::optional<FileInfo> EntryInfo(std::string_view name) const;
    // Reads at most maxBytes of the regular file name; info describes the file read (taken from the same
    // descriptor). Empty optional with the errno value in errorOut when it cannot be read: ENOENT when
    // missing, ELOOP for a symbolic link, EINVAL for anything but a regular file.
    std::optional<std::string> ReadFile(std::string_view name, size_t maxBytes, FileInfo& info,
                                        int* errorOut = nullptr) const;
    // Replaces name with content and exactly mode: a temporary file in the folder, fsync, rename, fsync
    // of the folder. Readers see the old or the new file. False (the old file untouched) on any failure.
    bool ReplaceFile(std::string_view name, std::string_view content, unsigned mode) const;
    // Removes the entry name (never a folder); true when it is gone afterwards.
    bool RemoveFile(std::string_view name) const;
    // Waits for an exclusive flock on the file name, made with mode 0600 when missing and never opened
    // through a symbolic link. The lock's locked() is false when the file cannot be opened.
    FolderLock Lock(std::string_view name) const;
    // The same without waiting: locked() is false when another holder has the lock (or on failure).
    FolderLock TryLock(std::string_view name) const;

  private:
    FolderLock LockEntry(std::string_view name, bool wait) const;
    FolderHandle(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::string path_;
};

}  // namespace ravel::os
