// A process's figures for the benchmarks, read from /proc: CPU time, resident memory and wakeups.
#pragma once

#include <sys/types.h>

namespace ravel::bench {

// User plus system time of pid in milliseconds; -1 when unreadable.
long CpuMs(pid_t pid);
// VmRSS of pid in KiB; -1 when unreadable.
long RssKiB(pid_t pid);
// Voluntary context switches (each one a sleep the thread woke from) summed over the threads pid has now;
// -1 when unreadable.
long VoluntarySwitches(pid_t pid);

}  // namespace ravel::bench
