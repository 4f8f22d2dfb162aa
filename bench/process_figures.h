// A process's figures for the benchmarks, read from /proc: CPU time and resident memory.
#pragma once

#include <sys/types.h>

namespace ravel::bench {

// User plus system time of pid in milliseconds; -1 when unreadable.
long CpuMs(pid_t pid);
// VmRSS of pid in KiB; -1 when unreadable.
long RssKiB(pid_t pid);

}  // namespace ravel::bench
