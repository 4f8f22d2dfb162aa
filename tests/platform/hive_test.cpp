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

// A batch is one read and at most one replacement: unchanged values cost nothing, a failed batch writes
// nothing.
TEST_F(HiveTest, BatchWriteReplacesTheHiveOnceAndSkipsUnchangedValues) {
    std::vector<HiveEntry> entries;
    for (int i = 0; i < 200; ++i) {
        entries.push_back({"Root\\bob", "name" + std::to_string(i), i % 2 == 0 ? "10" : "11"});
    }
    uint64_t before = AtomicReplaceCount();
    ASSERT_TRUE(HiveWriteMany(entries));
    EXPECT_EQ(AtomicReplaceCount() - before, 1u);
    EXPECT_EQ(HiveRead("root\\BOB", "name7"), "11");

    before = AtomicReplaceCount();
    ASSERT_TRUE(HiveWriteMany(entries));  // nothing changed
    ASSERT_TRUE(HiveWrite("Root\\bob", "name7", "11"));
    EXPECT_EQ(AtomicReplaceCount(), before);

    entries[3].value = "00";
    entries.push_back({"Root\\bob", "bad\nname", "1"});  // refused: no entry of the batch is written
    EXPECT_FALSE(HiveWriteMany(entries));
    EXPECT_EQ(HiveRead("Root\\bob", "name3"), "11");
}

// A writer that holds the lock for ever fails the others' writes after the bound, instead of stopping them.
TEST_F(HiveTest, StuckWriterFailsOtherWritesAfterTheBound) {
    ASSERT_TRUE(HiveWrite("Root", "before", "1"));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        FileWriteLock lock(HivePath());
        (void)!write(ready[1], lock.locked() ? "1" : "0", 1);
        pause();
        _exit(0);
    }
    char held = 0;
    ASSERT_EQ(read(ready[0], &held, 1), 1);
    ASSERT_EQ(held, '1');
    SetFileLockWait(std::chrono::milliseconds(200));
    EXPECT_FALSE(HiveWrite("Root", "during", "1"));
    EXPECT_NE(LastFileLockError().find("another process holds"), std::string::npos) << LastFileLockError();
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    EXPECT_TRUE(HiveWrite("Root", "after", "1"));
    SetFileLockWait(std::chrono::milliseconds(10000));
    EXPECT_EQ(HiveRead("Root", "before"), "1");
    EXPECT_FALSE(HiveRead("Root", "during"));
}

// A replaced file keeps the mode it had; a new file gets the given one.
TEST_F(HiveTest, AtomicReplaceKeepsTheModeOfAnExistingFile) {
    const std::string path = state_ + "/moded";
    ASSERT_TRUE(AtomicReplaceFile(path, "one", 0640));
    EXPECT_EQ(std::filesystem::status(path).permissions(), static_cast<std::filesystem::perms>(0640));
    std::filesystem::permissions(path, static_cast<std::filesystem::perms>(0600));
    ASSERT_TRUE(AtomicReplaceFile(path, "two"));
    EXPECT_EQ(std::filesystem::status(path).permissions(), static_cast<std::filesystem::perms>(0600));
    EXPECT_EQ(ReadWholeFile(path), "two");
}

}  // namespace
}  // namespace ravel::os
