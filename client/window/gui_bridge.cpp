#include "client/window/gui_bridge.h"

#include <QMetaObject>
#include <QThread>

namespace ravel::window {

void CGuiBridge::Post(uint64_t key, Task task) {
    const std::lock_guard lock(mutex_);
    if (ended_) {
        return;
    }
    if (key != 0) {
        // Latest wins, and takes the latest place in the order.
        std::erase_if(tasks_, [key](const auto& pending) { return pending.first == key; });
    }
    tasks_.emplace_back(key, std::move(task));
    WakeLocked();
}

void CGuiBridge::WakeLocked() {
    if (wakePending_ || (context_ == nullptr)) {
        return;
    }
    wakePending_ = true;
    // Qt only wakes the GUI thread; the queue is ours.
    QMetaObject::invokeMethod(context_, [this] { Drain(); }, Qt::QueuedConnection);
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
    std::deque<std::pair<uint64_t, Task>> batch;
    {
        const std::lock_guard lock(mutex_);
        wakePending_ = false;
        if (ended_) {
            return;
        }
        batch.swap(tasks_);
    }
    for (auto& [key, task] : batch) {
        task();
    }
}

bool CGuiBridge::OnGuiThread() const {
    return !(context_ == nullptr) && QThread::currentThread() == context_->thread();
}

}  // namespace ravel::window
