// The private desktop of the window tests: Xvfb, a session bus, the fake tray host, a recording xdg-open.
#include "tests/support/desktop_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/test_env.h"

// Start copies the test's environment through this when it builds a child's environment, so values
// set with setenv here (such as the PATH from RecordingXdgOpen) reach the children.
extern char** environ;

namespace ravel::test {
namespace {

namespace fs = std::filesystem;

// Reads from fd until a line feed, the end or the deadline.
std::string ReadLine(int fd, std::chrono::milliseconds limit) {
    std::string text;
    // The deadline is fixed once, and what is left of it is recomputed on each pass, so the whole
    // read never takes much longer than limit however many chunks arrive.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (text.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        // A timeout (poll returns 0) or a poll error, EINTR included, ends the read with whatever
        // has come so far.
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) {
            break;
        }
        char buf[256];
        const ssize_t n = read(fd, buf, sizeof buf);
        // Zero means every writer closed the pipe, for instance because the child died before
        // writing.
        if (n <= 0) {
            break;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    const size_t end = text.find('\n');
    // Text without a line feed counts as no answer and yields "", and anything after the first
    // line feed is dropped: "12\n" from Xvfb gives "12".
    return end == std::string::npos ? std::string() : text.substr(0, end);
}

std::string FileText(const std::string& path) {
    std::ifstream in(path);
    // A missing or unreadable file gives "", so error messages built from a log simply end there.
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> FileLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The first line of an events file after the first skip ones that starts with prefix, waiting at most limit.
std::string WaitLine(const std::string& path, const std::string& prefix, size_t skip,
                     std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Runs at least once, so the file is checked even when limit is zero or already past; the
    // whole file is read again on every pass, 10 ms apart.
    do {
        size_t seen = 0;
        for (const std::string& line : FileLines(path)) {
            // rfind at 0 is a starts-with test, and seen counts only matching lines: with "ready",
            // "registered a", "registered b", prefix "registered" and skip 1, the answer is
            // "registered b".
            if (line.rfind(prefix, 0) == 0 && seen++ == skip) {
                return line;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return {};
}

std::string FindProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    // Going up to dirs.size() inclusive gives the last entry, after the final colon, its turn; the
    // first executable match in PATH order is returned.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) {
            end = dirs.size();
        }
        const std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return {};
}

}  // namespace

// ---- ChildProcess -------------------------------------------------------------------------------------

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         int keepFd, const std::string& logPath) {
    // Everything the child needs is prepared before the fork: after it only async-signal-safe calls.
    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const std::string& add : env) {
            // The comparison covers the name and its "=", so an added "PATH=..." replaces
            // "PATH=..." but not "PATHX=...".
            replaced = replaced || entry.compare(0, add.find('=') + 1, add, 0, add.find('=') + 1) == 0;
        }
        if (!replaced) {
            envText.push_back(entry);
        }
    }
    // Added variables follow the kept ones, so each replaced name appears only once.
    envText.insert(envText.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (std::string& e : envText) {
        // These pointers point into envText and args, which must not change size until execve has
        // run in the child.
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (std::string& a : args) {
        argp.push_back(a.data());
    }
    argp.push_back(nullptr);
    // Both are opened with close-on-exec before the fork: the child's dup2 copies on 0, 1 and 2
    // survive exec, while these originals close.
    const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // Kept so that the child can tell whether its parent died before the death signal was set up.
    const pid_t parent = getpid();

    pid_ = fork();
    if (pid_ == 0) {
        (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the test died between fork and prctl, no death signal would ever arrive, so the child
        // ends here instead.
        if (getppid() != parent) {
            _exit(127);  // the test is gone already
        }
        (void)setpgid(0, 0);  // its own group: a terminal's signals are for the test
        (void)dup2(devNull, 0);
        (void)dup2(log, 1);
        (void)dup2(log, 2);
        // dup2(3, 3) would do nothing and leave close-on-exec set, so this case only clears the
        // flag.
        if (keepFd == 3) {
            (void)fcntl(3, F_SETFD, 0);  // already in place: only close-on-exec goes
        } else if (keepFd >= 0) {
            (void)dup2(keepFd, 3);  // dup2 clears close-on-exec
        }
        // execve does not search PATH, so argv[0] must already be a path, as FindProgram returns.
        execve(argp[0], argp.data(), envp.data());
        // A failed exec shows up as exit code 127 in Wait.
        _exit(127);
    }
    close(devNull);
    close(log);
    // When fork fails, pid_ is -1, so Start returns false and the other methods do nothing.
    return pid_ > 0;
}

bool ChildProcess::Running() {
    if (pid_ <= 0) {
        return false;
    }
    int status = 0;
    // Reaping here sets pid_ to -1, so no later call signals a process id that may have been
    // reused.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

void ChildProcess::Signal(int sig) const {
    if (pid_ > 0) {
        kill(pid_, sig);
    }
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) {
        return std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            pid_ = -1;
            // A child killed by SIGKILL (9) gives 137, as a shell reports it.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        // EINTR just tries again; any other error gives up on the child.
        if (done < 0 && errno != EINTR) {
            pid_ = -1;
            return std::nullopt;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // On timeout pid_ stays set, so a later Wait or Stop can still reap the child.
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void ChildProcess::Stop() {
    if (pid_ <= 0) {
        return;
    }
    kill(pid_, SIGTERM);
    int status = 0;
    // 100 checks 50 ms apart is the 5 s grace before SIGKILL.
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    // A blocking wait after SIGKILL, repeated only when a signal interrupts it.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

// ---- XvfbServer ---------------------------------------------------------------------------------------

bool XvfbServer::Available() {
    return !FindProgram("Xvfb").empty();
}

XvfbServer::XvfbServer() {
    const std::string program = FindProgram("Xvfb");
    if (program.empty()) {
        error_ = "Xvfb is not installed";
        return;
    }
    int fds[2];
    // Close-on-exec keeps the read end out of the child; Start copies the write end onto fd 3 for
    // Xvfb.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error_ = "pipe failed";
        return;
    }
    const std::string log = MakeTempDir("xvfb") + "/log";
    // The server picks a free display and writes its number to fd 3 once it accepts connections.
    const bool started = process_.Start({program, "-displayfd", "3", "-nolisten", "tcp", "-screen", "0",
                                         "800x600x24", "-dpi", "96", "-noreset"},
                                        {}, fds[1], log);
    // Without this close, the test's own copy of the write end would keep the pipe open, and a
    // dead server would cost the full 20 s wait instead of an end of file.
    close(fds[1]);
    const std::string number = started ? ReadLine(fds[0], std::chrono::seconds(20)) : std::string();
    close(fds[0]);
    // Only a non-empty run of digits is taken as a display number; otherwise the server's log
    // becomes the error.
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
        error_ = "Xvfb did not start: " + FileText(log);
        process_.Stop();
        return;
    }
    display_ = ":" + number;
}

void XvfbServer::Kill() {
    process_.Signal(SIGKILL);
    (void)process_.Wait(std::chrono::seconds(10));
}

XvfbServer::~XvfbServer() {
    process_.Stop();
}

// ---- SessionBus ---------------------------------------------------------------------------------------

SessionBus::SessionBus() {
    const std::string program = FindProgram("dbus-daemon");
    if (program.empty()) {
        error_ = "dbus-daemon is not installed";
        return;
    }
    dir_ = MakeTempDir("bus");
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error_ = "pipe failed";
        return;
    }
    // The daemon writes its full address, guid included, to fd 3 once it is listening on the
    // socket file in dir_.
    const bool started = process_.Start({program, "--session", "--nofork", "--nopidfile", "--nosyslog",
                                         "--address=unix:path=" + dir_ + "/bus", "--print-address=3"},
                                        {}, fds[1], dir_ + "/log");
    close(fds[1]);
    const std::string address = started ? ReadLine(fds[0], std::chrono::seconds(20)) : std::string();
    close(fds[0]);
    if (address.rfind("unix:", 0) != 0) {
        error_ = "dbus-daemon did not start: " + FileText(dir_ + "/log");
        process_.Stop();
        return;
    }
    address_ = address;
}

SessionBus::~SessionBus() {
    // The daemon is stopped before its folder, which holds the socket and the log, is removed.
    process_.Stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

// ---- FakeTrayHost -------------------------------------------------------------------------------------

FakeTrayHost::FakeTrayHost(const std::string& program, const std::string& busAddress) {
    dir_ = MakeTempDir("tray");
    // No descriptor is handed over (-1); readiness is signalled only through the events file.
    if (!process_.Start({program, dir_},
                        {"DBUS_SESSION_BUS_ADDRESS=" + busAddress, "QT_QPA_PLATFORM=offscreen"}, -1,
                        dir_ + "/log")) {
        error_ = "cannot start " + program;
        return;
    }
    // WaitEvent's default limit of 10 s bounds how long the constructor blocks.
    ready_ = !WaitEvent("ready").empty();
    if (!ready_) {
        error_ = "the tray host did not take the watcher name: " + FileText(dir_ + "/log");
    }
}

FakeTrayHost::~FakeTrayHost() {
    process_.Stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

void FakeTrayHost::Command(const std::string& command) {
    // The line feed ends the command; the file is only appended to, never truncated.
    std::ofstream(dir_ + "/commands", std::ios::app) << command << "\n";
}

std::vector<std::string> FakeTrayHost::Events() const {
    return FileLines(dir_ + "/events");
}

std::string FakeTrayHost::WaitEvent(const std::string& prefix, size_t skip,
                                    std::chrono::milliseconds limit) const {
    return WaitLine(dir_ + "/events", prefix, skip, limit);
}

// ---- FakeLogin1 ---------------------------------------------------------------------------------------

FakeLogin1::FakeLogin1(const std::string& program, const std::string& busAddress, int64_t pid,
                       const std::vector<std::string>& sessions) {
    dir_ = MakeTempDir("login1");
    // The pid and then the session texts follow the folder, in the order fake_login1 reads its
    // arguments.
    std::vector<std::string> argv = {program, dir_, std::to_string(pid)};
    argv.insert(argv.end(), sessions.begin(), sessions.end());
    if (!process_.Start(argv, {"DBUS_SYSTEM_BUS_ADDRESS=" + busAddress, "QT_QPA_PLATFORM=offscreen"}, -1,
                        dir_ + "/log")) {
        error_ = "cannot start " + program;
        return;
    }
    ready_ = !WaitEvent("ready").empty();
    if (!ready_) {
        error_ = "the login manager did not take its name: " + FileText(dir_ + "/log");
    }
}

FakeLogin1::~FakeLogin1() {
    process_.Stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

void FakeLogin1::Command(const std::string& command) {
    std::ofstream(dir_ + "/commands", std::ios::app) << command << "\n";
}

std::vector<std::string> FakeLogin1::Events() const {
    return FileLines(dir_ + "/events");
}

std::string FakeLogin1::WaitEvent(const std::string& prefix, size_t skip,
                                  std::chrono::milliseconds limit) const {
    return WaitLine(dir_ + "/events", prefix, skip, limit);
}

// ---- RecordingXdgOpen ---------------------------------------------------------------------------------

RecordingXdgOpen::RecordingXdgOpen() {
    dir_ = MakeTempDir("xdg-open");
    const std::string script = dir_ + "/xdg-open";
    // The script appends "$*", its arguments joined by blanks, to the calls file in its own
    // folder.
    std::ofstream(script) << "#!/bin/sh\n"
                             "# Records what it was asked to open, one call per line.\n"
                             "printf '%s\\n' \"$*\" >> '"
                          << dir_ << "/calls'\n";
    // Owner execute permission lets access(X_OK) and the shell accept it as a program.
    fs::permissions(script, fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    // An unset PATH is told apart from an empty one, so the destructor can restore either state.
    hadPath_ = path != nullptr;
    oldPath_ = hadPath_ ? path : "";
    // With no PATH before, the new PATH is the script's folder alone.
    const std::string newPath = dir_ + (hadPath_ ? ":" + oldPath_ : std::string());
    setenv("PATH", newPath.c_str(), 1);
}

RecordingXdgOpen::~RecordingXdgOpen() {
    if (hadPath_) {
        setenv("PATH", oldPath_.c_str(), 1);
    } else {
        unsetenv("PATH");
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::vector<std::string> RecordingXdgOpen::Calls() const {
    std::vector<std::string> lines;
    std::ifstream in(dir_ + "/calls");
    // Before the first call the file does not exist, and the list is empty.
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace ravel::test
