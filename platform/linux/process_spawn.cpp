// Starting programs on Linux: posix_spawn and a double fork (descriptors 0 to 2 and those passed on
// purpose inherited, nothing else), finding the program a command names, and pipes that carry content.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "platform/linux/paths.h"
#include "platform/linux/process.h"
#include "platform/linux/process_internal.h"

namespace ravel::os {
namespace {

bool IsExecutableFile(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// argv and the environment as the exec functions want them; the strings stay owned by the vectors.
struct ExecArgs {
    explicit ExecArgs(const std::vector<std::string>& args) : words(args) {
        for (auto& w : words) {
            argv.push_back(w.data());
        }
        argv.push_back(nullptr);
    }
    std::vector<std::string> words;
    std::vector<char*> argv;
};

// Restores what a child must not inherit from us: blocked signals and ignored signals.
void ResetSignalsInChild() {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) {
            sigaction(sig, &dfl, nullptr);
        }
    }
}

// environ plus extra entries; an extra entry replaces the variable of the same name.
struct ExecEnv {
    explicit ExecEnv(const std::vector<std::string>& extra, const std::vector<std::string>& drop = {}) {
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
            const std::string_view entry(*e);
            const std::string_view name = entry.substr(0, entry.find('='));
            bool replaced = false;
            for (const auto& x : extra) {
                replaced = replaced || (x.size() > name.size() && x.compare(0, name.size(), name) == 0 &&
                                        x[name.size()] == '=');
            }
            for (const auto& d : drop) {
                replaced = replaced || d == name;
            }
            if (!replaced) {
                entries.emplace_back(entry);
            }
        }
        entries.insert(entries.end(), extra.begin(), extra.end());
        for (auto& e : entries) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
    }
    std::vector<std::string> entries;
    std::vector<char*> envp;
};

void SetUpSignals(posix_spawnattr_t& attr, short extraFlags) {
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr,
                             static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extraFlags));
}

struct SpawnMessage {
    int kind;  // 0: the process id of the started program; 1: an errno value
    int value;
};

// The descriptor layout of a child: 0, 1 and 2 as they are, then the passed descriptors at 3, 4, ...,
// and nothing above. Each passed descriptor is first copied above the target range (close-on-exec), so
// that no dup2 into a target overwrites a source still to be copied.
class ChildDescriptors {
  public:
    // False (errno set) when a passed descriptor is not open or cannot be copied.
    bool Prepare(const std::vector<int>& passFds, posix_spawn_file_actions_t& actions) {
        const int first = 3;
        const int end = first + static_cast<int>(passFds.size());
        for (size_t k = 0; k < passFds.size(); ++k) {
            const int copy = fcntl(passFds[k], F_DUPFD_CLOEXEC, end);
            if (copy < 0) {
                return false;
            }
            copies_.emplace_back(copy);
            if (posix_spawn_file_actions_adddup2(&actions, copy, first + static_cast<int>(k)) != 0) {
                errno = EINVAL;
                return false;
            }
        }
        if (posix_spawn_file_actions_addclosefrom_np(&actions, end) != 0) {
            errno = EINVAL;
            return false;
        }
        return true;
    }

  private:
    std::vector<UniqueFd> copies_;  // closed in the parent once the child has been started
};

// Marks every descriptor from 3 up close-on-exec, in a child between fork and exec (async-signal-safe
// calls only); maxFd bounds the fallback walk for kernels without close_range.
void CloseOnExecFrom3(int maxFd) {
#ifdef CLOSE_RANGE_CLOEXEC
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
        return;
    }
#endif
    for (int fd = 3; fd < maxFd; ++fd) {
        const int flags = fcntl(fd, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
            fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
    }
}

// The highest descriptor number the fallback walk of CloseOnExecFrom3 visits.
int DescriptorLimit() {
    constexpr rlim_t kWalkCap = 65536;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur > kWalkCap) {
        return static_cast<int>(kWalkCap);
    }
    return static_cast<int>(limit.rlim_cur);
}

}  // namespace

std::string ResolveProgram(std::string_view word) {
    if (word.empty()) {
        return {};
    }
    if (word.find('/') != std::string_view::npos) {
        return std::string(word);
    }
    std::string inProgramDir = ProgramDir() + "/" + std::string(word);
    if (IsExecutableFile(inProgramDir)) {
        return inProgramDir;
    }
    const char* env = std::getenv("PATH");
    const std::string path = (env != nullptr && *env != '\0') ? env : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        // An empty entry would mean the current folder: never searched.
        if (end > start) {
            std::string candidate = path.substr(start, end - start) + "/" + std::string(word);
            if (IsExecutableFile(candidate)) {
                return candidate;
            }
        }
        start = end + 1;
    }
    return {};
}

std::optional<ProcessHandle> SpawnProcess(const std::vector<std::string>& argv, const SpawnOptions& options,
                                          int* errorOut) {
    auto fail = [errorOut](int error) -> std::optional<ProcessHandle> {
        if (errorOut != nullptr) {
            *errorOut = error;
        }
        return std::nullopt;
    };
    const std::string program = argv.empty() ? std::string() : ResolveProgram(argv[0]);
    if (program.empty()) {
        return fail(ENOENT);
    }
    ExecArgs args(argv);
    ExecEnv env(options.extraEnv, options.dropEnv);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    ChildDescriptors descriptors;
    if (!descriptors.Prepare(options.passFds, actions)) {
        const int error = errno;
        posix_spawn_file_actions_destroy(&actions);
        return fail(error);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    SetUpSignals(attr, options.detach ? POSIX_SPAWN_SETSID : 0);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, program.c_str(), &actions, &attr, args.argv.data(), env.envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        return fail(error);
    }
    return ProcessHandle(pid, PidfdOpen(pid));
}

std::optional<ProcessHandle> SpawnProcess(const std::vector<std::string>& argv, bool detach, int* errorOut,
                                          const std::vector<std::string>& extraEnv) {
    SpawnOptions options;
    options.detach = detach;
    options.extraEnv = extraEnv;
    return SpawnProcess(argv, options, errorOut);
}

std::optional<UniqueFd> PipeWithContent(std::string_view data, int* errorOut) {
    auto fail = [errorOut](int error) -> std::optional<UniqueFd> {
        if (errorOut != nullptr) {
            *errorOut = error;
        }
        return std::nullopt;
    };
    if (data.size() > kMaxPipeContent) {
        return fail(EINVAL);
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return fail(errno);
    }
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(writeEnd.Get(), data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return fail(n < 0 ? errno : EIO);
        }
        done += static_cast<size_t>(n);
    }
    return readEnd;
}

int RunAndCollect(const std::vector<std::string>& argv, std::string* output, int timeoutMs) {
    constexpr size_t kMaxOutput = size_t{64} * 1024;
    if (output != nullptr) {
        output->clear();
    }
    const std::string program = argv.empty() ? std::string() : ResolveProgram(argv[0]);
    if (program.empty()) {
        return -1;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return -1;
    }
    ExecArgs args(argv);
    ExecEnv env({});
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    SetUpSignals(attr, 0);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, program.c_str(), &actions, &attr, args.argv.data(), env.envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (error != 0) {
        close(fds[0]);
        return -1;
    }
    ProcessHandle child(pid, PidfdOpen(pid));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    auto remainingMs = [&deadline] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<long long>(0, left.count()));
    };
    bool timedOut = false;
    char buf[4096];
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        const int rc = poll(&p, 1, remainingMs());
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        if (rc <= 0) {
            timedOut = rc == 0;
            break;
        }
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        if (output != nullptr && output->size() < kMaxOutput) {
            output->append(buf, std::min(static_cast<size_t>(n), kMaxOutput - output->size()));
        }
    }
    close(fds[0]);
    // The output is closed; the program may still run for a moment (or hold on after closing it).
    if (!timedOut) {
        if (child.Fd() >= 0) {
            timedOut = !WaitReadable(child.Fd(), remainingMs());
        } else {
            while (child.ExitCodeNow() == kStillActive && remainingMs() > 0) {
                usleep(10 * 1000);
            }
            timedOut = child.ExitCodeNow() == kStillActive;
        }
    }
    if (timedOut) {
        kill(pid, SIGKILL);
        child.Wait();
        return -1;
    }
    return child.Wait();
}

pid_t SpawnOrphan(const std::vector<std::string>& argv, int* errorOut,
                  const std::vector<std::string>& extraEnv) {
    auto fail = [errorOut](int error) {
        if (errorOut != nullptr) {
            *errorOut = error;
        }
        return static_cast<pid_t>(-1);
    };
    const std::string program = argv.empty() ? std::string() : ResolveProgram(argv[0]);
    if (program.empty()) {
        return fail(ENOENT);
    }
    ExecArgs args(argv);  // made before fork: the children only call async-signal-safe functions
    ExecEnv env(extraEnv);
    const int maxFd = DescriptorLimit();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return fail(errno);
    }
    const pid_t middle = fork();
    if (middle < 0) {
        const int error = errno;
        close(fds[0]);
        close(fds[1]);
        return fail(error);
    }
    if (middle == 0) {
        close(fds[0]);
        setsid();
        const pid_t child = fork();
        if (child == 0) {
            ResetSignalsInChild();
            CloseOnExecFrom3(maxFd);  // the status pipe stays usable until execve succeeds
            execve(program.c_str(), args.argv.data(), env.envp.data());
            const SpawnMessage failed{1, errno};
            (void)!write(fds[1], &failed, sizeof failed);
            _exit(127);
        }
        const SpawnMessage started = child > 0 ? SpawnMessage{0, child} : SpawnMessage{1, errno};
        (void)!write(fds[1], &started, sizeof started);
        _exit(0);
    }
    close(fds[1]);
    int status = 0;
    while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    // Read until the write ends close: the middle process has exited and the program has been executed
    // (close-on-exec) or has reported why it could not be.
    pid_t pid = -1;
    int error = 0;
    SpawnMessage msg{};
    for (;;) {
        const ssize_t n = read(fds[0], &msg, sizeof msg);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n != static_cast<ssize_t>(sizeof msg)) {
            break;
        }
        if (msg.kind == 0) {
            pid = msg.value;
        } else {
            error = msg.value;
        }
    }
    close(fds[0]);
    if (error != 0 || pid <= 0) {
        return fail(error != 0 ? error : ECHILD);
    }
    return pid;
}

}  // namespace ravel::os
