// CDialogGate: lets a dialog window use the logic object it draws only while the controller's thread still
// waits for the dialog. The controller's thread shuts the gate once its wait has ended (the dialog was
// answered, or the GUI loop ended first); a use that runs then is waited for, and none starts afterwards,
// so the logic object may go as soon as the wait returned. An answer or a click that comes later finds the
// gate shut and does nothing.
#pragma once

#include <mutex>

namespace ravel::window {

class CDialogGate {
  public:
    // GUI thread: runs use while the gate is open; false (use not run) once it was shut. use calls the logic
    // object only: it must not open the gate again, nor run Qt code that could come back here.
    template <class Fn>
    bool Use(Fn&& use) {
        const std::lock_guard lock(mutex_);
        if (shut_) {
            return false;
        }
        use();
        return true;
    }
    // Controller's thread: no use starts after this returns, and one that was running has ended.
    void Shut() {
        const std::lock_guard lock(mutex_);
        shut_ = true;
    }
    bool IsShut() const {
        const std::lock_guard lock(mutex_);
        return shut_;
    }

  private:
    mutable std::mutex mutex_;
    bool shut_ = false;
};

}  // namespace ravel::window
