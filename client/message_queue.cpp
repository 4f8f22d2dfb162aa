// The client's message queue over an epoll set of a wake notice, one timer descriptor armed for the
// earliest of the queue's timers, and (optionally) a signalfd.
#include "client/message_queue.h"

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/log.h"

namespace ravel {
namespace {

// Tokens passed to the epoll set with each descriptor. WaitOnce discards which ones fired, because
// DispatchPending polls signals, timers and the wake notice every time anyway.
enum Token : uint64_t { kTokenWake = 1, kTokenTimer = 2, kTokenSignal = 3 };

// Default for onSecondSignal. std::_Exit skips destructors and atexit handlers, so a shutdown that
// hangs cannot delay this. A second SIGTERM (15) gives exit status 143.
void EndProcessAtOnce(int signal) {
    RAVEL_LOG(Ravel, 2, "CMessageQueue\tsecond termination signal %d: ending at once\n", signal);
    std::_Exit(128 + signal);
}

}  // namespace

std::unique_ptr<CMessageQueue> CMessageQueue::Create(Options options, std::string* error) {
    int err = 0;
    // The lambda captures err by reference, so the text carries the errno of whichever step
    // failed, such as "timerfd failed (errno 24)". Its nullptr converts to the empty unique_ptr.
    auto fail = [&](const char* what) {
        if (error != nullptr) {
            *error = std::string(what) + " failed (errno " + std::to_string(err) + ")";
        }
        return nullptr;
    };
    auto loop = os::EventLoop::Open(&err);
    if (!loop) {
        return fail("epoll");
    }
    auto wake = os::WakeNotice::Open(&err);
    if (!wake) {
        return fail("eventfd");
    }
    auto timerFd = os::IntervalTimer::Open(&err);
    if (!timerFd) {
        return fail("timerfd");
    }
    // Without takeSignals, signals_ stays empty and TakeSignals returns at once.
    std::optional<os::SignalQueue> signals;
    if (options.takeSignals) {
        signals = os::SignalQueue::Open(
            {os::LoopSignal::kTerminate, os::LoopSignal::kInterrupt, os::LoopSignal::kHangUp}, &err);
        if (!signals) {
            return fail("signalfd");
        }
    }
    // All descriptors share one epoll set, so the single Fd() of the loop stands for wake, timer
    // and signals.
    if (!loop->Add(wake->Fd(), kTokenWake) || !loop->Add(timerFd->Fd(), kTokenTimer) ||
        (signals && !loop->Add(signals->Fd(), kTokenSignal))) {
        return fail("epoll_ctl");
    }
    // Filling the default here lets TakeSignals call onSecondSignal without checking it for
    // emptiness.
    if (!options.onSecondSignal) {
        options.onSecondSignal = EndProcessAtOnce;
    }
    // The constructor is private, which is why make_unique cannot be used and new appears here.
    return std::unique_ptr<CMessageQueue>(new CMessageQueue(
        std::move(*loop), std::move(*wake), std::move(*timerFd), std::move(signals), std::move(options)));
}

CMessageQueue::CMessageQueue(os::EventLoop loop, os::WakeNotice wake, os::IntervalTimer timerFd,
                             std::optional<os::SignalQueue> signals, Options options)
    : loop_(std::move(loop)),
      wake_(std::move(wake)),
      timerFd_(std::move(timerFd)),
      signals_(std::move(signals)),
      options_(std::move(options)) {}

CMessageQueue::~CMessageQueue() {
    // The flag is read under the lock, but SetUiPoster is called outside it. A queue that never
    // installed itself leaves the engine's current poster alone.
    bool installed = false;
    {
        const std::lock_guard guard(lock_);
        installed = installedPoster_;
    }
    if (installed) {
        SetUiPoster({});
    }
}

bool CMessageQueue::Post(uint32_t message, uint32_t id, int64_t param) {
    // The stop source is requested before the quit check, so the exit token fires even when the
    // exit message itself is dropped after PostQuit.
    if (message == kMsgCommand && id == kCmdExit) {
        exit_.request_stop();
    }
    {
        const std::lock_guard guard(lock_);
        if (quit_) {
            return false;
        }
        // Redraws coalesce: while one is queued, further redraws return false. DispatchPending
        // resets redrawWaiting_ when it takes the queued one.
        if (message == kMsgRedraw) {
            if (redrawWaiting_) {
                return false;
            }
            redrawWaiting_ = true;
        }
        messages_.push_back({message, id, param});
    }
    // The owning thread is notified after the lock is released, so it does not wake only to block
    // on lock_.
    wake_.Notify();
    return true;
}

void CMessageQueue::PostQuit(int code) {
    exit_.request_stop();
    {
        const std::lock_guard guard(lock_);
        // Only the first quit counts: a later call keeps the first code and sends no new notice.
        // Messages queued before the quit are still dispatched by Run.
        if (quit_) {
            return;
        }
        quit_ = true;
        quitCode_ = code;
    }
    wake_.Notify();
}

void CMessageQueue::Wake() {
    wake_.Notify();
}

bool CMessageQueue::QuitPosted() const {
    const std::lock_guard guard(lock_);
    return quit_;
}

void CMessageQueue::InstallAsEnginePoster() {
    {
        const std::lock_guard guard(lock_);
        installedPoster_ = true;
    }
    SetUiPoster([this](uint32_t message, uint32_t id) { Post(message, id); });
}

void CMessageQueue::SetHandler(Handler handler) {
    const std::lock_guard guard(lock_);
    handler_ = std::move(handler);
}

void CMessageQueue::SetTimer(uint32_t timerId, std::chrono::milliseconds interval) {
    // Zero or negative intervals become 1 ms, so SetTimer(7, 0ms) fires every millisecond rather
    // than spinning. operator[] reuses an existing entry, so its waiting flag survives the
    // replacement.
    interval = std::max(interval, std::chrono::milliseconds(1));
    const std::lock_guard guard(lock_);
    Timer& timer = timers_[timerId];
    timer.interval = interval;
    timer.next = std::chrono::steady_clock::now() + interval;
    ArmTimerFd();
}

void CMessageQueue::KillTimer(uint32_t timerId) {
    const std::lock_guard guard(lock_);
    // Erasing leaves nothing for DispatchPending's timers_.find to reset when the still-queued
    // message is taken.
    timers_.erase(timerId);
    // A message of the timer that waits already is still dispatched, as a window system does.
    ArmTimerFd();
}

bool CMessageQueue::HasTimer(uint32_t timerId) const {
    const std::lock_guard guard(lock_);
    return timers_.contains(timerId);
}

int CMessageQueue::Fd() const {
    return loop_.Fd();
}

// Runs with lock_ held. The earliest deadline is rounded up, so 2.3 ms ahead arms 3 ms. An overdue
// timer gives zero or less and is raised to 1 ms, so the descriptor still becomes readable.
void CMessageQueue::ArmTimerFd() {
    if (timers_.empty()) {
        timerFd_.Disarm();
        return;
    }
    auto earliest = std::chrono::steady_clock::time_point::max();
    for (const auto& [id, timer] : timers_) {
        earliest = std::min(earliest, timer.next);
    }
    const auto wait =
        std::chrono::ceil<std::chrono::milliseconds>(earliest - std::chrono::steady_clock::now());
    timerFd_.Arm(std::max<int64_t>(wait.count(), 1), 0);
}

void CMessageQueue::TakeSignals() {
    if (!signals_) {
        return;
    }
    // Drains every pending signal until Take returns 0. The counter is shared under lock_, while
    // Post is called outside the lock because Post takes the non-recursive lock_ itself.
    for (int signal = signals_->Take(); signal != 0; signal = signals_->Take()) {
        int taken = 0;
        {
            const std::lock_guard guard(lock_);
            taken = ++signalsTaken_;
        }
        if (taken > 1) {
            options_.onSecondSignal(signal);
            continue;
        }
        RAVEL_LOG(Ravel, 3, "CMessageQueue\ttermination signal %d: posting the exit command\n", signal);
        Post(kMsgCommand, kCmdExit);
    }
}

void CMessageQueue::TakeDueTimers() {
    // Reading the timerfd clears its readiness before due timers are scanned.
    timerFd_.Take();
    const auto now = std::chrono::steady_clock::now();
    bool posted = false;
    {
        const std::lock_guard guard(lock_);
        for (auto& [id, timer] : timers_) {
            if (timer.next > now) {
                continue;
            }
            // next restarts from now rather than from the old deadline, so missed periods are not
            // caught up. A 100 ms timer handled 350 ms late posts once, then is due 100 ms later.
            timer.next = now + timer.interval;
            // A timer whose message still waits, or any timer after the quit, posts nothing,
            // though its deadline still advances.
            if (!timer.waiting && !quit_) {
                timer.waiting = true;
                messages_.push_back({kMsgTimer, id, 0});
                posted = true;
            }
        }
        ArmTimerFd();
    }
    if (posted) {
        wake_.Notify();
    }
}

size_t CMessageQueue::DispatchPending() {
    TakeSignals();
    TakeDueTimers();
    // The wake notice is cleared after signals and timers have queued their messages but before
    // counting. Any post from here on notifies again, and the final check re-notifies for
    // leftovers.
    wake_.Clear();
    size_t todo = 0;
    {
        const std::lock_guard guard(lock_);
        // Snapshot of the count: only these messages are dispatched now, so handler posts wait for
        // the next call.
        todo = messages_.size();
    }
    size_t done = 0;
    while (done < todo) {
        QueuedMessage message;
        Handler handler;
        {
            const std::lock_guard guard(lock_);
            if (messages_.empty()) {
                break;  // a nested dispatch took them
            }
            message = messages_.front();
            messages_.pop_front();
            if (message.message == kMsgRedraw) {
                redrawWaiting_ = false;
            } else if (message.message == kMsgTimer) {
                const auto it = timers_.find(message.id);
                if (it != timers_.end()) {
                    it->second.waiting = false;
                }
            }
            // The handler is copied under the lock and called outside it, so it may post, set
            // timers or dispatch again without deadlocking on lock_.
            handler = handler_;
        }
        ++done;
        if (handler) {
            handler(message);
        }
    }
    {
        const std::lock_guard guard(lock_);
        if (!messages_.empty() || quit_) {
            wake_.Notify();  // what was posted meanwhile, or the quit, still wakes the loop
        }
    }
    return done;
}

bool CMessageQueue::WaitOnce(std::chrono::milliseconds limit) {
    std::vector<uint64_t> ready;
    // The limit is clamped to the range -1 to 60000 ms. Run passes -1 for an unbounded wait, and
    // longer limits are cut to 60 s, after which DispatchUntil recomputes what is left. The ready
    // list is unused.
    const int n = loop_.Wait(ready, static_cast<int>(std::clamp<int64_t>(limit.count(), -1, 60000)));
    return n > 0;
}

int CMessageQueue::Run() {
    for (;;) {
        {
            const std::lock_guard guard(lock_);
            // The quit ends Run only once the queue is empty, so messages posted before PostQuit
            // still reach the handler.
            if (quit_ && messages_.empty()) {
                return quitCode_;
            }
        }
        WaitOnce(std::chrono::milliseconds(-1));
        DispatchPending();
    }
}

bool CMessageQueue::DispatchUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    // The deadline is fixed once, so the dispatches themselves count against the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) {
            return true;
        }
        if (QuitPosted()) {
            return false;
        }
        // Rounding up means 0.4 ms left still waits 1 ms instead of returning early or spinning
        // with a zero wait.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        WaitOnce(left);
        DispatchPending();
    }
}

}  // namespace ravel
