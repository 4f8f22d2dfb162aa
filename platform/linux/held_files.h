// Record files held by a live process: a process keeps an exclusive lock on its own record file for as
// long as it lives, so a file whose lock is free belongs to a process that has ended.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ravel::os {

// Makes a folder shared with the group (mode as given, not narrowed by the umask) when it is missing.
// Returns its path.
std::string MakeGroupFolder(const std::string& path, unsigned mode);

// This process's record file: created and locked exclusively at Open, replaced in place by Write, removed
// when closed with remove set. Not thread-safe: the owner serialises its calls.
class HeldRecordFile {
  public:
    HeldRecordFile() = default;
    ~HeldRecordFile() { Close(false); }
    HeldRecordFile(const HeldRecordFile&) = delete;
    HeldRecordFile& operator=(const HeldRecordFile&) = delete;

    // Opens (creating, mode 0660, no link followed) and locks path; true when it is held afterwards.
    // An open file of another path is closed and removed first.
    bool Open(const std::string& path);
    bool IsOpen() const { return fd_ >= 0; }
    const std::string& Path() const { return path_; }
    // Replaces the file's content with text. False on failure or when the file is not open.
    bool Write(std::string_view text);
    // Closes the file; with remove, deletes it first.
    void Close(bool remove);

  private:
    int fd_ = -1;
    std::string path_;
};

// The texts (at most maxBytes each) of the record files in folder whose names end in suffix and whose
// lock another live process holds; files whose holder has ended are deleted. exceptPath is skipped, and so
// is anything that is not a regular file with one link, not writable by others.
std::vector<std::string> ReadHeldRecordFiles(const std::string& folder, std::string_view suffix,
                                             const std::string& exceptPath, size_t maxBytes);

}  // namespace ravel::os
