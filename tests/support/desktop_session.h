// A private desktop for tests of the windows: an X server (Xvfb), a session bus, a tray host on that bus
// and a recording "xdg-open". Each is one object owned by the test: started in its constructor, stopped,
// reaped and removed in its destructor (after a failed assertion too). Child processes also die with the
// test process (parent-death signal), so nothing outlives a crashed test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ravel::test {

// A child process of the test: SIGTERM, then SIGKILL after 5 s, then reaped.
class ChildProcess {
  public:
    ChildProcess() = default;
    // Starts argv[0] (a path) with env added to the environment ("NAME=value"); keepFd is handed to
    // the child as fd 3 (-1 for none). Standard input is /dev/null, output and errors go to logPath.
    bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env, int keepFd,
               const std::string& logPath);
    ~ChildProcess() { Stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void Stop();
    bool Running();
    // Sends sig to the child (not to its group).
    void Signal(int sig) const;
    // Waits at most limit for the child to end and reaps it: its exit code (128 + the signal when a signal
    // ended it), or none while it still runs.
    std::optional<int> Wait(std::chrono::milliseconds limit);
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

// Xvfb on a free display (found by the server itself, -displayfd), one 800x600 screen of depth 24 at
// 96 dpi, no TCP listener.
class XvfbServer {
  public:
    // Whether an Xvfb program is installed (tests that need one skip without it).
    static bool Available();
    XvfbServer();
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    bool ok() const { return !display_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& display() const { return display_; }  // ":N"
    pid_t pid() const { return process_.pid(); }
    // Ends the server at once (SIGKILL), as a crash would, and reaps it.
    void Kill();

  private:
    ChildProcess process_;
    std::string display_;
    std::string error_;
};

// A session bus of its own (dbus-daemon) listening on a socket file in the test's temporary folder: a
// path socket, since abstract sockets do not reach into another network namespace. It also stands in for
// the system bus (its address in DBUS_SYSTEM_BUS_ADDRESS), so that no test reaches the machine's own.
class SessionBus {
  public:
    SessionBus();
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    bool ok() const { return !address_.empty(); }
    const std::string& error() const { return error_; }
    // "unix:path=...,guid=..." for DBUS_SESSION_BUS_ADDRESS.
    const std::string& address() const { return address_; }
    pid_t pid() const { return process_.pid(); }

  private:
    ChildProcess process_;
    std::string dir_;
    std::string address_;
    std::string error_;
};

// The fake tray host (tests/support/fake_tray_host.cpp) on a bus: it owns org.kde.StatusNotifierWatcher,
// records every item registration and answers commands. Its events file has one line per event:
//   ready | registered SERVICE PATH | activated | activate-failed TEXT | context | context-failed TEXT
//   | menu ITEM... | menu-failed TEXT | popup COUNT | popup-failed TEXT | popdown | clicked ID
//   | click-failed TEXT | tooltip TITLE<tab>TEXT | tooltip-failed TEXT | left | back
// where a menu line lists the items of the item's menu as "id:label" (separators "-", a sub-menu's
// items follow in "[" "]"), and a tooltip line gives the tooltip's title and text with each line feed
// written as "\n".
class FakeTrayHost {
  public:
    // program: the built fake_tray_host; waits (at most 10 s) until it owns the watcher name.
    FakeTrayHost(const std::string& program, const std::string& busAddress);
    ~FakeTrayHost();
    FakeTrayHost(const FakeTrayHost&) = delete;
    FakeTrayHost& operator=(const FakeTrayHost&) = delete;

    bool ok() const { return ready_; }
    const std::string& error() const { return error_; }
    pid_t pid() const { return process_.pid(); }

    // Commands: "activate X Y" (the last registered item's Activate), "context X Y" (its ContextMenu),
    // "menu" (its menu's layout), "popup X Y" (opens its menu drawn by the host, as a panel does: only
    // seen on a display, with QT_QPA_PLATFORM=xcb), "popdown" (closes it), "click LABEL" or "click ID"
    // (the menu item's "clicked" event; the item by its label, or by the id the menu gave it), "tooltip"
    // (its tooltip), "leave" (gives the watcher name up), "return" (takes it again).
    void Command(const std::string& command);
    std::vector<std::string> Events() const;
    // The first event after the first skip events that starts with prefix, waiting at most limit; ""
    // when none came.
    std::string WaitEvent(const std::string& prefix, size_t skip = 0,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  private:
    ChildProcess process_;
    std::string dir_;
    bool ready_ = false;
    std::string error_;
};

// The fake login manager (tests/support/fake_login1.cpp) on a bus: it owns org.freedesktop.login1 with the
// sessions given as "ID:REMOTE:ACTIVE" (0 or 1 each); the first is the session of process pid (of any process
// when pid is 0). Its events file has one line per event:
//   ready | by-pid PID | by-id ID | active ID 0|1 | unlock ID | spoof-unlock ID | unknown COMMAND
class FakeLogin1 {
  public:
    // program: the built fake_login1; waits (at most 10 s) until it owns the name.
    FakeLogin1(const std::string& program, const std::string& busAddress, int64_t pid,
               const std::vector<std::string>& sessions);
    ~FakeLogin1();
    FakeLogin1(const FakeLogin1&) = delete;
    FakeLogin1& operator=(const FakeLogin1&) = delete;

    bool ok() const { return ready_; }
    const std::string& error() const { return error_; }

    // Commands: "active ID 0|1" (sets Active and signals the change), "unlock ID" (the Unlock signal),
    // "spoof-unlock ID" (an Unlock for the session's object sent by another connection).
    void Command(const std::string& command);
    std::vector<std::string> Events() const;
    // As FakeTrayHost::WaitEvent.
    std::string WaitEvent(const std::string& prefix, size_t skip = 0,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  private:
    ChildProcess process_;
    std::string dir_;
    bool ready_ = false;
    std::string error_;
};

// A recording "xdg-open": a script put first on PATH (for this process and the programs it starts) that
// appends its arguments, one call per line, to a file. PATH is restored on destruction.
class RecordingXdgOpen {
  public:
    RecordingXdgOpen();
    ~RecordingXdgOpen();
    RecordingXdgOpen(const RecordingXdgOpen&) = delete;
    RecordingXdgOpen& operator=(const RecordingXdgOpen&) = delete;

    const std::string& binDir() const { return dir_; }
    // One line per call: the arguments joined by blanks.
    std::vector<std::string> Calls() const;

  private:
    std::string dir_;
    std::string oldPath_;
    bool hadPath_ = false;
};

}  // namespace ravel::test
