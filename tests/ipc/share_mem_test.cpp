// Shared-memory sections: names, scope modes, first-opener initialisation, the lifetime rule across
// processes (also when the last holder is killed), permissions, refusal of sections and lock files that
// another user made first, the holders seen in /proc/locks, the paired event, and no data area.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "ipc/share_mem.h"
#include "platform/linux/shared_memory.h"
#include "tests/ipc/child_process.h"
#include "tests/support/test_env.h"

namespace ravel {
namespace {

// Global and Session build the full names that the tests expect: "/", the prefix, then ".g." or
// ".s" plus the session id and ".", then the base. The session defaults to "77", the id that
// ScopeModes restores with setenv.
class ShareMemTest : public test::IsolatedTest {
  protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        prefix_ = std::getenv("RAVEL_SHM_PREFIX");
    }
    void TearDown() override {
        // Every section, lock file and event is gone once its last holder closed it.
        EXPECT_EQ(test::ShmEntries(prefix_), std::vector<std::string>{});
        IsolatedTest::TearDown();
    }
    std::string Global(const std::string& base) const { return "/" + prefix_ + ".g." + base; }
    std::string Session(const std::string& base, const std::string& session = "77") const {
        return "/" + prefix_ + ".s" + session + "." + base;
    }
    // On Linux, POSIX shared memory objects are files under /dev/shm named like the object without
    // its leading slash.
    static std::string ShmPath(const std::string& fullName) { return "/dev/shm" + fullName; }

    std::string prefix_;
};

// Checks that the base name is lower-cased and given the prefix and scope. An empty base falls
// back to DefaultSharedMemIntName, which keeps its case. Mode 2 with no existing section creates a
// global one.
TEST_F(ShareMemTest, NamesAreLowerCasedAndCarryPrefixScopeAndSession) {
    const struct {
        int mode;
        const char* base;
        std::string expected;
    } cases[] = {
        {kShareGlobal, "ravelSharedMemoryUIMessageEvent_Alice",
         Global("ravelsharedmemoryuimessageevent_alice")},
        {kShareSession, "ravelSharedMemoryUIMessageEvent_Alice",
         Session("ravelsharedmemoryuimessageevent_alice")},
        {kShareGlobal, "", Global("DefaultSharedMemIntName")},
        {kShareSession, "", Session("DefaultSharedMemIntName")},
        {kShareEither, "MiXeD", Global("mixed")},
    };
    for (const auto& c : cases) {
        CShareMem section(c.mode, c.base, 16);
        ASSERT_TRUE(section.HasData()) << c.base;
        EXPECT_EQ(section.FullName(), c.expected) << c.mode << " " << c.base;
        struct stat st {};
        ASSERT_EQ(stat(ShmPath(c.expected).c_str(), &st), 0) << c.expected;
        // 16 data bytes plus the 4-byte magic word in front give a 20-byte file.
        EXPECT_EQ(st.st_size, 16 + 4) << "magic word and data area";
    }
    // The session part is taken from RAVEL_SESSION_ID at the time each section is opened.
    setenv("RAVEL_SESSION_ID", "4242", 1);
    EXPECT_EQ(CShareMem(kShareSession, "x", 4).FullName(), Session("x", "4242"));
}

// The first opener sees FoundExisting false and an empty text. A second opener whose name differs
// only in case maps the same data area, keeps the first opener's text and sees FoundExisting true.
TEST_F(ShareMemTest, SecondOpenerKeepsTheFirstOpenersDataAndMixedCaseNamesMeet) {
    CShareMem first(kShareSession, "ravelSharedMemoryMessageBox_Alice", 60);
    ASSERT_TRUE(first.HasData());
    EXPECT_FALSE(first.FoundExisting());
    EXPECT_EQ(first.ReadText(), "");
    ASSERT_TRUE(first.WriteText("login failed"));

    CShareMem second(kShareSession, "RAVELSHAREDMEMORYMESSAGEBOX_alice", 60);
    ASSERT_TRUE(second.HasData());
    EXPECT_TRUE(second.FoundExisting());
    EXPECT_EQ(second.ReadText(), "login failed");
    EXPECT_EQ(second.FullName(), first.FullName());
    second.WriteInt(7);
    EXPECT_EQ(first.ReadInt(), 7) << "one data area, two views";

    // The magic word sits in front of the data area.
    uint32_t magic = 0;
    // Data() points just past the magic word, so the word's four bytes sit at Data() - 4.
    std::memcpy(&magic, first.Data() - 4, 4);
    EXPECT_EQ(magic, kShareMemMagic);
}

// Once every holder has closed, the file is gone, and the next opener gets a fresh area of zeros
// with FoundExisting false.
TEST_F(ShareMemTest, SectionOpenedAfterEveryHolderClosedStartsZeroed) {
    {
        CShareMem a(kShareGlobal, "lifetime", 32);
        CShareMem b(kShareGlobal, "lifetime", 32);
        a.WriteText("kept while held");
        b.WriteText("still held");
    }
    EXPECT_FALSE(std::filesystem::exists(ShmPath(Global("lifetime"))));
    CShareMem again(kShareGlobal, "lifetime", 32);
    EXPECT_FALSE(again.FoundExisting());
    EXPECT_EQ(std::string(again.Data(), 32), std::string(32, '\0'));
}

TEST_F(ShareMemTest, SectionsAreSharedBetweenProcessesInBothDirections) {
    // The probe opens first and writes; this process keeps its data.
    test::ChildProcess child({IPC_PROBE_PATH, "hold", "1", "Shared_Name", "64", "from the probe"});
    ASSERT_TRUE(child.Running());
    // "new" says the probe created the section; the text that follows is what it wrote.
    ASSERT_EQ(child.ReadLine(), "ready new from the probe");
    {
        CShareMem mine(kShareSession, "shared_name", 64);
        ASSERT_TRUE(mine.HasData());
        EXPECT_TRUE(mine.FoundExisting());
        EXPECT_EQ(mine.ReadText(), "from the probe");
        mine.WriteText("from the test");
        // The probe ends; this process still holds the section, so the content stays.
        child.CloseInput();
        EXPECT_EQ(child.Wait(), 0);
        // Reopening while this process still holds the section shows that the test's write
        // survived the probe's exit.
        CShareMem reopened(kShareSession, "SHARED_NAME", 64);
        EXPECT_EQ(reopened.ReadText(), "from the test");

        // Now this process is first and another process keeps its data.
        test::ChildProcess second({IPC_PROBE_PATH, "hold", "1", "shared_NAME", "64"});
        // "found" followed by this process's text: the second probe joined the section that this
        // process kept alive.
        EXPECT_EQ(second.ReadLine(), "ready found from the test");
        second.CloseInput();
        EXPECT_EQ(second.Wait(), 0);
    }
    // After the last holder has closed, a new opener starts from empty.
    CShareMem fresh(kShareSession, "shared_name", 64);
    EXPECT_FALSE(fresh.FoundExisting());
    EXPECT_EQ(fresh.ReadText(), "");
}

// After SIGKILL the files stay in /dev/shm, yet the next opener must see FoundExisting false and
// all 64 bytes zero. A file being there does not mean a live holder.
TEST_F(ShareMemTest, SectionWhoseLastHolderWasKilledStartsZeroed) {
    test::ChildProcess child({IPC_PROBE_PATH, "hold", "0", "killed", "64", "left behind"});
    ASSERT_EQ(child.ReadLine(), "ready new left behind");
    EXPECT_EQ(child.Kill(SIGKILL), 128 + SIGKILL);
    // The killed holder could not remove its files; its content must still not survive it.
    EXPECT_TRUE(std::filesystem::exists(ShmPath(Global("killed"))));
    CShareMem after(kShareGlobal, "killed", 64);
    ASSERT_TRUE(after.HasData());
    EXPECT_FALSE(after.FoundExisting());
    EXPECT_EQ(std::string(after.Data(), 64), std::string(64, '\0'));
}

// The session id is switched through RAVEL_SESSION_ID and set back to 77 before the mode 2 cases,
// so those cases see the first session's sections.
TEST_F(ShareMemTest, ScopeModes) {
    // Mode 0 and mode 1 use different sections; mode 1 of another session is yet another one.
    CShareMem global(kShareGlobal, "scoped", 16);
    CShareMem session(kShareSession, "scoped", 16);
    global.WriteText("global");
    session.WriteText("session 77");
    EXPECT_NE(global.FullName(), session.FullName());
    setenv("RAVEL_SESSION_ID", "78", 1);
    {
        CShareMem otherSession(kShareSession, "scoped", 16);
        EXPECT_FALSE(otherSession.FoundExisting());
        EXPECT_EQ(otherSession.ReadText(), "");
        CShareMem sameGlobal(kShareGlobal, "scoped", 16);
        EXPECT_EQ(sameGlobal.ReadText(), "global") << "mode 0 is shared across sessions";
    }
    setenv("RAVEL_SESSION_ID", "77", 1);

    // Mode 2: an existing global section first, even when a session one exists too.
    CShareMem either(kShareEither, "scoped", 16);
    EXPECT_EQ(either.FullName(), global.FullName());
    EXPECT_EQ(either.ReadText(), "global");

    // Mode 2 with only a session section: that one.
    CShareMem onlySession(kShareSession, "sessiononly", 16);
    onlySession.WriteText("s");
    CShareMem eitherSession(kShareEither, "SessionOnly", 16);
    EXPECT_EQ(eitherSession.FullName(), Session("sessiononly"));
    EXPECT_EQ(eitherSession.ReadText(), "s");

    // Mode 2 with neither: a new global one, which a mode 0 opener then finds.
    CShareMem created(kShareEither, "neither", 16);
    EXPECT_EQ(created.FullName(), Global("neither"));
    EXPECT_FALSE(created.FoundExisting());
    created.WriteText("made by mode 2");
    EXPECT_EQ(CShareMem(kShareGlobal, "neither", 16).ReadText(), "made by mode 2");
    // When mode 2 creates a global section, it makes no session section beside it.
    EXPECT_FALSE(std::filesystem::exists(ShmPath(Session("neither"))));
}

// A global section whose only holder was killed counts as missing for mode 2, which then picks the
// live session section. The choice follows holders, not files.
TEST_F(ShareMemTest, ModeTwoIgnoresALeftOverSectionThatNobodyHolds) {
    test::ChildProcess child({IPC_PROBE_PATH, "hold", "0", "stale", "16", "stale data"});
    ASSERT_EQ(child.ReadLine(), "ready new stale data");
    child.Kill(SIGKILL);
    CShareMem session(kShareSession, "stale", 16);
    session.WriteText("live");
    CShareMem either(kShareEither, "stale", 16);
    EXPECT_EQ(either.FullName(), Session("stale")) << "a global section without holder counts as missing";
    EXPECT_EQ(either.ReadText(), "live");
}

TEST_F(ShareMemTest, PermissionsIgnoreTheUmaskAndPasswordSectionsAreTheOwnersOnly) {
    // A umask of 077 would strip the group and other bits from a plain create, so finding 0666 on
    // the files shows the mode is set explicitly. The old mask is restored afterwards.
    const mode_t oldMask = umask(077);
    {
        const struct {
            const char* base;
            mode_t mode;
        } cases[] = {
            {"ravelSharedMemoryDomainList_alice", 0666},
            {"ravelServiceSharedMemoryPassword_0", 0600},
            {"ravelServiceSharedMemoryDDNSPassword_alice", 0600},
            {"ravelSharedMemoryChangePasswordOldPwd_alice", 0600},
            // The account name is not the section's kind: the desktop side must still read this one.
            {"ravelSharedMemoryDomainList_password", 0666},
        };
        for (const auto& c : cases) {
            CShareMem section(kShareGlobal, c.base, 60);
            ASSERT_TRUE(section.HasData()) << c.base;
            for (const std::string& path :
                 {ShmPath(section.FullName()), "/dev/shm/lock." + section.FullName().substr(1)}) {
                struct stat st {};
                ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
                EXPECT_EQ(st.st_mode & 0777, c.mode) << path;
            }
        }
    }
    umask(oldMask);
}

// Opens base (mode 0) in a child that runs as the user nobody; the child exits with 0 when it could read
// the text expected, 1 when it had no data area, 3 when it saw other content.
int OpenAsNobody(const std::string& base, const std::string& expected) {
    // setgroups, setgid and setuid run in that order because after setuid the child could no
    // longer change its groups. Dropping them needs root, and the child exits 4 when it cannot.
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
            // _exit leaves the forked child without running the parent's exit handlers or gtest's
            // teardown.
            _exit(4);
        }
        CShareMem section(kShareGlobal, base, 60);
        if (!section.HasData()) {
            _exit(1);
        }
        _exit(section.ReadText() == expected ? 0 : 3);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A child running as nobody gets no data area from root's 0600 password section, yet reads an
// ordinary 0666 section.
TEST_F(ShareMemTest, AnotherUserCannotOpenAPasswordSection) {
    RAVEL_NEED_ROOT("runs a child as another user");
    CShareMem password(kShareGlobal, "ravelServiceSharedMemoryPassword_0", 60);
    password.WriteText("s3cret");
    CShareMem domains(kShareGlobal, "ravelSharedMemoryDomainList_alice", 60);
    domains.WriteText("example.com");
    EXPECT_EQ(OpenAsNobody("ravelServiceSharedMemoryPassword_0", "s3cret"), 1);
    EXPECT_EQ(OpenAsNobody("ravelSharedMemoryDomainList_alice", "example.com"), 0)
        << "others are open to all";
    EXPECT_EQ(password.ReadText(), "s3cret") << "the refused opener changed nothing";
}

// The service's log lines about sections (the sink through which a test sees the refusal lines).
std::mutex g_linesLock;
// Every access to the list goes through g_linesLock.
std::vector<std::string> g_lines;
// Passed to SetShareMemServiceLog as the service log sink; each line is copied into g_lines.
void CollectLine(const char* line) {
    std::lock_guard guard(g_linesLock);
    g_lines.emplace_back(line);
}

// Sections and lock files that someone else made first, each opened by its rightful opener (this process,
// root, as the service) with the service's log sink collecting what it says.
class SectionTrustTest : public ShareMemTest {
  protected:
    // The same uid (nobody) that OpenAsNobody switches to.
    static constexpr unsigned kOtherUid = 65534;

    void SetUp() override {
        ShareMemTest::SetUp();
        // Calling Lines() here drops anything collected before this test.
        Lines();
        SetShareMemServiceLog(CollectLine);
    }
    void TearDown() override {
        // The sink is removed before the planted files are deleted and before the base TearDown
        // checks that /dev/shm is empty.
        SetShareMemServiceLog(nullptr);
        for (const auto& path : planted_) {
            std::filesystem::remove(path);
        }
        ShareMemTest::TearDown();
    }
    // The refusal lines logged since the last call.
    static std::vector<std::string> Lines() {
        std::lock_guard guard(g_linesLock);
        std::vector<std::string> refusals;
        for (const auto& line : g_lines) {
            // Only lines containing " not opened: " count as refusals; the clear below drops every
            // other line too.
            if (line.find(" not opened: ") != std::string::npos) {
                refusals.push_back(line);
            }
        }
        // Clearing makes each call return only the lines logged since the previous one.
        g_lines.clear();
        return refusals;
    }
    // A file the test leaves in /dev/shm on purpose; removed at the end.
    std::string Planted(const std::string& path) {
        // Recorded so that TearDown removes the file even when an assertion ends the test early.
        planted_.push_back(path);
        return path;
    }
    static std::string LockPath(const std::string& fullName) { return "/dev/shm/lock." + fullName.substr(1); }

    std::vector<std::string> planted_;
};

// Another user (nobody) makes the section or its lock file first. The rightful root opener must
// then get no data area, write nothing, not count as missing, and log exactly one refusal naming
// the refused file with its owner and mode. A held section is refused at its lock file, a section
// lying in wait at the section file, and a lone lock file at the lock.
TEST_F(SectionTrustTest, ASectionOrLockFileThatAnotherUserMadeFirstIsRefusedAndLearnsNothing) {
    RAVEL_NEED_ROOT("runs the first opener as another user");
    enum How {
        kHolds,       // the other user opened the section the ordinary way (section and lock file are theirs)
        kLiesInWait,  // the other user made only the section file and keeps it mapped, without any lock
        kLockOnly,    // the other user made only the lock file
    };
    const struct {
        const char* base;
        How how;
        const char* refusedFile;  // "lock" or "section"
        const char* ownerAndMode;
    } cases[] = {
        {"ravelServiceSharedMemoryPassword_0", kHolds, "lock", "owner uid 65534, mode 0600"},
        {"ravelServiceSharedMemoryPassword_0", kLiesInWait, "section", "owner uid 65534, mode 0600"},
        {"ravelServiceSharedMemoryPassword_1", kLiesInWait, "section", "owner uid 65534, mode 0666"},
        {"ravelServiceSharedMemoryDDNSPassword_alice", kLiesInWait, "section", "owner uid 65534, mode 0600"},
        {"ravelSharedMemoryChangePasswordNewPwd_alice", kHolds, "lock", "owner uid 65534, mode 0600"},
        {"ravelServiceSharedMemoryUsername_0", kHolds, "lock", "owner uid 65534, mode 0666"},
        {"ravelSharedMemoryDomainList_alice", kLockOnly, "lock", "owner uid 65534, mode 0666"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        const std::string name = Global(SectionBaseName(c.base));
        // The last four characters of ownerAndMode are the octal mode, for example "0600" from
        // "owner uid 65534, mode 0600", which is then passed to plant.
        const std::string mode = std::string(c.ownerAndMode).substr(std::string(c.ownerAndMode).size() - 4);
        std::unique_ptr<test::ChildProcess> other;
        if (c.how == kHolds) {
            other = std::make_unique<test::ChildProcess>(
                test::AsUser(kOtherUid, {IPC_PROBE_PATH, "hold", "0", c.base, "60", "planted"}));
            ASSERT_EQ(other->ReadLine(), "ready new planted");
        } else if (c.how == kLiesInWait) {
            other = std::make_unique<test::ChildProcess>(test::AsUser(
                kOtherUid, {IPC_PROBE_PATH, "plant", Planted(ShmPath(name)), mode, "60", "planted"}));
            ASSERT_EQ(other->ReadLine(), "ready");
        } else {
            other = std::make_unique<test::ChildProcess>(
                test::AsUser(kOtherUid, {IPC_PROBE_PATH, "plant", Planted(LockPath(name)), mode, "0", ""}));
            ASSERT_EQ(other->ReadLine(), "ready");
        }

        {
            CShareMem rightful(kShareGlobal, c.base, 60);
            EXPECT_FALSE(rightful.HasData());
            EXPECT_FALSE(rightful.WriteText("s3cret")) << "nothing written";
            EXPECT_FALSE(rightful.Missing()) << "refused, not missing";
            const auto lines = Lines();
            EXPECT_EQ(lines.size(), 1u);
            const std::string file = std::string(c.refusedFile) == "lock" ? LockPath(name) : ShmPath(name);
            for (const auto& line : lines) {
                EXPECT_NE(line.find(file + ": " + c.ownerAndMode), std::string::npos) << line;
            }
        }
        if (c.how == kLockOnly) {
            EXPECT_FALSE(std::filesystem::exists(ShmPath(name))) << "no section made beside a refused lock";
        } else {
            // The other user's section is as they left it: same owner, size and content.
            struct stat st {};
            ASSERT_EQ(stat(ShmPath(name).c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, kOtherUid);
            // 64 bytes is 60 of data plus the 4-byte magic word: the refused opener did not resize
            // the file.
            EXPECT_EQ(st.st_size, 64);
        }
        other->CloseInput();
        if (c.how != kLockOnly) {
            // The probe prints what its mapping holds, so "planted" shows the rightful opener
            // neither cleared it nor wrote into it.
            EXPECT_EQ(other->ReadLine(), "end planted")
                << "the other user saw nothing of the rightful opener";
        }
        EXPECT_EQ(other->Wait(), 0);
        // Removed after each case so that the next case's plant, which opens with O_EXCL, can
        // create the files again.
        for (const auto& path : planted_) {
            std::filesystem::remove(path);
        }
        planted_.clear();
    }
}

// A password section must be owned by its opener itself, not merely by root. uid 65533 plants a
// 0666 section; a hold probe running as uid 65534 is then refused, prints nodata and exits 1.
TEST_F(SectionTrustTest, AnOwnerOtherThanRootRefusesToo) {
    RAVEL_NEED_ROOT("runs both openers as other users");
    const std::string base = "ravelServiceSharedMemoryDDNSPassword_alice";
    const std::string name = Global(SectionBaseName(base));
    {
        // Without anyone lying in wait, an ordinary user opens and creates it.
        test::ChildProcess owner(test::AsUser(kOtherUid, {IPC_PROBE_PATH, "hold", "0", base, "60", "mine"}));
        EXPECT_EQ(owner.ReadLine(), "ready new mine");
        owner.CloseInput();
        EXPECT_EQ(owner.Wait(), 0);
    }
    test::ChildProcess other(test::AsUser(
        kOtherUid - 1, {IPC_PROBE_PATH, "plant", Planted(ShmPath(name)), "0666", "60", "planted"}));
    ASSERT_EQ(other.ReadLine(), "ready");
    // Open to all, so only the check of its owner keeps the password from the one who made it.
    test::ChildProcess owner(test::AsUser(kOtherUid, {IPC_PROBE_PATH, "hold", "0", base, "60", "s3cret"}));
    EXPECT_EQ(owner.ReadLine(), "nodata");
    owner.CloseInput();
    EXPECT_EQ(owner.Wait(), 1);
    other.CloseInput();
    EXPECT_EQ(other.ReadLine(), "end planted");
    EXPECT_EQ(other.Wait(), 0);
}

// A password section that the opener itself owns still opens only with mode exactly 0600. Any
// other mode, 0700 included, is refused with a line naming the owner and mode found and the ones
// needed. When it does open, nobody held it, so it starts zeroed.
TEST_F(SectionTrustTest, APasswordSectionOfTheOwnerOpensOnlyWithModeSixHundred) {
    const struct {
        const char* mode;
        bool opens;
    } cases[] = {{"0644", false}, {"0640", false}, {"0660", false}, {"0700", false}, {"0600", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const std::string base = "ravelServiceSharedMemoryPassword_0";
        const std::string name = Global(SectionBaseName(base));
        test::ChildProcess planter({IPC_PROBE_PATH, "plant", Planted(ShmPath(name)), c.mode, "60", "old"});
        ASSERT_EQ(planter.ReadLine(), "ready");
        {
            CShareMem section(kShareGlobal, base, 60);
            EXPECT_EQ(section.HasData(), c.opens);
            const auto lines = Lines();
            if (c.opens) {
                EXPECT_EQ(lines.size(), 0u);
                EXPECT_EQ(section.ReadText(), "") << "nobody held it: it starts from zero";
            } else {
                ASSERT_EQ(lines.size(), 1u);
                EXPECT_NE(
                    lines[0].find(ShmPath(name) + ": owner uid " + std::to_string(geteuid()) + ", mode " +
                                  c.mode + " (needs owner uid " + std::to_string(geteuid()) + ", mode 0600)"),
                    std::string::npos)
                    << lines[0];
            }
        }
        planter.CloseInput();
        // A bare "end " shows that the opener zeroed the mapping the planter still holds; "end
        // old" shows that a refused opener left it alone.
        EXPECT_EQ(planter.ReadLine(), c.opens ? "end " : "end old");
        EXPECT_EQ(planter.Wait(), 0);
        // Both files are removed each round, so the next mode starts with neither of them; the
        // lock file was made by the opener, not through Planted.
        std::filesystem::remove(ShmPath(name));
        std::filesystem::remove(LockPath(name));
        planted_.clear();
    }
}

// An ordinary section that another user made and nobody holds a lock on still opens. The opener
// treats it as new and zeroes it, the planter then reads it empty, and no refusal is logged.
TEST_F(SectionTrustTest, AnOrdinarySectionThatAnotherUserMadeStillOpens) {
    RAVEL_NEED_ROOT("runs the first opener as another user");
    const std::string base = "ravelSharedMemoryDomainList_alice";
    const std::string name = Global(SectionBaseName(base));
    test::ChildProcess other(
        test::AsUser(kOtherUid, {IPC_PROBE_PATH, "plant", Planted(ShmPath(name)), "0666", "60", "theirs"}));
    ASSERT_EQ(other.ReadLine(), "ready");
    {
        CShareMem section(kShareGlobal, base, 60);
        ASSERT_TRUE(section.HasData()) << "sections without a password open whoever made them";
        EXPECT_FALSE(section.FoundExisting());
        EXPECT_EQ(section.ReadText(), "");
        EXPECT_EQ(Lines().size(), 0u);
    }
    other.CloseInput();
    EXPECT_EQ(other.ReadLine(), "end ");
    EXPECT_EQ(other.Wait(), 0);
}

// A symbolic link or a FIFO in place of the section or the lock file is refused at once. The
// logged line names the path, its owner and the reason, and the link's target is left untouched.
TEST_F(SectionTrustTest, LinksAndSpecialFilesAreRefusedWithoutWaiting) {
    // The link target lies outside /dev/shm, and its content is checked after each case.
    const std::string target = test::MakeTempDir("target") + "/file";
    std::ofstream(target) << "untouched";
    const std::string base = "ravelSharedMemoryMessageBox_alice";
    const std::string name = Global(SectionBaseName(base));
    const struct {
        const char* what;
        std::string path;
        bool fifo;
    } cases[] = {
        {"lock file a link", LockPath(name), false},
        {"section a link", ShmPath(name), false},
        {"lock file a FIFO", LockPath(name), true},
        {"section a FIFO", ShmPath(name), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.fifo) {
            ASSERT_EQ(mkfifo(Planted(c.path).c_str(), 0666), 0);
        } else {
            std::filesystem::create_symlink(target, Planted(c.path));
        }
        {
            CShareMem section(kShareGlobal, base, 60);
            EXPECT_FALSE(section.HasData());
            const auto lines = Lines();
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find(c.path + ": owner uid"), std::string::npos) << lines[0];
            EXPECT_NE(lines[0].find(c.fifo ? "not a regular file" : "a symbolic link"), std::string::npos)
                << lines[0];
        }
        std::ifstream in(target);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "untouched");
        for (const auto& path : {ShmPath(name), LockPath(name)}) {
            std::filesystem::remove(path);
        }
        planted_.clear();
    }
}

// When another process keeps an exclusive flock on the lock file, the opener gives up. It logs the
// holder's pid and uid and creates no section file.
TEST_F(SectionTrustTest, ALockFileKeptBusyMakesTheOpenerGiveUpAndNameItsHolder) {
    const std::string base = "ravelSharedMemoryMessageBox_alice";
    const std::string name = Global(SectionBaseName(base));
    test::ChildProcess holder({IPC_PROBE_PATH, "lock", Planted(LockPath(name))});
    const std::string ready = holder.ReadLine();
    ASSERT_TRUE(ready.starts_with("ready ")) << ready;
    // "ready " is six characters long; the rest of the line is the probe's pid.
    const std::string pid = ready.substr(6);
    {
        CShareMem section(kShareGlobal, base, 60);  // gives up after its bound (5 s)
        EXPECT_FALSE(section.HasData());
        const auto lines = Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(LockPath(name) + " stayed locked by pid " + pid + " (uid " +
                                std::to_string(geteuid()) + ")"),
                  std::string::npos)
            << lines[0];
    }
    EXPECT_FALSE(std::filesystem::exists(ShmPath(name)));
    holder.CloseInput();
    EXPECT_EQ(holder.Wait(), 0);
}

// IsHeldElsewhere counts only holders of the same section in other processes.
TEST_F(ShareMemTest, HeldElsewhereSeesOtherProcessesOnly) {
    CShareMem mine(kShareSession, "held", 16);
    ASSERT_TRUE(mine.HasData());
    EXPECT_FALSE(mine.IsHeldElsewhere());
    {
        CShareMem again(kShareSession, "held", 16);
        EXPECT_FALSE(mine.IsHeldElsewhere()) << "a second holder in this process is not another process";
    }
    {
        test::ChildProcess child({IPC_PROBE_PATH, "hold", "1", "held", "16"});
        ASSERT_EQ(child.ReadLine(), "ready found ");
        EXPECT_TRUE(mine.IsHeldElsewhere());
        CShareMem other(kShareSession, "other", 16);
        EXPECT_FALSE(other.IsHeldElsewhere()) << "a holder of another section does not count";
        child.CloseInput();
        EXPECT_EQ(child.Wait(), 0);
    }
    EXPECT_FALSE(mine.IsHeldElsewhere()) << "the other process has ended";
    // Mode 9 is none of the modes 0, 1 and 2, so no section is opened and the answer is false.
    CShareMem none(9, "held", 16);
    EXPECT_FALSE(none.IsHeldElsewhere());
}

// The holder count takes in every open object, this process's too; the open watch reports opens and closes
// of the watched section by anyone (another process included), and nothing of other sections.
TEST_F(ShareMemTest, HoldersAreCountedAndTheirOpensAndClosesWatched) {
    CShareMem mine(kShareSession, "watched", 16);
    ASSERT_TRUE(mine.HasData());
    EXPECT_EQ(mine.HolderCount(), 1u);
    const auto watch = mine.WatchOpens();
    ASSERT_NE(watch, nullptr);
    // Drain consumes any pending open or close report and says whether there was one; a fresh
    // watch has none.
    EXPECT_FALSE(watch->Drain());
    // {} is an empty stop token, which never requests a stop.
    EXPECT_FALSE(watch->Wait({}, std::chrono::milliseconds(50))) << "nothing happened";
    {
        CShareMem other(kShareSession, "other", 16);
        EXPECT_FALSE(watch->Wait({}, std::chrono::milliseconds(50))) << "another section";
    }
    {
        CShareMem again(kShareSession, "watched", 16);
        EXPECT_EQ(mine.HolderCount(), 2u);
        // A zero timeout is enough because the open was reported before Wait was called.
        EXPECT_TRUE(watch->Wait({}, std::chrono::milliseconds(0))) << "the open is reported";
        EXPECT_TRUE(watch->Drain());
        // One Drain consumes every pending report, so a second one right after finds nothing.
        EXPECT_FALSE(watch->Drain());
    }
    EXPECT_TRUE(watch->Drain()) << "the close is reported";
    EXPECT_EQ(mine.HolderCount(), 1u);
    {
        test::ChildProcess child({IPC_PROBE_PATH, "hold", "1", "watched", "16"});
        ASSERT_EQ(child.ReadLine(), "ready found ");
        EXPECT_TRUE(watch->Wait({}, std::chrono::milliseconds(0)));
        EXPECT_EQ(mine.HolderCount(), 2u);
        child.CloseInput();
        EXPECT_EQ(child.Wait(), 0);
    }
    EXPECT_EQ(mine.HolderCount(), 1u);

    // A stop request ends a wait at once, and every later one.
    (void)watch->Drain();
    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(watch->Wait(stop.get_token(), std::chrono::seconds(30)));
    stopper.join();
    // A 10 s bound, well below the 30 s timeout, shows that the stop ended the wait and the
    // timeout did not.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // The token stays stopped, so the next wait returns false straight away.
    EXPECT_FALSE(watch->Wait(stop.get_token(), std::chrono::seconds(30)));

    CShareMem none(9, "watched", 16);
    EXPECT_EQ(none.HolderCount(), 0u);
    // With no section there is no count and no watch.
    EXPECT_EQ(none.WatchOpens(), nullptr);
}

// ParseFlockHolders takes the text, then the device major and minor (hex in /proc/locks) and the
// inode. It keeps FLOCK holders of that file, including pid 0, and skips waiters, POSIX and OFD
// locks, UNLCK entries, other devices or inodes, malformed or overflowing fields and an
// unterminated last line. That leaves pid 100 (READ), pid 101 (WRITE, exclusive) and pid 0.
TEST(FlockHolders, OnlyHoldersOfTheFileAreTakenFromTheList) {
    // Device 00:1a, inode 5678, as /proc/locks prints them.
    const std::string text =
        "1: FLOCK  ADVISORY  READ 100 00:1a:5678 0 EOF\n"
        "2: FLOCK  ADVISORY  WRITE 101 00:1a:5678 0 EOF\n"
        "2: -> FLOCK  ADVISORY  WRITE 102 00:1a:5678 0 EOF\n"  // a waiter holds nothing
        "3:  -> FLOCK  ADVISORY  READ 109 00:1a:5678 0 EOF\n"  // a waiter further down the chain
        "4: POSIX  ADVISORY  WRITE 103 00:1a:5678 0 EOF\n"
        "5: OFDLCK ADVISORY  WRITE -1 00:1a:5678 0 EOF\n"
        "6: FLOCK  ADVISORY  READ 104 00:1a:56789 0 EOF\n"  // another inode
        "7: FLOCK  ADVISORY  READ 105 00:1b:5678 0 EOF\n"   // another device
        "8: FLOCK  ADVISORY  READ 106 103:1a:5678 0 EOF\n"
        "9: FLOCK  ADVISORY  UNLCK 107 00:1a:5678 0 EOF\n"
        "10: FLOCK  ADVISORY  READ 99999999999999999999999 00:1a:5678 0 EOF\n"
        "11: FLOCK  ADVISORY  READ 12x 00:1a:5678 0 EOF\n"
        "12: FLOCK  ADVISORY  READ 108 00:1a:5678x 0 EOF\n"
        "13: FLOCK  ADVISORY  READ 110 001a:5678 0 EOF\n"
        "14: FLOCK\n"
        "\n"
        "15: FLOCK  ADVISORY  READ 0 00:1a:5678 0 EOF\n"   // a holder outside this pid namespace
        "16: FLOCK  ADVISORY  READ 111 00:1a:5678 0 EOF";  // cut off: not read
    const auto holders = os::ParseFlockHolders(text, 0, 0x1a, 5678);
    ASSERT_EQ(holders.size(), 3u);
    EXPECT_EQ(holders[0].pid, 100);
    EXPECT_FALSE(holders[0].exclusive);
    EXPECT_EQ(holders[1].pid, 101);
    EXPECT_TRUE(holders[1].exclusive);
    EXPECT_EQ(holders[2].pid, 0);

    // Device numbers wider than two digits, the largest inode, and the bound on the number returned.
    EXPECT_EQ(os::ParseFlockHolders("1: FLOCK  ADVISORY  READ 7 103:10a:18446744073709551615 0 EOF\n", 0x103,
                                    0x10a, 18446744073709551615ull)
                  .size(),
              1u);
    std::string many;
    for (int k = 0; k < 1000; ++k) {
        many += "1: FLOCK  ADVISORY  READ 7 00:1a:5678 0 EOF\n";
    }
    // The fifth argument caps the result, so 1000 matching lines give 5 holders.
    EXPECT_EQ(os::ParseFlockHolders(many, 0, 0x1a, 5678, 5).size(), 5u);
    // A single long line of blanks yields no holder.
    EXPECT_EQ(os::ParseFlockHolders(std::string(100000, ' ') + "\n", 0, 0x1a, 5678).size(), 0u);
}

// When a section cannot be opened or mapped, it has no data area and every accessor fails quietly:
// ReadInt gives 0, ReadText gives an empty text, and writes and compare-exchange return false. The
// failing cases are a size larger than the held section, an unknown mode 7, a size of 1 TiB and a
// prefix containing a slash.
TEST_F(ShareMemTest, NoDataAreaWhenTheSectionCannotBeOpenedOrMapped) {
    CShareMem big(kShareGlobal, "sized", 64);
    ASSERT_TRUE(big.HasData());
    const auto expectNone = [](CShareMem& section, const char* what) {
        EXPECT_FALSE(section.HasData()) << what;
        EXPECT_EQ(section.Data(), nullptr) << what;
        EXPECT_EQ(section.Size(), 0u) << what;
        EXPECT_EQ(section.ReadInt(), 0) << what;
        EXPECT_FALSE(section.WriteInt(1)) << what;
        EXPECT_FALSE(section.CompareExchangeInt(0, 1)) << what;
        EXPECT_FALSE(section.WriteText("x")) << what;
        EXPECT_EQ(section.ReadText(), "") << what;
    };
    // Opening the held section with a larger size does not grow it.
    CShareMem larger(kShareGlobal, "sized", 4096);  // bigger than what the holder made
    expectNone(larger, "larger than the held section");
    CShareMem badMode(7, "sized", 64);
    expectNone(badMode, "unknown mode");
    CShareMem huge(kShareGlobal, "huge", size_t{1} << 40);
    expectNone(huge, "absurd size");
    setenv("RAVEL_SHM_PREFIX", "no/slash", 1);
    CShareMem badName(kShareGlobal, "x", 4);
    expectNone(badName, "a name the system refuses");
    // Restores the prefix so that TearDown checks this test's entries.
    setenv("RAVEL_SHM_PREFIX", prefix_.c_str(), 1);
    // None of the failed openers zeroed or resized the held area.
    EXPECT_EQ(big.ReadInt(), 0) << "the failed openers did not touch the held section";
}

TEST_F(ShareMemTest, IntegersAndTextsStayInsideTheBlock) {
    CShareMem block(kShareGlobal, "texts", 60);
    // 2 + 2 × 30 bytes: the last two-byte character that fits ends at byte 58; byte 59 is the terminator.
    std::string text = "ab";
    for (int i = 0; i < 30; ++i) {
        text += "\xC3\xA9";
    }
    ASSERT_TRUE(block.WriteText(text));
    // 2 + 28 × 2 = 58 bytes fit. The 29th two-byte character would end at byte 60, leaving no room
    // for the terminator, so it and the rest are dropped.
    EXPECT_EQ(block.ReadText(), text.substr(0, 58));
    // Byte 58 is cleared instead of holding the first half of the cut character.
    EXPECT_EQ(block.Data()[58], '\0');
    EXPECT_EQ(block.Data()[59], '\0');
    // A block that another process filled without a terminator is still read within its 60 bytes.
    std::memset(block.Data(), 'x', 60);
    EXPECT_EQ(block.ReadText(), std::string(60, 'x'));
    // A shorter text clears what the longer one left.
    block.WriteText("short");
    // Five text bytes are followed by 55 zeros: the whole block past the text is cleared.
    EXPECT_EQ(std::string(block.Data(), 60), "short" + std::string(55, '\0'));

    EXPECT_TRUE(block.WriteInt(-5));
    EXPECT_EQ(block.ReadInt(), -5);
    // CompareExchangeInt writes only when the current value equals the expected one, and reports
    // whether it did.
    EXPECT_FALSE(block.CompareExchangeInt(0, 9));
    EXPECT_EQ(block.ReadInt(), -5);
    EXPECT_TRUE(block.CompareExchangeInt(-5, 9));
    EXPECT_EQ(block.ReadInt(), 9);
}

// 4 + 8 = 12 bytes, with no padding needed for the int32_t alignment.
struct Pair {
    int32_t a;
    char text[8];
};

TEST_F(ShareMemTest, ArrayRecordsLieBackToBackAndStayWithinCapacity) {
    CShareMemArray<Pair> array(kShareSession, "pairs", 3);
    ASSERT_EQ(array.Capacity(), 3u);
    // 3 records × 12 bytes = 36 bytes.
    EXPECT_EQ(array.Size(), 3 * sizeof(Pair));
    Pair p{42, "seven"};
    EXPECT_TRUE(array.Write(2, p));
    // Index 3 is one past the last of three records, so writing or reading there fails.
    EXPECT_FALSE(array.Write(3, p));
    Pair out{};
    EXPECT_FALSE(array.Read(3, out));
    int32_t raw = 0;
    // Records lie back to back: record 2 starts at byte 24, and its first four bytes are a.
    std::memcpy(&raw, array.Data() + 2 * sizeof(Pair), 4);
    EXPECT_EQ(raw, 42);
    CShareMemArray<Pair> other(kShareSession, "PAIRS", 3);
    ASSERT_TRUE(other.Read(2, out));
    EXPECT_EQ(out.a, 42);
    EXPECT_STREQ(out.text, "seven");
    EXPECT_EQ(other.Records()[2].a, 42);

    // An unknown mode gives a capacity of 0, so every index is out of range.
    CShareMemArray<Pair> none(9, "pairs", 3);
    EXPECT_EQ(none.Capacity(), 0u);
    EXPECT_FALSE(none.Read(0, out));
    // A capacity whose size wraps around (to 20 bytes here) must not leave records outside the mapping.
    CShareMemArray<Pair> wrapped(kShareGlobal, "wrapped", SIZE_MAX / sizeof(Pair) + 2);
    EXPECT_FALSE(wrapped.HasData());
    EXPECT_EQ(wrapped.Capacity(), 0u);
    EXPECT_FALSE(wrapped.Write(1, p));
}

// The event flag also creates a named semaphore "sem.<name>_Eve" in /dev/shm, shared by both
// openers. Two signals before a wait allow only one successful wait. An opener without the flag
// has no event and cannot signal.
TEST_F(ShareMemTest, PairedEventIsSharedAndAutoResets) {
    CShareMem a(kShareSession, "evented", 4, true);
    CShareMem b(kShareSession, "Evented", 4, true);
    ASSERT_TRUE(a.HasEvent());
    ASSERT_TRUE(b.HasEvent());
    EXPECT_TRUE(std::filesystem::exists("/dev/shm/sem." + a.FullName().substr(1) + "_Eve"));
    EXPECT_FALSE(b.WaitEvent(std::chrono::milliseconds(10)));
    EXPECT_TRUE(a.SignalEvent());
    EXPECT_TRUE(a.SignalEvent());  // setting a set event leaves it set once
    EXPECT_TRUE(b.WaitEvent(std::chrono::seconds(5)));
    EXPECT_FALSE(b.WaitEvent(std::chrono::milliseconds(10))) << "auto-reset";
    CShareMem plain(kShareSession, "evented", 4);
    EXPECT_FALSE(plain.HasEvent());
    EXPECT_FALSE(plain.SignalEvent());
}

// The event goes away with the section's last holder, even when that holder never opened the
// event, so a later opener does not inherit an old signal.
TEST_F(ShareMemTest, LastHolderWithoutTheEventRemovesIt) {
    auto withEvent = std::make_unique<CShareMem>(kShareSession, "evented", 4, true);
    const std::string sem = "/dev/shm/sem." + withEvent->FullName().substr(1) + "_Eve";
    ASSERT_TRUE(withEvent->SignalEvent());
    {
        CShareMem lastHolder(kShareSession, "evented", 4);
        withEvent.reset();
        EXPECT_TRUE(std::filesystem::exists(sem)) << "the section is still held";
    }
    EXPECT_FALSE(std::filesystem::exists(sem));
    CShareMem later(kShareSession, "evented", 4, true);
    EXPECT_FALSE(later.WaitEvent(std::chrono::milliseconds(10))) << "the old signal is gone with its section";
}

TEST_F(ShareMemTest, FirstOpenersInitialisationHoldsOffLaterOpeners) {
    // While the first opener's initialisation runs, a second opener of the name must wait for it: otherwise
    // it could find the magic word missing and clear what the first one writes next.
    int error = 0;
    std::atomic<bool> secondDone{false};
    std::unique_ptr<os::SharedSection> second;
    std::jthread opener;
    // The callback runs during the first opener's initialisation and gets a pointer that it
    // ignores; the second Open is started from inside it.
    auto first = os::SharedSection::Open(Global("guarded"), 64, true, 0666, &error, [&](void*) {
        opener = std::jthread([&] {
            int e = 0;
            second = os::SharedSection::Open(Global("guarded"), 64, true, 0666, &e);
            secondDone = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // For these 200 ms the second opener must still be blocked.
        EXPECT_FALSE(secondDone.load()) << "the second opener ran during the first one's initialisation";
    });
    ASSERT_NE(first, nullptr) << error;
    // The second Open can finish only after the first has returned; join waits for it.
    opener.join();
    ASSERT_NE(second, nullptr);
    // The second opener saw the first one as a holder.
    EXPECT_TRUE(second->FoundHolder());
    second.reset();
    first.reset();
}

// Six threads open the same fresh section together in each round, and each sets its own byte.
// After a barrier every byte must be 1, so no opener's initialisation zeroed another thread's
// write. The rounds run over 20 names, race0 to race19.
TEST_F(ShareMemTest, ConcurrentOpenersNeverLoseEachOthersWrites) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 20;
    // One barrier for all six threads, passed three times per round.
    std::barrier sync(kThreads);
    std::atomic<int> lost{0};
    {
        std::vector<std::jthread> threads;
        threads.reserve(kThreads);
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int round = 0; round < kRounds; ++round) {
                    const std::string name = "race" + std::to_string(round);
                    sync.arrive_and_wait();
                    CShareMem section(kShareSession, name, kThreads);
                    if (section.HasData()) {
                        // The data area is kThreads bytes long, one byte per thread.
                        section.Data()[t] = 1;
                    }
                    sync.arrive_and_wait();  // every thread has opened and written
                    for (int k = 0; k < kThreads; ++k) {
                        if (!section.HasData() || section.Data()[k] != 1) {
                            ++lost;
                        }
                    }
                    sync.arrive_and_wait();  // every thread has checked before any closes
                }
            });
        }
    }
    EXPECT_EQ(lost.load(), 0);
}

}  // namespace
}  // namespace ravel
