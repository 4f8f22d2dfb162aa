// A process's figures for the benchmarks, read from /proc.
#include "bench/process_figures.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/linux/files.h"

namespace ravel::bench {

long CpuMs(pid_t pid) {
    // An unreadable stat file becomes an empty string, which has no ')' and so gives -1.
    const auto text = os::ReadWholeFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
    // The fields after the command name, which may hold blanks and ')': state is field 3, utime 14, stime 15.
    size_t at = text.rfind(')');
    if (at == std::string::npos) {
        return -1;
    }
    // Each find moves to the next blank: after k steps `at` is the blank before field k+2, so
    // twelve steps (field 2 to 13) leave it just before utime, field 14.
    for (int field = 2; field < 14 && at != std::string::npos; ++field) {
        at = text.find(' ', at + 1);
    }
    if (at == std::string::npos) {
        return -1;
    }
    char* end = nullptr;
    const long long utime = std::strtoll(text.c_str() + at + 1, &end, 10);
    const long long stime = std::strtoll(end, nullptr, 10);
    // Clock ticks to milliseconds: 250 ticks at 100 ticks per second give 2500 ms.
    return static_cast<long>((utime + stime) * 1000 / sysconf(_SC_CLK_TCK));
}

long RssKiB(pid_t pid) {
    const auto text = os::ReadWholeFile("/proc/" + std::to_string(pid) + "/status").value_or("");
    const size_t at = text.find("VmRSS:");
    // Skips the 6 characters of "VmRSS:"; strtol passes over the blanks after them.
    return at == std::string::npos ? -1 : std::strtol(text.c_str() + at + 6, nullptr, 10);
}

long VoluntarySwitches(pid_t pid) {
    std::error_code error;
    long total = 0;
    bool any = false;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        const auto text = os::ReadWholeFile(task.path().string() + "/status").value_or("");
        // The leading newline keeps "nonvoluntary_ctxt_switches:" from matching; 25 is the length
        // of this key with its newline.
        const size_t at = text.find("\nvoluntary_ctxt_switches:");
        if (at != std::string::npos) {
            total += std::strtol(text.c_str() + at + 25, nullptr, 10);
            any = true;
        }
    }
    return any ? total : -1;
}

}  // namespace ravel::bench
