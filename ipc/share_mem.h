// Named shared-memory sections shared by the client, the service and the desktop side: a plain block of N
// bytes (CShareMem) and a fixed-capacity array of records of one type (CShareMemArray).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace ravel {

namespace os {
class SharedSection;
class SectionOpenWatch;
class NamedSemaphore;
}  // namespace os

// Scope modes: which name a section is looked up and created under.
inline constexpr int kShareGlobal = 0;   // the global name only
inline constexpr int kShareSession = 1;  // the name of this login session only
inline constexpr int kShareEither = 2;   // an existing global one, an existing session one, a new global one,
                                         // a new session one, in this order

// Whether an opener may create a section that is missing. Programs that only look at or talk to sections
// of others (the desktop side, a client opening the service's sections) open existing ones only, so they
// never become the owner of a section that its rightful maker would then refuse.
enum class SectionOpen {
    kOpenOrCreate,  // an existing section, else a new one
    kExistingOnly,  // an existing section that some process holds, else none (no data area)
};

// The word at offset 0 of a section once its first opener has initialised it.
inline constexpr uint32_t kShareMemMagic = 0x12345678;
// The base name used when the caller gives none.
inline constexpr std::string_view kDefaultSharedMemName = "DefaultSharedMemIntName";

// The base name as section names use it: lower-cased (ASCII letters), kDefaultSharedMemName when empty.
std::string SectionBaseName(std::string_view baseName);

// True when sections of this base name hold a password ("password" in the part before the first '_',
// which names the section's kind): they are created readable by their owner only.
bool IsPasswordSection(std::string_view baseName);

// The service writes its own log lines about sections (instead of the client's) when it installs a sink:
// each line is handed over formatted, with its line end. Call it before any section is opened.
void SetShareMemServiceLog(void (*sink)(const char* line));

// One open section: a data area of N bytes, shared with every process that opens the same name, kept as
// long as some process holds it open (then discarded). Construction never fails loudly: when the section
// cannot be opened or mapped, HasData() is false and Data() is null. Objects are owned by the thread that
// made them; the data area itself is read and written without locks by every holder (see the section
// layouts), the 32-bit value at offset 0 through atomic accesses.
class CShareMem {
  public:
    // Opens or creates (as open allows) the section baseName (see SectionBaseName) in the scope mode, maps
    // it and, on its first opener, zeroes it and writes the magic word. With wantEvent a named event is
    // paired with it. A section that holds a password is opened only when it is this user's own with mode
    // 0600, and every section only with a lock file of this user or root; a refusal, or a lock file that
    // another process keeps busy, leaves no data area and writes one log line naming the file's owner and
    // mode or the busy lock's holder.
    CShareMem(int mode, std::string_view baseName, size_t size, bool wantEvent = false,
              SectionOpen open = SectionOpen::kOpenOrCreate);
    // Unmaps and closes; the last holder's close discards the content (and the event).
    ~CShareMem();
    CShareMem(const CShareMem&) = delete;
    CShareMem& operator=(const CShareMem&) = delete;

    bool HasData() const { return data_ != nullptr; }
    // The data area (Size() bytes), or null when there is none.
    char* Data() const { return data_; }
    size_t Size() const { return data_ != nullptr ? size_ : 0; }
    // The full name in use ("/<prefix>.g.<base>" or "/<prefix>.s<session>.<base>"); empty without data.
    const std::string& FullName() const { return fullName_; }
    // True when another holder had the section open (its content was kept); false for a first opener.
    bool FoundExisting() const { return foundExisting_; }
    // True when there is no data area because no process had the section open (an existing-only open).
    bool Missing() const { return missing_; }
    // True when a process other than this one holds the section now (the desktop side still has it open);
    // false without a data area, or when it cannot be told.
    bool IsHeldElsewhere() const;
    // The number of open objects that hold the section now, of every process, this one included (0 without
    // a data area, or when it cannot be told).
    size_t HolderCount() const;
    // A watch that tells when anyone opens or closes the section; null without a data area or when none
    // can be made.
    std::unique_ptr<os::SectionOpenWatch> WatchOpens() const;

    // The 32-bit value at offset 0 (0 without a data area or with fewer than 4 bytes).
    int32_t ReadInt() const;
    // Writes the 32-bit value at offset 0. False without a data area or with fewer than 4 bytes.
    bool WriteInt(int32_t value);
    // Replaces the 32-bit value at offset 0 with value only if it still equals expected (one atomic step).
    // True when it was replaced.
    bool CompareExchangeInt(int32_t expected, int32_t value);
    // The zero-terminated text of the block (never read past its end). Empty without a data area.
    std::string ReadText() const;
    // Writes text with its terminator, cut to fit on a character boundary; the rest of the block is zeroed.
    // False without a data area.
    bool WriteText(std::string_view text);

    // The paired event (only with wantEvent): set it; wait for it (auto-reset) at most timeout.
    bool HasEvent() const { return event_ != nullptr; }
    bool SignalEvent();
    bool WaitEvent(std::chrono::milliseconds timeout);

  private:
    void OpenSection(int mode, size_t size, SectionOpen open);
    void OpenEvent();

    std::string baseName_;
    std::string fullName_;
    std::unique_ptr<os::SharedSection> section_;
    std::unique_ptr<os::NamedSemaphore> event_;
    char* data_ = nullptr;
    size_t size_ = 0;
    bool foundExisting_ = false;
    bool missing_ = false;
};

// Logs "CShareMemArray[<base name>][<size>]" (level 2); called by every CShareMemArray.
void LogShareMemArray(std::string_view baseName, size_t size);

// A section holding capacity records of type T back to back (record k at k × sizeof(T) of the data area).
template <typename T>
class CShareMemArray : public CShareMem {
    static_assert(std::is_trivially_copyable_v<T> && std::is_standard_layout_v<T>);
    static_assert(alignof(T) <= 4, "records start 4 bytes into a page");

  public:
    // As CShareMem with N = capacity × sizeof(T). A capacity whose size does not fit a size_t gives no data
    // area (a wrapped product would leave records outside the mapping).
    CShareMemArray(int mode, std::string_view baseName, size_t capacity, bool wantEvent = false,
                   SectionOpen open = SectionOpen::kOpenOrCreate)
        : CShareMem(mode, baseName, ArraySize(capacity), wantEvent, open), capacity_(capacity) {
        LogShareMemArray(baseName, ArraySize(capacity));
    }

    size_t Capacity() const { return HasData() ? capacity_ : 0; }
    // The first record in place, or null without a data area.
    T* Records() const { return reinterpret_cast<T*>(Data()); }
    // Copies record k out. False when there is no such record.
    bool Read(size_t k, T& out) const {
        if (k >= Capacity()) {
            return false;
        }
        std::memcpy(&out, Data() + k * sizeof(T), sizeof(T));
        return true;
    }
    // Writes record k whole. False when there is no such record.
    bool Write(size_t k, const T& record) {
        if (k >= Capacity()) {
            return false;
        }
        std::memcpy(Data() + k * sizeof(T), &record, sizeof(T));
        return true;
    }

  private:
    static size_t ArraySize(size_t capacity) {
        return capacity <= SIZE_MAX / sizeof(T) ? capacity * sizeof(T) : SIZE_MAX;
    }

    size_t capacity_;
};

}  // namespace ravel
