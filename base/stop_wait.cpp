// The stop-aware sleep and StopWaiter's clock registration.
#include "base/stop_wait.h"

#include <condition_variable>
#include <thread>

namespace ravel {

bool SleepUnlessStopped(const std::stop_token& stop, std::chrono::milliseconds duration) {
    if (duration <= std::chrono::milliseconds(0)) {
        return !stop.stop_requested();  // nothing to wait for: no trip through the scheduler
    }
    if (!stop.stop_possible()) {
        std::this_thread::sleep_for(duration);
        return true;
    }
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

StopWaiter::StopWaiter(Clock& clock) : clock_(clock) {
    clock_.Attach(*this);
}

StopWaiter::~StopWaiter() {
    clock_.Detach(*this);
}

void StopWaiter::Notify() {
    Update([] {});
}

}  // namespace ravel
