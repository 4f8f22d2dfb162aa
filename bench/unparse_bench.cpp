// Measures the settings cost of one submission text: UnParse of 10 groups x 20 records, with every record's
// option written one by one (one hive rewrite each) and in one batch (the account's path). Prints hive
// rewrites and milliseconds per run. Uses a temporary state folder: bench/unparse_bench [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/account/account_text.h"
#include "engine/account/user.h"
#include "platform/linux/files.h"
#include "platform/utility.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string DomainList() {
    std::string list;
    for (int g = 0; g < 10; ++g) {
        list += (g > 0 ? "#z" : "z") + std::to_string(g) + ".example.com,2024-01-01,2099-12-31";
        for (int r = 0; r < 20; ++r) {
            list += "|h" + std::to_string(r) + ",192.0.2." + std::to_string(r + 1) + ",A,1";
        }
    }
    return list;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, static_cast<int>(std::strtol(argv[1], nullptr, 10))) : 5;
    char dir[] = "/tmp/ravel-unparse-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    setenv("RAVEL_STATE_DIR", dir, 1);
    {
        ravel::CUser user(std::string(dir) + "/tarsel.log");
        user.SetLoggedInUser("bench", "pw");
        user.ParseDomainList(DomainList());
        const ravel::DomainGroups groups = user.GetDomainGroups();

        std::vector<double> oneByOne;
        std::vector<double> batch;
        uint64_t rewritesOneByOne = 0;
        uint64_t rewritesBatch = 0;
        for (int i = 0; i < runs; ++i) {
            // The two paths store opposite values, so every write of every run changes the hive.
            std::string out;
            uint64_t before = ravel::os::AtomicReplaceCount();
            auto t0 = Clock::now();
            ravel::UnParse(groups, out, [](std::string_view name, bool /*served*/, bool local) {
                ravel::CUtility::SetDomainOption(name, false, local);
            });
            oneByOne.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            rewritesOneByOne = ravel::os::AtomicReplaceCount() - before;

            {
                auto account = user.Lock();
                for (auto& group : account->groups) {
                    for (auto& record : group->records) {
                        record.bServed = 1;  // the opposite of what was just written
                    }
                }
            }
            before = ravel::os::AtomicReplaceCount();
            t0 = Clock::now();
            user.UnParse(out);
            batch.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            rewritesBatch = ravel::os::AtomicReplaceCount() - before;
        }
        std::printf("UnParse of 10 groups x 20 records, %d runs, median\n", runs);
        std::printf("  one write per record: %llu hive rewrites, %.1f ms\n",
                    static_cast<unsigned long long>(rewritesOneByOne), Median(oneByOne));
        std::printf("  one batch write:      %llu hive rewrites, %.1f ms\n",
                    static_cast<unsigned long long>(rewritesBatch), Median(batch));
    }
    std::filesystem::remove_all(dir);
    return 0;
}
