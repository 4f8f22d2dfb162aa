// Private to the process files of the OS layer: pidfd calls and the wait for a pidfd to become readable.
#pragma once

#include <sys/types.h>

namespace ravel::os {

// pidfd_open(pid, 0): a descriptor that pins the process with that id. -1 with errno set on failure
// (ENOSYS where the kernel offers no pidfds).
int PidfdOpen(pid_t pid);

// pidfd_send_signal: sig to the process the pidfd pins, never to a later one with its id. 0, or -1 with
// errno set.
int PidfdSignal(int pidfd, int sig);

// Waits at most ms for fd to become readable (for a pidfd: the process has ended); true when it did.
// Interrupted waits go on for the time left.
bool WaitReadable(int fd, int ms);

}  // namespace ravel::os
