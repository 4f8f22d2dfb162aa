// A descriptor that any thread makes readable to wake one thread's loop (an eventfd counter).
#pragma once

#include <optional>

#include "platform/linux/process.h"

namespace ravel::os {

class WakeNotice {
  public:
    // Empty optional on failure (errorOut: the errno value).
    static std::optional<WakeNotice> Open(int* errorOut = nullptr);
    // Readable after Notify until Clear.
    int Fd() const { return fd_.Get(); }
    // Makes the descriptor readable. Any thread; never blocks.
    void Notify();
    // Makes it unreadable again (the notices so far are consumed). Never blocks.
    void Clear();

  private:
    explicit WakeNotice(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace ravel::os
