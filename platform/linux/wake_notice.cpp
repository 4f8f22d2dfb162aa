// The wake notice over eventfd.
#include "platform/linux/wake_notice.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace ravel::os {

std::optional<WakeNotice> WakeNotice::Open(int* errorOut) {
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        if (errorOut != nullptr) {
            *errorOut = errno;
        }
        return std::nullopt;
    }
    return WakeNotice(UniqueFd(fd));
}

void WakeNotice::Notify() {
    const uint64_t one = 1;
    // A full counter (EAGAIN) is readable already; nothing else can fail on a valid eventfd.
    while (write(fd_.Get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void WakeNotice::Clear() {
    uint64_t count = 0;
    while (read(fd_.Get(), &count, sizeof count) < 0 && errno == EINTR) {
    }
}

}  // namespace ravel::os
