// The client's message queue: the posts of the engine, the shared-message thread and the window (redraw
// 0x2402, WM_COMMAND ids, 0x2403, 0x2409, 0x2413, 0x2415), the controller's timers and the termination
// signals, dispatched in order on the one thread that owns the queue.
//
// One pollable descriptor (Fd) stands for all of it, so the client's own loop (Run) or a GUI loop can wait
// on it and call DispatchPending when it is readable; an idle queue wakes nobody. A posted exit command
// (kMsgCommand, kCmdExit) also requests the queue's exit stop source, whose token every engine call and
// controller wait takes, so an exit is never held up by a login or a save under way.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "engine/ui_post.h"
#include "platform/linux/event_loop.h"
#include "platform/linux/wake_notice.h"

namespace ravel {

inline constexpr uint32_t kMsgTimer = 0x0113;            // WM_TIMER: id names the timer
inline constexpr uint32_t kMsgTrayCallback = 0x2403;     // tray icon callback; param: the mouse message
inline constexpr uint32_t kMsgSaveEdits = 0x2409;        // save the edited domain list
inline constexpr uint32_t kMsgRepair = 0x2413;           // repair (from other programs of the suite)
inline constexpr uint32_t kMsgCheckUserStatus = 0x2415;  // check the cloud user status

struct QueuedMessage {
    uint32_t message = 0;
    uint32_t id = 0;    // the command id of kMsgCommand, the timer id of kMsgTimer, else 0
    int64_t param = 0;  // the second parameter (kMsgTrayCallback: the mouse message)
};

class CMessageQueue {
  public:
    using Handler = std::function<void(const QueuedMessage&)>;

    struct Options {
        // Take SIGTERM, SIGINT and SIGHUP from a signalfd: the first posts the exit command, a second one
        // calls onSecondSignal (default: the process ends at once with 128 + the signal). The caller must
        // have blocked them (os::BlockSignals) before any thread started.
        bool takeSignals = false;
        std::function<void(int signal)> onSecondSignal;
    };

    // The queue, or null (error set) when its descriptors cannot be made.
    static std::unique_ptr<CMessageQueue> Create(Options options, std::string* error = nullptr);
    // Removes the engine poster when this queue installed it.
    ~CMessageQueue();
    CMessageQueue(const CMessageQueue&) = delete;
    CMessageQueue& operator=(const CMessageQueue&) = delete;

    // ---- any thread ----

    // Appends a message. Dropped (false) after PostQuit, and a redraw (kMsgRedraw) while one is waiting
    // already (the one waiting does the same work). The exit command also requests the exit stop source.
    bool Post(uint32_t message, uint32_t id = 0, int64_t param = 0);
    // Ends Run with code once the messages posted before it are dispatched; later posts are dropped.
    void PostQuit(int code);
    // Wakes the owning thread without a message (a wait in DispatchUntil looks at its condition again).
    void Wake();
    // Requested by the exit command (and by PostQuit): every engine call and controller wait takes it.
    std::stop_token ExitToken() const { return exit_.get_token(); }
    bool QuitPosted() const;
    // Makes this queue the engine's poster (SetUiPoster): kMsgRedraw and WM_COMMAND posts of the engine.
    void InstallAsEnginePoster();

    // ---- the owning thread ----

    // Receives every dispatched message. Without one, messages are dropped.
    void SetHandler(Handler handler);
    // Posts kMsgTimer with timerId every interval (at least 1 ms) from now on, replacing a timer of that id;
    // at most one of a timer's messages waits at a time.
    void SetTimer(uint32_t timerId, std::chrono::milliseconds interval);
    void KillTimer(uint32_t timerId);
    // Whether a timer of that id is set (any thread).
    bool HasTimer(uint32_t timerId) const;
    // Readable whenever something waits to be dispatched (a message, a due timer, a signal).
    int Fd() const;
    // Dispatches what waits: signals and due timers become messages, then the messages that were waiting
    // when it began go to the handler in order (those posted meanwhile wait for the next call, so a handler
    // that posts to itself cannot starve the loop). A handler may call it again (nested dispatch). Returns
    // how many it dispatched.
    size_t DispatchPending();
    // Turns the termination signals that arrived into the exit command (so the exit token is requested)
    // without dispatching anything: for a wait on the owning thread that must not dispatch but must end on
    // a signal.
    void TakePendingSignals() { TakeSignals(); }
    // Waits on Fd and dispatches until PostQuit; returns its code.
    int Run();
    // Dispatches until done() holds (true), the quit was posted or limit passed (false). done() is looked at
    // after every dispatch and every Wake, so a thread that changes its state calls Wake afterwards.
    bool DispatchUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

  private:
    struct Timer {
        std::chrono::milliseconds interval{};
        std::chrono::steady_clock::time_point next;
        bool waiting = false;  // its message is in the queue
    };

    CMessageQueue(os::EventLoop loop, os::WakeNotice wake, os::IntervalTimer timerFd,
                  std::optional<os::SignalQueue> signals, Options options);
    void TakeSignals();
    void TakeDueTimers();
    void ArmTimerFd();  // timers_ locked by the caller
    bool WaitOnce(std::chrono::milliseconds limit);

    os::EventLoop loop_;
    os::WakeNotice wake_;
    os::IntervalTimer timerFd_;
    std::optional<os::SignalQueue> signals_;
    Options options_;
    std::stop_source exit_;

    mutable std::mutex lock_;  // guards everything below
    std::deque<QueuedMessage> messages_;
    bool redrawWaiting_ = false;
    bool quit_ = false;
    int quitCode_ = 0;
    int signalsTaken_ = 0;
    std::map<uint32_t, Timer> timers_;
    Handler handler_;
    bool installedPoster_ = false;
};

}  // namespace ravel
