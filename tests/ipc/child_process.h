// A program run beside a test with pipes on its standard input and output: the test reads its lines with a
// deadline, closes its input to let it finish, or kills it. Also the /dev/shm entries of one name prefix.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace ravel::test {

class ChildProcess {
  public:
    // Starts argv[0] with the test's environment; Running() is false when that failed.
    explicit ChildProcess(const std::vector<std::string>& argv) {
        int in[2] = {-1, -1};
        int out[2] = {-1, -1};
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> args = argv;
        std::vector<char*> cargs;
        cargs.reserve(args.size() + 1);
        for (auto& a : args) {
            cargs.push_back(a.data());
        }
        cargs.push_back(nullptr);
        if (posix_spawn(&pid_, cargs[0], &actions, nullptr, cargs.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
    }
    ~ChildProcess() {
        if (pid_ > 0) {
            Kill(SIGKILL);
        }
        CloseInput();
        if (fromChild_ >= 0) {
            close(fromChild_);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Running() const { return pid_ > 0; }

    // The next line the child prints (without its end), or "<timeout>" / "<eof>".
    std::string ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (const size_t end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return "<timeout>";
            }
            pollfd pfd{fromChild_, POLLIN, 0};
            if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            char buf[256];
            const ssize_t n = read(fromChild_, buf, sizeof buf);
            if (n <= 0) {
                return "<eof>";
            }
            buffer_.append(buf, static_cast<size_t>(n));
        }
    }

    // Closes the child's standard input (the probes end then).
    void CloseInput() {
        if (toChild_ >= 0) {
            close(toChild_);
            toChild_ = -1;
        }
    }

    // Sends sig and waits for the child; returns the exit code (128 + signal when it died).
    int Kill(int sig) {
        kill(pid_, sig);
        return Wait();
    }

    // Waits for the child; returns its exit code (128 + signal when it died), -1 without a child.
    int Wait() {
        if (pid_ <= 0) {
            return -1;
        }
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

  private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::string buffer_;
};

// True when the environment says that this is CI (CI=true), where a test that needs root fails instead of
// skipping.
inline bool InCi() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

// argv run as user and group uid with no supplementary groups (setpriv; the caller must be root).
inline std::vector<std::string> AsUser(unsigned uid, const std::vector<std::string>& argv) {
    std::vector<std::string> wrapped = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                        "--regid=" + std::to_string(uid), "--clear-groups", "--"};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
}

// The names in /dev/shm that belong to sections, lock files or events of the shared-memory prefix.
inline std::vector<std::string> ShmEntries(const std::string& prefix) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find(prefix + ".") != std::string::npos) {
            names.push_back(name);
        }
    }
    return names;
}

}  // namespace ravel::test

// Skips a test that needs root when it runs without, or fails it under CI.
#define RAVEL_NEED_ROOT(why)                                          \
    do {                                                              \
        if (geteuid() != 0) {                                         \
            if (::ravel::test::InCi()) {                              \
                FAIL() << "CI must run this test as root: " << (why); \
            }                                                         \
            GTEST_SKIP() << "needs root: " << (why);                  \
        }                                                             \
    } while (false)
