// Carries the view's calls from the controller's thread to the GUI thread. Calls wait in a queue of ours,
// guarded by a mutex; Qt only wakes the GUI thread, which then runs them in order. A state call (a key
// other than 0) replaces a pending one with the same key, so only the latest is drawn. Reads and dialogs
// wait for the GUI thread's answer; once the bridge has ended (the GUI loop is over) every call returns at
// once.
//
// While the bridge is held (the window is hidden), calls posted with PostHoldable wake nobody: they wait,
// still coalescing, for the next wake-up of another call or for the release, which runs them at once. A
// hidden window that nothing else needs thus costs the GUI thread no wake-ups.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <QEvent>
#include <QObject>

namespace ravel::window {

class CGuiBridge;

// Lives on the GUI thread; Qt delivers the bridge's wake-ups (and the loop's end) to it. Its pending
// events go with it.
class CBridgeWaker : public QObject {
    Q_OBJECT

  public:
    static const QEvent::Type kDrain;
    static const QEvent::Type kQuit;
    explicit CBridgeWaker(CGuiBridge* bridge) : bridge_(bridge) {}
    bool event(QEvent* event) override;

  private:
    CGuiBridge* bridge_;
};

class CGuiBridge {
  public:
    using Task = std::function<void()>;
    // A dialog's start: opens it on the GUI thread and later calls done(result) there.
    using Start = std::function<void(std::function<void(int)> done)>;

    // Made on the GUI thread: the drain runs there.
    CGuiBridge();
    ~CGuiBridge();
    CGuiBridge(const CGuiBridge&) = delete;
    CGuiBridge& operator=(const CGuiBridge&) = delete;

    static uint64_t Key(uint32_t kind, uint32_t id = 0) { return (uint64_t{kind} << 32) | id; }

    // Any thread: queues task (dropped once ended). key != 0 drops a pending task of the same key.
    void Post(uint64_t key, Task task);
    // Any thread: as Post, but while the bridge is held the GUI thread is not woken for it.
    void PostHoldable(uint64_t key, Task task);
    // GUI thread: holds the bridge, or releases it and runs what waits (before returning).
    void SetHeld(bool held);

    // Any thread: runs read on the GUI thread and returns its answer; fallback when the GUI thread does
    // not answer within limit or the bridge has ended. On the GUI thread it runs at once.
    template <class T>
    T Read(std::function<T()> read, std::chrono::milliseconds limit, T fallback) {
        if (OnGuiThread()) {
            Drain();
            return read();
        }
        auto answer = std::make_shared<std::optional<T>>();
        Post(0, [this, read = std::move(read), answer] {
            T value = read();
            const std::lock_guard lock(mutex_);
            *answer = std::move(value);
            answered_.notify_all();
        });
        std::unique_lock lock(mutex_);
        answered_.wait_for(lock, limit, [&] { return answer->has_value() || ended_; });
        if (answer->has_value()) {
            return std::move(**answer);
        }
        return fallback;
    }

    // Any thread but the GUI thread: starts something on the GUI thread and waits, without a time limit,
    // for its done(result); 0 when the bridge ends first (or when called on the GUI thread).
    int Await(Start start);

    // Ends the bridge: pending tasks are dropped, waiting callers return, later calls return at once.
    void End();
    bool Ended() const;

    // GUI thread: runs the tasks that were pending when it began, in order, one at a time (a task that
    // drains again, as a show does, continues with the next one in order).
    void Drain();
    bool OnGuiThread() const;
    // Any thread: ends the GUI loop (QCoreApplication::exit(0)) once the GUI thread gets to it; a wake-up
    // still pending when the bridge goes is dropped with it.
    void PostLoopExit();

  private:
    void Queue(uint64_t key, Task task, bool holdable);
    void WakeLocked();

    mutable std::mutex mutex_;
    std::condition_variable answered_;
    std::deque<std::pair<uint64_t, Task>> tasks_;
    bool wakePending_ = false;
    bool held_ = false;
    bool ended_ = false;
    std::unique_ptr<CBridgeWaker> waker_;
};

}  // namespace ravel::window
