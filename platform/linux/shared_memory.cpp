// Named shared-memory sections and semaphores on Linux: shm_open + mmap, flock for the section's lifetime,
// sem_open for the events.
#include "platform/linux/shared_memory.h"

#include <fcntl.h>
#include <poll.h>
#include <semaphore.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <thread>

namespace ravel::os {
namespace {

constexpr const char* kShmDir = "/dev/shm";
constexpr std::string_view kLockPrefix = "lock.";
constexpr auto kGuardWait = std::chrono::seconds(5);
constexpr const char* kProcLocks = "/proc/locks";
// /proc/locks is read up to this size (tens of thousands of locks); a longer list is read in part.
constexpr size_t kMaxProcLocks = size_t{4} << 20;
// A line of /proc/locks has about 60 bytes; longer ones are not of the expected shape.
constexpr size_t kMaxLockLine = 256;

// A number of at most UINT_MAX written in decimal, nothing else.
bool ParseUnsigned(std::string_view text, unsigned& out) {
    if (text.empty() || text.size() > 10) {
        return false;
    }
    unsigned long long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > UINT_MAX) {
        return false;
    }
    out = static_cast<unsigned>(value);
    return true;
}

// Hexadecimal digits (at most 8) as a number.
bool ParseHex(std::string_view text, unsigned& out) {
    if (text.empty() || text.size() > 8) {
        return false;
    }
    unsigned value = 0;
    for (const char c : text) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return false;
        }
        value = value * 16 + digit;
    }
    out = value;
    return true;
}

// Decimal digits that fit an unsigned long long.
bool ParseDecimal(std::string_view text, unsigned long long& out) {
    if (text.empty() || text.size() > 20) {
        return false;
    }
    unsigned long long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        const auto digit = static_cast<unsigned>(c - '0');
        if (value > (ULLONG_MAX - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

// The words of a line separated by spaces; false when it has more than max.
bool SplitWords(std::string_view line, std::string_view* words, size_t max, size_t& count) {
    count = 0;
    size_t at = 0;
    while (at < line.size()) {
        if (line[at] == ' ') {
            ++at;
            continue;
        }
        const size_t end = std::min(line.find(' ', at), line.size());
        if (count == max) {
            return false;
        }
        words[count++] = line.substr(at, end - at);
        at = end;
    }
    return true;
}

// "/name" with no other slash, short enough that "lock.name" still fits a file name.
bool ValidName(const std::string& name) {
    return name.size() > 1 && name[0] == '/' && name.find('/', 1) == std::string::npos &&
           name.size() - 1 + kLockPrefix.size() <= NAME_MAX;
}

// flock(op) without blocking for more than kGuardWait. False on time-out or error.
bool LockBounded(int fd, int op) {
    const auto deadline = std::chrono::steady_clock::now() + kGuardWait;
    auto pause = std::chrono::microseconds(200);
    for (;;) {
        if (flock(fd, op | LOCK_NB) == 0) {
            return true;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(10000));
    }
}

// "<path>: owner uid U, mode 0MMM" for a log line.
std::string Describe(const std::string& path, const struct stat& st) {
    char text[64];
    std::snprintf(text, sizeof text, ": owner uid %u, mode %04o", static_cast<unsigned>(st.st_uid),
                  static_cast<unsigned>(st.st_mode & 07777));
    return path + text + (S_ISREG(st.st_mode) ? "" : ", not a regular file");
}

// The text of a refusal of the file that open() with O_NOFOLLOW could not open with ELOOP: a link.
std::string DescribeLink(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        return path + ": a symbolic link";
    }
    return Describe(path, st) + ", a symbolic link";
}

// A lock file may be trusted when it is a regular file of the effective user or of root: anyone else could
// remove it while we hold it (breaking the guard) or keep it locked.
bool TrustedLockFile(const struct stat& st) {
    return S_ISREG(st.st_mode) && (st.st_uid == geteuid() || st.st_uid == 0);
}

// A section with a private mode (nothing for group and others) must be the effective user's with exactly
// that mode: one that someone else made first could be read by its maker. Others open whoever made them.
bool TrustedSection(const struct stat& st, unsigned mode) {
    if (!S_ISREG(st.st_mode)) {
        return false;
    }
    if ((mode & 077) != 0) {
        return true;
    }
    return st.st_uid == geteuid() && (st.st_mode & 07777) == (mode & 07777);
}

// The whole of /proc/locks up to kMaxProcLocks; empty when it cannot be read.
std::string ReadProcLocks() {
    std::string text;
    const int fd = open(kProcLocks, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    char buf[8192];
    while (text.size() < kMaxProcLocks) {
        const ssize_t n = read(fd, buf, std::min(sizeof buf, kMaxProcLocks - text.size()));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

// The flock holders of the file that fd is open on.
std::vector<FlockHolder> HoldersOf(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return {};
    }
    return ParseFlockHolders(ReadProcLocks(), major(st.st_dev), minor(st.st_dev), st.st_ino);
}

// "<path> stayed locked by pid P (uid U), ..." for a guard that stayed busy: its exclusive holders.
std::string DescribeHolders(const std::string& path, int fd) {
    std::string text = path + " stayed locked";
    const auto holders = HoldersOf(fd);
    const char* separator = " by ";
    for (const auto& holder : holders) {
        if (!holder.exclusive) {
            continue;
        }
        text += separator;
        separator = ", ";
        text += "pid " + std::to_string(holder.pid);
        struct stat st {};
        if (holder.pid > 0 && stat(("/proc/" + std::to_string(holder.pid)).c_str(), &st) == 0) {
            text += " (uid " + std::to_string(st.st_uid) + ")";
        }
    }
    if (*separator == ' ') {
        text += " by an unknown holder";
    }
    return text;
}

// True when fd holds the file that path names now (it was not removed or replaced meanwhile).
bool StillNamed(int fd, const std::string& path) {
    struct stat held {};
    struct stat current {};
    return fstat(fd, &held) == 0 && stat(path.c_str(), &current) == 0 && held.st_ino == current.st_ino &&
           held.st_dev == current.st_dev;
}

// Opens (with create: creating) the lock file and takes the guard on it. -1 with *error (and *why for a
// refusal or a time-out) on failure.
int OpenGuard(const std::string& path, bool create, unsigned mode, int* error, std::string* why) {
    // O_NONBLOCK: a FIFO planted under the name must not hold the opener up (flock ignores the flag).
    constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    for (int attempt = 0; attempt < 50; ++attempt) {
        int fd = open(path.c_str(), kFlags);
        if (fd < 0 && errno == ENOENT) {
            if (!create) {
                *error = ENOENT;
                return -1;
            }
            // Never O_CREAT on an existing file: the sticky /dev/shm refuses that for other users' files.
            fd = open(path.c_str(), kFlags | O_CREAT | O_EXCL, mode);
            if (fd < 0 && errno == EEXIST) {
                continue;
            }
            if (fd >= 0) {
                (void)fchmod(fd, mode);
            }
        }
        if (fd < 0) {
            *error = errno == ELOOP ? EPERM : errno;
            if (*error == EPERM) {
                *why = DescribeLink(path);
            }
            return -1;
        }
        struct stat st {};
        if (fstat(fd, &st) != 0 || !TrustedLockFile(st)) {
            *error = EPERM;
            *why = Describe(path, st) +
                   (S_ISREG(st.st_mode) ? " (a lock file must be the opener's or root's)" : "");
            close(fd);
            return -1;
        }
        if (!LockBounded(fd, LOCK_EX)) {
            *error = ETIMEDOUT;
            *why = DescribeHolders(path, fd);
            close(fd);
            return -1;
        }
        if (StillNamed(fd, path)) {
            return fd;
        }
        close(fd);  // the last closer removed it while we waited: start again with the current one
    }
    *error = EAGAIN;
    return -1;
}

}  // namespace

std::vector<FlockHolder> ParseFlockHolders(std::string_view text, unsigned devMajor, unsigned devMinor,
                                           unsigned long long inode, size_t maxHolders) {
    // "<id>: [-> ]FLOCK  ADVISORY  WRITE|READ <pid> <major>:<minor>:<inode> <start> <end>", the device
    // numbers in hexadecimal, the inode in decimal; "->" marks a waiter, which holds nothing.
    std::vector<FlockHolder> holders;
    size_t at = 0;
    while (at < text.size() && holders.size() < maxHolders) {
        const size_t end = text.find('\n', at);
        if (end == std::string_view::npos) {
            break;  // a line cut off (the list was read in part) is not read
        }
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (line.size() > kMaxLockLine) {
            continue;
        }
        std::string_view words[10];
        size_t count = 0;
        if (!SplitWords(line, words, std::size(words), count) || count < 7) {
            continue;
        }
        constexpr size_t k = 1;  // words[0] is the lock's number
        if (words[k] != "FLOCK") {
            continue;  // another kind of lock, or a waiter ("->", however indented)
        }
        const std::string_view access = words[k + 2];
        if (access != "READ" && access != "WRITE") {
            continue;
        }
        std::string_view pidText = words[k + 3];
        const bool negative = !pidText.empty() && pidText[0] == '-';
        if (negative) {
            pidText.remove_prefix(1);
        }
        unsigned long long pid = 0;
        if (!ParseDecimal(pidText, pid) || pid > INT_MAX) {
            continue;
        }
        const std::string_view id = words[k + 4];
        const size_t first = id.find(':');
        const size_t second = first == std::string_view::npos ? first : id.find(':', first + 1);
        unsigned major = 0;
        unsigned minor = 0;
        unsigned long long ino = 0;
        if (second == std::string_view::npos || !ParseHex(id.substr(0, first), major) ||
            !ParseHex(id.substr(first + 1, second - first - 1), minor) ||
            !ParseDecimal(id.substr(second + 1), ino)) {
            continue;
        }
        if (major != devMajor || minor != devMinor || ino != inode) {
            continue;
        }
        const auto value = static_cast<long long>(pid);
        holders.push_back({negative ? -value : value, access == "WRITE"});
    }
    return holders;
}

std::string ShmPrefix() {
    const char* env = std::getenv("RAVEL_SHM_PREFIX");
    return (env != nullptr && *env != '\0') ? env : "ravel";
}

unsigned ShmSessionNumber() {
    unsigned number = 0;
    if (const char* env = std::getenv("RAVEL_SESSION_ID"); env != nullptr && ParseUnsigned(env, number)) {
        return number;
    }
    std::ifstream in("/proc/self/sessionid");
    std::string text;
    if (std::getline(in, text) && ParseUnsigned(text, number) && number != 4294967295u) {
        return number;
    }
    return getuid();
}

std::string ShmSectionName(bool global, std::string_view base) {
    std::string name = "/" + ShmPrefix();
    name += global ? ".g." : ".s" + std::to_string(ShmSessionNumber()) + ".";
    name += base;
    return name;
}

std::unique_ptr<SharedSection> SharedSection::Open(const std::string& name, size_t size, bool create,
                                                   unsigned mode, int* error,
                                                   const std::function<void(void* view)>& underGuard,
                                                   std::string* why) {
    int ignored = 0;
    if (error == nullptr) {
        error = &ignored;
    }
    *error = 0;
    std::string ignoredWhy;
    if (why == nullptr) {
        why = &ignoredWhy;
    }
    why->clear();
    if (!ValidName(name) || size == 0) {
        *error = EINVAL;
        return nullptr;
    }
    std::unique_ptr<SharedSection> section(new SharedSection());
    section->name_ = name;
    section->lockPath_ = std::string(kShmDir) + "/" + std::string(kLockPrefix) + name.substr(1);
    section->lockFd_ = OpenGuard(section->lockPath_, create, mode, error, why);
    if (section->lockFd_ < 0) {
        return nullptr;
    }

    // Everything below runs under the guard: no other opener or closer of this name runs meanwhile.
    auto fail = [&](int err, bool remove) -> std::unique_ptr<SharedSection> {
        *error = err;
        if (remove) {
            shm_unlink(section->name_.c_str());
            unlink(section->lockPath_.c_str());
        }
        if (section->fd_ >= 0) {
            close(section->fd_);
            section->fd_ = -1;
        }
        close(section->lockFd_);
        section->lockFd_ = -1;
        return nullptr;
    };

    // The file shm_open would open, opened without following a link.
    const std::string path = std::string(kShmDir) + name;
    constexpr int kFlags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    int fd = open(path.c_str(), kFlags);
    if (fd < 0 && errno == ENOENT && create) {
        fd = open(path.c_str(), kFlags | O_CREAT | O_EXCL, mode);
        if (fd >= 0) {
            section->created_ = true;
            (void)fchmod(fd, mode);
        }
    }
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT) {
            unlink(section->lockPath_.c_str());  // a lock file without its section is left over
        }
        if (err == ELOOP) {
            *why = DescribeLink(path);
            unlink(section->lockPath_.c_str());  // of no use beside a refused section
            return fail(EPERM, false);
        }
        return fail(err, false);
    }
    section->fd_ = fd;
    // Checked before anything is read, written, locked or cut: a refused file stays as its maker left it.
    struct stat st {};
    if (fstat(fd, &st) != 0 || !TrustedSection(st, mode)) {
        char required[64];
        std::snprintf(required, sizeof required, " (needs owner uid %u, mode %04o)",
                      static_cast<unsigned>(geteuid()), mode & 07777);
        *why = Describe(path, st) + ((mode & 077) == 0 && S_ISREG(st.st_mode) ? required : "");
        unlink(section->lockPath_.c_str());  // of no use beside a refused section
        return fail(EPERM, false);
    }

    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        // Nobody holds it: whatever it holds was discarded when its last holder went away.
        if (!create) {
            return fail(ENOENT, true);
        }
        if ((!section->created_ && ftruncate(fd, 0) != 0) || ftruncate(fd, static_cast<off_t>(size)) != 0) {
            return fail(errno, true);
        }
    } else if (errno == EWOULDBLOCK) {
        section->foundHolder_ = true;
        if (fstat(fd, &st) != 0) {
            return fail(errno, false);
        }
        if (static_cast<size_t>(st.st_size) < size) {
            return fail(EOVERFLOW, false);
        }
    } else {
        return fail(errno, false);
    }
    if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
        return fail(errno, !section->foundHolder_);
    }
    void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        return fail(errno, !section->foundHolder_);
    }
    section->view_ = view;
    section->size_ = size;
    if (underGuard) {
        underGuard(view);
    }
    flock(section->lockFd_, LOCK_UN);
    return section;
}

bool SharedSection::HeldByAnotherProcess() const {
    if (fd_ < 0) {
        return false;
    }
    const pid_t self = getpid();
    for (const auto& holder : HoldersOf(fd_)) {
        if (holder.pid != self) {
            return true;
        }
    }
    return false;
}

size_t SharedSection::HolderCount() const {
    return fd_ < 0 ? 0 : HoldersOf(fd_).size();
}

std::unique_ptr<SectionOpenWatch> SectionOpenWatch::Create(const SharedSection& section) {
    if (section.Handle() < 0) {
        return nullptr;
    }
    const int inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyFd < 0) {
        return nullptr;
    }
    // The descriptor's link names the very file held, even if its name has been replaced since.
    const std::string held = "/proc/self/fd/" + std::to_string(section.Handle());
    const int stopFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (stopFd < 0 || inotify_add_watch(inotifyFd, held.c_str(), IN_OPEN | IN_CLOSE) < 0) {
        if (stopFd >= 0) {
            close(stopFd);
        }
        close(inotifyFd);
        return nullptr;
    }
    return std::unique_ptr<SectionOpenWatch>(new SectionOpenWatch(inotifyFd, stopFd));
}

SectionOpenWatch::~SectionOpenWatch() {
    close(inotifyFd_);
    close(stopFd_);
}

bool SectionOpenWatch::Drain() {
    bool any = false;
    alignas(inotify_event) char buffer[4096];
    while (read(inotifyFd_, buffer, sizeof buffer) > 0) {
        any = true;
    }
    return any;
}

bool SectionOpenWatch::Wait(const std::stop_token& stop, std::chrono::milliseconds timeout) {
    const int stopFd = stopFd_;
    const std::stop_callback wakeOnStop(stop, [stopFd] {
        const uint64_t one = 1;
        (void)!write(stopFd, &one, sizeof one);
    });
    if (stop.stop_requested()) {
        return false;
    }
    pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    const auto ms = std::clamp<long long>(timeout.count(), 0, INT_MAX);
    const int ready = poll(fds, 2, static_cast<int>(ms));
    return ready > 0 && (fds[0].revents & POLLIN) != 0;
}

SharedSection::~SharedSection() {
    Close();
}

void SharedSection::Close(const std::function<void()>& whenLast) {
    if (view_ != nullptr) {
        munmap(view_, size_);
        view_ = nullptr;
    }
    if (fd_ >= 0) {
        // Without the guard (it stayed busy) the section is only let go: the next opener that finds no
        // holder starts from zero anyway.
        if (lockFd_ >= 0 && LockBounded(lockFd_, LOCK_EX) && flock(fd_, LOCK_EX | LOCK_NB) == 0) {
            if (whenLast) {
                whenLast();
            }
            shm_unlink(name_.c_str());
            unlink(lockPath_.c_str());
        }
        close(fd_);
        fd_ = -1;
    }
    if (lockFd_ >= 0) {
        close(lockFd_);
        lockFd_ = -1;
    }
}

std::unique_ptr<NamedSemaphore> NamedSemaphore::OpenExisting(const std::string& name) {
    if (!ValidName(name)) {
        return nullptr;
    }
    sem_t* sem = sem_open(name.c_str(), 0);
    if (sem == SEM_FAILED) {
        return nullptr;
    }
    return std::unique_ptr<NamedSemaphore>(new NamedSemaphore(name, sem));
}

std::unique_ptr<NamedSemaphore> NamedSemaphore::OpenOrCreate(const std::string& name, unsigned mode) {
    if (!ValidName(name)) {
        return nullptr;
    }
    for (int attempt = 0; attempt < 10; ++attempt) {
        sem_t* sem = sem_open(name.c_str(), O_CREAT | O_EXCL, static_cast<mode_t>(mode), 0u);
        if (sem != SEM_FAILED) {
            // sem_open applies the umask; the semaphore's file lives in /dev/shm under "sem.<name>".
            (void)chmod((std::string(kShmDir) + "/sem." + name.substr(1)).c_str(), mode);
            return std::unique_ptr<NamedSemaphore>(new NamedSemaphore(name, sem));
        }
        if (errno != EEXIST) {
            return nullptr;
        }
        sem = sem_open(name.c_str(), 0);
        if (sem != SEM_FAILED) {
            return std::unique_ptr<NamedSemaphore>(new NamedSemaphore(name, sem));
        }
        if (errno != ENOENT) {
            return nullptr;
        }
    }
    return nullptr;
}

void NamedSemaphore::Remove(const std::string& name) {
    if (ValidName(name)) {
        sem_unlink(name.c_str());
    }
}

NamedSemaphore::~NamedSemaphore() {
    sem_close(static_cast<sem_t*>(handle_));
}

bool NamedSemaphore::Signal() {
    auto* sem = static_cast<sem_t*>(handle_);
    int value = 0;
    if (sem_getvalue(sem, &value) == 0 && value > 0) {
        return true;
    }
    return sem_post(sem) == 0;
}

bool NamedSemaphore::Wait(std::chrono::milliseconds timeout) {
    auto* sem = static_cast<sem_t*>(handle_);
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    const long long ms = std::max<long long>(0, timeout.count());
    deadline.tv_sec += static_cast<time_t>(ms / 1000);
    deadline.tv_nsec += static_cast<long>((ms % 1000) * 1000000);
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    for (;;) {
        if (sem_clockwait(sem, CLOCK_MONOTONIC, &deadline) == 0) {
            return true;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

}  // namespace ravel::os
