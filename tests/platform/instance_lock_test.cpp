// The instance lock: one holder at a time, released with its object, and no trust in a file someone else
// prepared under the name; and the password line reader it sits beside at start-up.
#include "platform/linux/instance_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "base/password_line.h"
#include "tests/support/test_env.h"

namespace ravel {
namespace {

using Result = os::InstanceLock::Result;

class InstanceLockTest : public test::IsolatedTest {
  protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        // The name holds '%' and '/' so the escaping can be checked: "x%y/z" must become
        // "x%25y%2Fz".
        path_ = os::InstanceLockPath(false, "ravelclientinstance_x%y/z");
    }
    void TearDown() override {
        // The result of unlink is ignored, because after a released lock or a refused case the
        // file may already be gone.
        unlink(path_.c_str());
        IsolatedTest::TearDown();
    }
    std::string path_;
};

TEST_F(InstanceLockTest, NameFollowsTheSectionsAndEscapesSlashes) {
    EXPECT_EQ(path_, "/dev/shm/lock." + std::string(getenv("RAVEL_SHM_PREFIX")) +
                         ".s77.ravelclientinstance_x%25y%2Fz");
    // The boolean argument alone must change the resulting path for the same instance name.
    EXPECT_NE(os::InstanceLockPath(true, "a"), os::InstanceLockPath(false, "a"));
}

TEST_F(InstanceLockTest, OneHolderAtATimeAndTheFileGoesWithIt) {
    Result result{};
    std::string why;
    auto first = os::InstanceLock::Acquire(path_, &result, &why);
    ASSERT_NE(first, nullptr) << why;
    EXPECT_EQ(result, Result::kAcquired);
    struct stat st {};
    ASSERT_EQ(lstat(path_.c_str(), &st), 0);
    // Only permission bits are compared (mask 07777), so the file type does not matter; the lock
    // file must be owner read/write only.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    EXPECT_EQ(os::InstanceLock::Acquire(path_, &result, &why), nullptr);
    EXPECT_EQ(result, Result::kHeld);
    // Destroying the holder releases the lock and deletes its file, as the lstat below shows.
    first.reset();
    EXPECT_NE(lstat(path_.c_str(), &st), 0);
    EXPECT_NE(os::InstanceLock::Acquire(path_, &result, &why), nullptr);
}

TEST_F(InstanceLockTest, PreparedFilesAreRefusedAndLeftAlone) {
    struct Case {
        const char* what;
        std::function<void()> make;
    };
    const std::string target = state_ + "/target";
    // Each case leaves something at the lock path that Acquire must refuse without following or
    // changing it: a symlink, a FIFO, or a regular file others may write.
    const Case cases[] = {
        {"link", [&] { ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0); }},
        {"fifo", [&] { ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0); }},
        {"mode",
         [&] {
             const int fd = open(path_.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
             ASSERT_GE(fd, 0);
             // The mode is set after open because open applies the umask, which could strip the
             // group and other bits from 0666.
             fchmod(fd, 0666);
             close(fd);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        Result result{};
        std::string why;
        EXPECT_EQ(os::InstanceLock::Acquire(path_, &result, &why), nullptr);
        EXPECT_EQ(result, Result::kRefused);
        EXPECT_NE(why.find(path_), std::string::npos);
        struct stat st {};
        EXPECT_EQ(lstat(path_.c_str(), &st), 0);  // still there
        // Each case removes its file before the next one, since mkfifo and O_EXCL fail on an
        // existing path.
        unlink(path_.c_str());
    }
    struct stat st {};
    // The missing target shows Acquire never followed the symlink to create it.
    EXPECT_NE(lstat(target.c_str(), &st), 0);  // the link's target was never made
}

TEST(PasswordLine, ReadsOneBoundedLine) {
    struct Case {
        std::string input;
        bool ok;
        std::string password;
    };
    // With a limit of 8, nine 'a's fail while eight followed by \r\n pass with the \r dropped;
    // empty input fails, but a bare newline gives an empty password.
    const Case cases[] = {
        {"secret\nrest", true, "secret"},
        {"secret\r\n", true, "secret"},
        {"no end", true, "no end"},
        {"\n", true, ""},
        {"", false, ""},
        {std::string(9, 'a') + "\n", false, ""},
        {std::string(8, 'a') + "\r\n", true, std::string(8, 'a')},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.input);
        // Starting from "old" shows the password is always overwritten: a failed read leaves it
        // empty.
        std::string password = "old";
        EXPECT_EQ(ReadPasswordLine(in, password, 8), c.ok) << c.input;
        EXPECT_EQ(password, c.password) << c.input;
    }
}

}  // namespace
}  // namespace ravel
