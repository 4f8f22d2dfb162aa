// Whole-file reads, atomic replacement and the writer's lock that the INI files and the hive share.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ravel::os {

// Reads a whole file, at most maxBytes of it. Empty optional when it cannot be opened.
std::optional<std::string> ReadWholeFile(const std::string& path, size_t maxBytes = 16u << 20);

// Reads a file from a shared place (the state folder) only when it can be trusted: a regular file, reached
// without following a link, owned by the effective user or root, and not writable by others. Empty
// optional otherwise; refusal (when given) then says why ("missing", "not a regular file", "owner uid N",
// "mode 0NNN"). At most maxBytes are read.
std::optional<std::string> ReadOwnedFile(const std::string& path, size_t maxBytes,
                                         std::string* refusal = nullptr);

// Replaces the file at path with content: a temporary file beside it, fsync, rename, fsync of the folder.
// Readers see either the old or the new file, never a half-written one. A file that exists keeps its mode;
// mode applies to a new file (to every file when keepExistingMode is false: a file of secrets is narrowed
// back to its mode). Returns false (and leaves the old file untouched) on any failure.
bool AtomicReplaceFile(const std::string& path, const std::string& content, unsigned mode = 0660,
                       bool keepExistingMode = true);

// How many files AtomicReplaceFile has replaced in this process (for benchmarks and tests).
uint64_t AtomicReplaceCount();

// Appends data to the file at path with one write (lines of several writers never interleave), creating it
// with mode (not narrowed by the umask, so a shared file stays writable for the group). False on failure.
bool AppendToFile(const std::string& path, std::string_view data, unsigned mode = 0660);

// True when path exists (any kind of file).
bool PathExists(const std::string& path);

// True when path is a regular file itself (not a symbolic link, a folder or a device).
bool IsRegularFile(const std::string& path);

// Removes a file; true when it is gone afterwards.
bool RemoveFile(const std::string& path);

// Exclusive lock on "<path>.lock" for as long as the object lives: serialises read-modify-write of path
// between threads and processes. The wait is bounded (SetFileLockWait, 10 s by default): locked() is false
// when the lock file could not be made or another thread or process held the lock all that time, and
// error() then says which.
class FileWriteLock {
  public:
    explicit FileWriteLock(const std::string& path);
    ~FileWriteLock();
    FileWriteLock(const FileWriteLock&) = delete;
    FileWriteLock& operator=(const FileWriteLock&) = delete;
    bool locked() const { return fd_ >= 0; }
    const std::string& error() const { return error_; }

  private:
    void Fail(std::string error);
    void Release();

    int fd_ = -1;
    std::mutex* threadLock_ = nullptr;
    std::string error_;
};

// Why the last FileWriteLock of this thread that failed could not lock (empty when none failed).
std::string LastFileLockError();

// The longest a FileWriteLock waits for its lock (any thread; tests shorten it).
void SetFileLockWait(std::chrono::milliseconds wait);

}  // namespace ravel::os
