// Processes on Linux: starting programs from a command line, the process list, and ending processes.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravel::os {

// The exit code reported for a process that is still running (the value callers test for).
inline constexpr int kStillActive = 259;

// Splits a command line into words as a POSIX shell does, without any expansion: blanks separate
// words; single quotes keep everything literally; inside double quotes a backslash escapes only
// $ ` " \ and a line feed; elsewhere a backslash keeps the next character. Empty optional when a quote is
// left open or the line has no word. Never reads beyond text.
std::optional<std::vector<std::string>> SplitCommandLine(std::string_view text);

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

  private:
    void Close();
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int exitCode_ = -1;  // set once the child has been reaped
};

// Starts argv[0] (resolved with ResolveProgram) with argv and this process's environment plus extraEnv
// ("NAME=value" entries, replacing variables of the same name). Blocked and ignored signals are reset.
// With detach the child runs in a session of its own (setsid), as a program started without a console.
// Empty optional when the program cannot be found or started; errorOut then holds the errno value.
std::optional<ProcessHandle> SpawnProcess(const std::vector<std::string>& argv, bool detach,
                                          int* errorOut = nullptr,
                                          const std::vector<std::string>& extraEnv = {});

// Starts argv[0] like SpawnProcess in a session of its own, but not as this process's child (a double
// fork), so no one has to reap it. Returns its process id, or -1 when it cannot be found or started
// (errorOut: errno value, ENOENT for a program that is not found).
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

// This process's id.
pid_t CurrentProcessId();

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
