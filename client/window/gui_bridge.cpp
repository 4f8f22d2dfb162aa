#include "client/window/gui_bridge.h"

#include <QCoreApplication>
#include <QThread>

namespace ravel::window {

const QEvent::Type CBridgeWaker::kDrain = static_cast<QEvent::Type>(QEvent::registerEventType());
const QEvent::Type CBridgeWaker::kQuit = static_cast<QEvent::Type>(QEvent::registerEventType());

bool CBridgeWaker::event(QEvent* event) {
    if (event->type() == kDrain) {
        bridge_->Drain();
        return true;
    }
    if (event->type() == kQuit) {
        QCoreApplication::exit(0);
        return true;
    }
    return QObject::event(event);
}

CGuiBridge::CGuiBridge() : waker_(std::make_unique<CBridgeWaker>(this)) {}

CGuiBridge::~CGuiBridge() = default;

void CGuiBridge::PostLoopExit() {
    QCoreApplication::postEvent(waker_.get(), new QEvent(CBridgeWaker::kQuit));
}

void CGuiBridge::Post(uint64_t key, Task task) {
    Queue(key, std::move(task), false);
}

void CGuiBridge::PostHoldable(uint64_t key, Task task) {
    Queue(key, std::move(task), true);
}

void CGuiBridge::Queue(uint64_t key, Task task, bool holdable) {
    const std::lock_guard lock(mutex_);
    if (ended_) {
        return;
    }
    if (key != 0) {
        // Latest wins, and takes the latest place in the order.
        std::erase_if(tasks_, [key](const auto& pending) { return pending.first == key; });
    }
    tasks_.emplace_back(key, std::move(task));
    if (!holdable || !held_) {
        WakeLocked();
    }
}

void CGuiBridge::SetHeld(bool held) {
    bool waiting = false;
    {
        const std::lock_guard lock(mutex_);
        held_ = held;
        waiting = !held && !tasks_.empty() && !ended_;
    }
    if (waiting) {
        Drain();
    }
}

void CGuiBridge::WakeLocked() {
    if (wakePending_) {
        return;
    }
    wakePending_ = true;
    // Qt only wakes the GUI thread; the queue is ours.
    QCoreApplication::postEvent(waker_.get(), new QEvent(CBridgeWaker::kDrain));
}

int CGuiBridge::Await(Start start) {
    if (OnGuiThread()) {
        return 0;  // the GUI thread never waits
    }
    struct Answer {
        bool done = false;
        int result = 0;
    };
    auto answer = std::make_shared<Answer>();
    Post(0, [this, start = std::move(start), answer] {
        start([this, answer](int result) {
            const std::lock_guard lock(mutex_);
            if (!answer->done) {
                answer->done = true;
                answer->result = result;
                answered_.notify_all();
            }
        });
    });
    std::unique_lock lock(mutex_);
    answered_.wait(lock, [&] { return answer->done || ended_; });
    return answer->done ? answer->result : 0;
}

void CGuiBridge::End() {
    std::deque<std::pair<uint64_t, Task>> dropped;
    {
        const std::lock_guard lock(mutex_);
        ended_ = true;
        dropped.swap(tasks_);
        answered_.notify_all();
    }
    // The dropped tasks (and what they hold) go outside the lock.
}

bool CGuiBridge::Ended() const {
    const std::lock_guard lock(mutex_);
    return ended_;
}

void CGuiBridge::Drain() {
    size_t todo = 0;
    {
        const std::lock_guard lock(mutex_);
        wakePending_ = false;
        todo = tasks_.size();
    }
    // Taken one at a time, so that a task that drains again (a show runs what waits first) keeps the
    // order; those posted meanwhile have woken the thread again (or wait while held).
    for (; todo > 0; --todo) {
        Task task;
        {
            const std::lock_guard lock(mutex_);
            if (ended_ || tasks_.empty()) {
                return;
            }
            task = std::move(tasks_.front().second);
            tasks_.pop_front();
        }
        task();
    }
}

bool CGuiBridge::OnGuiThread() const {
    return QThread::currentThread() == waker_->thread();
}

}  // namespace ravel::window
