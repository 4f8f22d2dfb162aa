// The log window's fill with a long operation log: a 50 MB file, 500 rows. Prints the fill time, the
// resident memory before and after, and, for comparison, the time of reading the same entries forward
// from the start (what the cost would be if the newest entries were found by reading the whole file).
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/process_figures.h"
#include "client/log_dialog.h"
#include "engine/account/user.h"

int main() {
    char folder[] = "/tmp/ravel-log-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    setenv("RAVEL_STATE_DIR", folder, 1);
    const std::string path = std::string(folder) + "/tarsel.log";
    {
        std::ofstream out(path, std::ios::binary);
        size_t written = 0;
        for (size_t k = 0; written < size_t{50} * 1024 * 1024; ++k) {
            const std::string line = std::to_string(k % 3) + "|IP Change 198.51.100." +
                                     std::to_string(k % 250) + " entry " + std::to_string(k) +
                                     "|2026-01-01 12:00:00\n";
            out << line;
            written += line.size();
        }
    }
    ravel::CUser user(path);
    ravel::CLogDialog::Options options;
    options.maxLog = 500;
    ravel::CLogDialog dialog(user, nullptr, {}, options);

    const long rssBefore = ravel::bench::RssKiB(getpid());
    constexpr int kRounds = 20;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
        dialog.Fill();
    }
    const auto fillUs =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
            .count() /
        kRounds;
    const long rssAfter = ravel::bench::RssKiB(getpid());

    const auto forwardStart = std::chrono::steady_clock::now();
    size_t forward = 0;
    for (auto entry = user.OpenLog(); entry; entry = user.NextLogEntry()) {
        ++forward;
    }
    const auto forwardMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - forwardStart)
            .count();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);

    std::printf("log file: 50 MB, %zu entries; rows shown: %zu (newest: %s)\n", forward, dialog.Rows().size(),
                dialog.Rows().empty() ? "-" : dialog.Rows().front().message.c_str());
    std::printf("fill (maxLog 500, read backwards): %lld us per fill (mean of %d)\n",
                static_cast<long long>(fillUs), kRounds);
    std::printf("resident memory: %ld KiB before the fills, %ld KiB after; peak %ld KiB\n", rssBefore,
                rssAfter, usage.ru_maxrss);
    std::printf("for comparison, reading every entry forward: %lld ms\n", static_cast<long long>(forwardMs));
    std::remove(path.c_str());
    rmdir(folder);
    return 0;
}
