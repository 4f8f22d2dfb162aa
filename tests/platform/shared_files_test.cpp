// Files read from a shared folder: a trusted file is read, a planted one (link, FIFO, hard link, a file
// others can write, a file of another owner) is refused or skipped without being read or followed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/linux/files.h"
#include "platform/linux/held_files.h"
#include "tests/support/test_env.h"

namespace ravel::os {
namespace {

void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
    ASSERT_TRUE(AtomicReplaceFile(path, text, mode, false));
}

TEST(ReadOwnedFile, ReadsOnlyATrustedRegularFile) {
    const std::string dir = test::MakeTempDir("owned");
    const std::string good = dir + "/good";
    WriteFile(good, "text", 0640);
    WriteFile(dir + "/secret", "secret", 0600);
    ASSERT_EQ(symlink((dir + "/secret").c_str(), (dir + "/link").c_str()), 0);
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    WriteFile(dir + "/open", "open", 0666);
    WriteFile(dir + "/other", "other", 0600);
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown((dir + "/other").c_str(), 4242, 4242), 0);
    }

    struct Case {
        const char* name;
        bool readable;
        const char* refusal;
    };
    const Case cases[] = {
        {"good", true, ""},           {"link", false, "a link"},     {"fifo", false, "not a regular file"},
        {"open", false, "mode 0666"}, {"missing", false, "missing"},
    };
    for (const Case& c : cases) {
        std::string refusal;
        const auto text = ReadOwnedFile(dir + "/" + c.name, 100, &refusal);
        EXPECT_EQ(text.has_value(), c.readable) << c.name;
        EXPECT_EQ(refusal, c.refusal) << c.name;
    }
    EXPECT_EQ(ReadOwnedFile(good, 2).value_or(""), "te");  // bounded
    if (root) {
        std::string refusal;
        EXPECT_FALSE(ReadOwnedFile(dir + "/other", 100, &refusal));
        EXPECT_EQ(refusal, "owner uid 4242");
    }
    std::filesystem::remove_all(dir);
}

TEST(ReadHeldRecordFiles, ReadsHeldRecordsAndSkipsPlants) {
    const std::string dir = test::MakeTempDir("held");
    // A record file held by a live holder (this process, through another descriptor).
    const std::string held = dir + "/1.owner";
    WriteFile(held, "10.0.0.1 2\n", 0660);
    const int holder = open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    // Plants: a FIFO, a hard link to a file elsewhere, a world-writable file, a link.
    ASSERT_EQ(mkfifo((dir + "/2.owner").c_str(), 0660), 0);
    const std::string elsewhere = dir + "/elsewhere";
    WriteFile(elsewhere, "10.9.9.9 3\n", 0660);
    ASSERT_EQ(link(elsewhere.c_str(), (dir + "/3.owner").c_str()), 0);
    WriteFile(dir + "/4.owner", "10.8.8.8 4\n", 0666);
    ASSERT_EQ(symlink(elsewhere.c_str(), (dir + "/5.owner").c_str()), 0);
    // A record whose holder has ended is removed.
    WriteFile(dir + "/6.owner", "10.7.7.7 5\n", 0660);

    const auto texts = ReadHeldRecordFiles(dir, ".owner", "", 1024);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "10.0.0.1 2\n");
    EXPECT_FALSE(std::filesystem::exists(dir + "/6.owner"));
    // The plants are left as they were, and nothing they point at is touched.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(dir + "/5.owner")));
    EXPECT_TRUE(std::filesystem::exists(dir + "/3.owner"));
    EXPECT_TRUE(std::filesystem::exists(elsewhere));
    close(holder);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ravel::os
