// Named shared-memory sections and semaphores on Linux: shm_open + mmap, flock for the section's lifetime,
// sem_open for the events.
#include "platform/linux/shared_memory.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <thread>

namespace ravel::os {
namespace {

constexpr const char* kShmDir = "/dev/shm";
constexpr std::string_view kLockPrefix = "lock.";
constexpr auto kGuardWait = std::chrono::seconds(5);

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

// True when fd holds the file that path names now (it was not removed or replaced meanwhile).
bool StillNamed(int fd, const std::string& path) {
    struct stat held {};
    struct stat current {};
    return fstat(fd, &held) == 0 && stat(path.c_str(), &current) == 0 && held.st_ino == current.st_ino &&
           held.st_dev == current.st_dev;
}

// Opens (with create: creating) the lock file and takes the guard on it. -1 with *error on failure.
int OpenGuard(const std::string& path, bool create, unsigned mode, int* error) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0 && errno == ENOENT) {
            if (!create) {
                *error = ENOENT;
                return -1;
            }
            // Never O_CREAT on an existing file: the sticky /dev/shm refuses that for other users' files.
            fd = open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
            if (fd < 0 && errno == EEXIST) {
                continue;
            }
            if (fd >= 0) {
                (void)fchmod(fd, mode);
            }
        }
        if (fd < 0) {
            *error = errno;
            return -1;
        }
        if (!LockBounded(fd, LOCK_EX)) {
            *error = ETIMEDOUT;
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
                                                   const std::function<void(void* view)>& underGuard) {
    int ignored = 0;
    if (error == nullptr) {
        error = &ignored;
    }
    *error = 0;
    if (!ValidName(name) || size == 0) {
        *error = EINVAL;
        return nullptr;
    }
    std::unique_ptr<SharedSection> section(new SharedSection());
    section->name_ = name;
    section->lockPath_ = std::string(kShmDir) + "/" + std::string(kLockPrefix) + name.substr(1);
    section->lockFd_ = OpenGuard(section->lockPath_, create, mode, error);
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

    int fd = shm_open(name.c_str(), O_RDWR, 0);
    if (fd < 0 && errno == ENOENT && create) {
        fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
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
        return fail(err, false);
    }
    section->fd_ = fd;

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
        struct stat st {};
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
