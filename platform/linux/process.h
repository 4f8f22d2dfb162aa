// Processes on Linux: starting programs from a command line, the process list, and ending processes.
// Starting is in process_spawn.cpp, handles, watches and waits in process_handle.cpp, the list and ending
// by id in process_list.cpp.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ravel::os {

// The exit code reported for a process that is still running (the value callers test for).
inline constexpr int kStillActive = 259;

// The program a command's first word names: a word with a '/' as it stands; otherwise the program
// folder's file of that name when it is executable (programs of ours are found there first), else the
// first executable match along $PATH. Empty when none is found.
std::string ResolveProgram(std::string_view word);

// A child process started by SpawnProcess. Owns the pidfd (where the kernel offers one). Move-only.
// Destroying the handle of a child that has ended reaps it; a child still running goes on and stays
// this process's child (reap it with Wait before dropping the handle if it matters).
class ProcessHandle {
  public:
    ProcessHandle() = default;
    ProcessHandle(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
    ~ProcessHandle();
    ProcessHandle(ProcessHandle&& other) noexcept;
    ProcessHandle& operator=(ProcessHandle&& other) noexcept;
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;

    pid_t Pid() const { return pid_; }
    // The pidfd (readable once the child ends), or -1 when the kernel offers none.
    int Fd() const { return pidfd_; }
    // Waits without limit for the child to end and returns its exit code (128 + signal number when a
    // signal ended it). -1 when the child was already reaped or cannot be waited for.
    int Wait();
    // The exit code when the child has ended (reaping it), else kStillActive. -1 on failure.
    int ExitCodeNow();
    // Ends the child: SIGTERM, then SIGKILL when it has not ended within graceMs; reaps it and returns its
    // exit code (128 + signal number when a signal ended it). A child that had ended already is only
    // reaped. -1 when there is no child or it cannot be waited for. Bounded: graceMs plus the time the
    // kernel takes to end a killed process.
    int Terminate(int graceMs = 2000);
    // Asks the child to end (SIGTERM through the pidfd) without waiting. False when there is no child to
    // ask or it has been reaped.
    bool RequestEnd();

  private:
    void Close();
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int exitCode_ = -1;  // set once the child has been reaped
};

// An owned descriptor, closed when the object goes. Move-only.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    // Gives up ownership: the caller closes the descriptor.
    int Release();
    // Closes the descriptor held (if any) and takes fd.
    void Reset(int fd = -1);

  private:
    int fd_ = -1;
};

// The largest content PipeWithContent takes: what a fresh pipe holds without blocking the writer.
inline constexpr size_t kMaxPipeContent = 4096;

// The read end of a new pipe that already holds data, its write end closed: a reader gets data and
// then end of file, so handing it to a child (SpawnOptions::passFds) passes bytes that never appear in
// the child's command line or environment. Close-on-exec, as every descriptor of ours. Empty optional
// on failure (errorOut: the errno value; EINVAL for data longer than kMaxPipeContent). Any thread.
std::optional<UniqueFd> PipeWithContent(std::string_view data, int* errorOut = nullptr);

// How SpawnProcess starts a program.
struct SpawnOptions {
    bool detach = false;                // a session of its own (setsid), as a program without a console
    std::vector<std::string> extraEnv;  // "NAME=value" entries, replacing variables of the same name
    std::vector<int> passFds;           // descriptors handed over on purpose: the child finds them as 3, 4,
                                        // ... in this order
    std::vector<std::string> dropEnv;   // names of variables left out of the child's environment
};

// Starts argv[0] (resolved with ResolveProgram) with argv and this process's environment plus
// options.extraEnv. Blocked and ignored signals are reset. The child inherits descriptors 0, 1 and 2 and
// those of options.passFds (at 3, 4, ...), nothing else, whatever their close-on-exec flags. Empty
// optional when the program cannot be found or started, or a passed descriptor is not open; errorOut
// then holds the errno value. Any thread.
std::optional<ProcessHandle> SpawnProcess(const std::vector<std::string>& argv, const SpawnOptions& options,
                                          int* errorOut = nullptr);

// The same with the options given one by one (no descriptors passed).
std::optional<ProcessHandle> SpawnProcess(const std::vector<std::string>& argv, bool detach,
                                          int* errorOut = nullptr,
                                          const std::vector<std::string>& extraEnv = {});

// Starts argv[0] like SpawnProcess in a session of its own, but not as this process's child (a double
// fork), so no one has to reap it. It inherits descriptors 0, 1 and 2 only. Returns its process id, or
// -1 when it cannot be found or started (errorOut: errno value, ENOENT for a program that is not found).
pid_t SpawnOrphan(const std::vector<std::string>& argv, int* errorOut = nullptr,
                  const std::vector<std::string>& extraEnv = {});

// Runs argv as a child with standard input from /dev/null and standard output and error collected into
// output (when given; at most 64 KiB kept), waiting at most timeoutMs. Returns the exit code (128 +
// signal number when a signal ended it); -1 when it cannot be started or did not end in time (it is then
// killed). Any thread.
int RunAndCollect(const std::vector<std::string>& argv, std::string* output, int timeoutMs);

// One entry of the process list.
struct ProcessEntry {
    pid_t pid = 0;
    std::string name;  // base name of the executable (see ListProcesses)
    std::string path;  // full path of the executable, or argv[0] when the executable link is unreadable
};

// The processes of the system in ascending id order. The name is the base name of /proc/<pid>/exe, or of
// argv[0] from /proc/<pid>/cmdline when the link cannot be read (another user's process without root);
// processes with neither (kernel threads, zombies, processes gone meanwhile) are left out.
std::vector<ProcessEntry> ListProcesses();

// The arguments of a process (from /proc/<pid>/cmdline, at most 64 KiB read); empty optional when they
// cannot be read.
std::optional<std::vector<std::string>> ProcessArguments(pid_t pid);

// The real user id a process runs as; empty optional when it cannot be read.
std::optional<uid_t> ProcessUserId(pid_t pid);

// This process's id.
pid_t CurrentProcessId();

// The id of this process's parent (of the process that reaps it: after the parent ended, the reaper
// that took this process over).
pid_t ParentProcessId();

// Watches a process that need not be this process's child (a helper program watching the program that
// started it): a pidfd that becomes readable once the process has ended. Move-only.
class ProcessWatch {
  public:
    // Opens the watch on pid. Empty optional when the process does not exist or the kernel offers no
    // pidfds (errorOut: the errno value, ESRCH or ENOSYS).
    static std::optional<ProcessWatch> Open(pid_t pid, int* errorOut = nullptr);

    // Readable once the process has ended; for WaitForReadable.
    int Fd() const { return fd_.Get(); }
    // True once the process has ended. Does not wait.
    bool Ended() const;

  private:
    explicit ProcessWatch(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// Takes one pending signal off a signalfd: its number, or 0 when none is pending. Never blocks.
int TakeSignalFromFd(int fd);

// The requests to end this process (SIGTERM, SIGINT, SIGHUP) as a readable descriptor instead of their
// default action, for a single-threaded program's wait loop. Move-only; the signals stay blocked after it
// goes (a program ending through it exits anyway).
class TerminationSignals {
  public:
    // Blocks the three signals in the calling thread (call it before any thread starts: threads inherit
    // the mask; children started by SpawnProcess get it reset) and opens a signalfd on them. Empty optional
    // on failure (errorOut: the errno value).
    static std::optional<TerminationSignals> Open(int* errorOut = nullptr);

    // Readable while a request is pending; for WaitForReadable.
    int Fd() const { return fd_.Get(); }
    // Takes one pending request off the queue: its signal number, or 0 when none is pending.
    int Take();

  private:
    explicit TerminationSignals(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// Waits until one of fds is readable (or its other end has gone), at most timeoutMs (negative: without
// limit). Returns the index in fds of the first one ready, -1 when the time ran out, -2 on failure (a
// negative descriptor counts as never ready). Interrupted waits go on for the time left. Any thread.
int WaitForReadable(std::span<const int> fds, int timeoutMs);

// The full executable path of a process; empty optional when it cannot be read.
std::optional<std::string> ProcessExecutablePath(pid_t pid);

// Ends a process: SIGTERM, then SIGKILL when it has not ended within graceMs. The process is addressed
// through a pidfd taken at once and checked against expectName (the ProcessEntry::name it had when
// listed; empty skips the check), so a process id that was reused meanwhile is never signalled.
// True when the process has ended (or was already gone); false when it could not be ended or its id now
// names a process of another name.
bool TerminateProcess(pid_t pid, std::string_view expectName, int graceMs = 2000);

// The process's start time in clock ticks since boot (field 22 of /proc/<pid>/stat); empty optional when
// the process does not exist or has ended (a zombie). Together with the id it names one process.
std::optional<unsigned long long> ProcessStartTime(pid_t pid);

}  // namespace ravel::os
