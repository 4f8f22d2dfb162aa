// The settings hive: case-insensitive addressing, writers in several processes at once, and crashes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/linux/files.h"
#include "platform/linux/hive.h"
#include "platform/linux/ini_file.h"
#include "tests/support/test_env.h"

namespace ravel::os {
namespace {

class HiveTest : public test::IsolatedTest {};

TEST_F(HiveTest, KeysAndValuesCompareWithoutCaseAndEmptyReadsAsMissing) {
    ASSERT_TRUE(HiveWrite("SOFTWARE\\pelorin\\ravel\\alice", "isLog", "1"));
    EXPECT_EQ(HiveRead("software\\PELORIN\\ravel\\ALICE", "ISLOG"), "1");
    ASSERT_TRUE(HiveWrite("SOFTWARE\\pelorin\\ravel\\", "vu", "1"));  // trailing backslash: the root key
    EXPECT_EQ(HiveRead("SOFTWARE\\pelorin\\ravel", "vu"), "1");
    ASSERT_TRUE(HiveWrite("SOFTWARE\\pelorin\\ravel", "empty", ""));
    EXPECT_FALSE(HiveRead("SOFTWARE\\pelorin\\ravel", "empty"));
    EXPECT_TRUE(HiveDelete("SOFTWARE\\pelorin\\ravel\\alice", "islog"));
    EXPECT_FALSE(HiveRead("SOFTWARE\\pelorin\\ravel\\alice", "isLog"));
}

// Children that each write their own values at the same time: none may be lost.
TEST_F(HiveTest, ConcurrentWritersInSeveralProcessesLoseNothing) {
    constexpr int kWriters = 4;
    constexpr int kValues = 60;
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            bool ok = true;
            for (int i = 0; i < kValues; ++i) {
                ok = HiveWrite("SOFTWARE\\pelorin\\ravel\\user" + std::to_string(w), "v" + std::to_string(i),
                               std::to_string(w * 1000 + i)) &&
                     ok;
            }
            _exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int w = 0; w < kWriters; ++w) {
        for (int i = 0; i < kValues; ++i) {
            EXPECT_EQ(HiveRead("SOFTWARE\\pelorin\\ravel\\user" + std::to_string(w), "v" + std::to_string(i)),
                      std::to_string(w * 1000 + i));
        }
    }
}

// A writer killed at any moment leaves either the old or the new hive, whole.
TEST_F(HiveTest, WriterKilledMidWriteLeavesAReadableHive) {
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(HiveWrite("Root\\keep", "k" + std::to_string(i), std::string(200, 'a' + i % 26)));
    }
    for (int round = 0; round < 5; ++round) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0;; ++i) {
                HiveWrite("Root\\busy", "counter", std::to_string(i));
            }
        }
        usleep(20000 + round * 7000);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        const auto text = ReadWholeFile(HivePath());
        ASSERT_TRUE(text);
        const auto doc = IniDocument::Parse(*text);
        for (int i = 0; i < 50; ++i) {
            ASSERT_EQ(doc.Get("Root\\keep", "k" + std::to_string(i)), std::string(200, 'a' + i % 26));
        }
        // The lock died with the writer: the next write goes through.
        ASSERT_TRUE(HiveWrite("Root\\busy", "after", std::to_string(round)));
    }
}

}  // namespace
}  // namespace ravel::os
