// Fuzz target: any operation log file read backwards gives the forward reading's last entries, newest
// first, for several counts.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/account/operation_log.h"

namespace {

// One temporary file is made with mkstemp on the first call, and its path is reused for every
// input. The descriptor is closed because the file is later reopened by its path.
const std::string& FilePath() {
    static const std::string path = [] {
        char name[] = "/tmp/ravel-fuzz-log-XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0) {
            close(fd);
        }
        return std::string(name);
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = FilePath();
    // Mode "wb" truncates the file, so each input replaces the last one's bytes completely.
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return 0;
    }
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    ravel::OperationLog log(path);
    std::vector<ravel::LogEntry> all;
    // Calling Open, then Next until it gives an empty result, reads the log forward and builds the
    // reference list, oldest entry first.
    for (auto e = log.Open(); e; e = log.Next()) {
        all.push_back(*e);
    }
    // The counts cover one entry, a middle count, and more than the log holds. With 3 entries,
    // both 7 and 4 must give back exactly 3.
    for (const size_t wanted : {size_t{1}, size_t{7}, all.size() + 1}) {
        const std::vector<ravel::LogEntry> newest = log.ReadNewest(wanted);
        if (newest.size() != std::min(wanted, all.size())) {
            __builtin_trap();
        }
        for (size_t k = 0; k < newest.size(); ++k) {
            const ravel::LogEntry& a = newest[k];
            // The k-th newest entry must equal the k-th entry from the end of the forward reading.
            const ravel::LogEntry& b = all[all.size() - 1 - k];
            if (a.type != b.type || a.text != b.text || a.time != b.time) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
