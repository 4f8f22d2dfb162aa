// The INI engine: profile-string reading, one-key writes that keep the rest, atomic locked files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/linux/files.h"
#include "platform/linux/ini_file.h"
#include "tests/support/test_env.h"

namespace ravel::os {
namespace {

// The sample has CRLF line ends, a comment line, a value with a trailing blank, a quoted value, a
// blank line, one key written twice in different case, and a line with no equals sign.
constexpr const char* kSample =
    "; settings\r\n"
    "[Registry]\r\n"
    "RegistryPath = SOFTWARE\\pelorin\\ravel \r\n"
    "Quoted=\"  padded  \"\r\n"
    "\r\n"
    "[LoadStringini]\r\n"
    "IDS_APP_NAM=Ravel\r\n"
    "ids_app_nam=second occurrence\r\n"
    "noequals\r\n";

// Section and key names match without regard to case. Unquoted values are trimmed, and quoted ones
// keep their inner blanks. The first of duplicate keys wins.
TEST(IniDocument, ReadsWithoutRegardToCaseTrimmedAndUnquoted) {
    const auto doc = IniDocument::Parse(kSample);
    struct Case {
        const char* section;
        const char* key;
        std::optional<std::string> want;
    } cases[] = {
        {"Registry", "RegistryPath", "SOFTWARE\\pelorin\\ravel"},
        {"REGISTRY", "registrypath", "SOFTWARE\\pelorin\\ravel"},
        {"registry", "Quoted", "  padded  "},
        {"LoadStringini", "IDS_APP_NAM", "Ravel"},  // the first occurrence counts
        {"LoadStringini", "noequals", std::nullopt},
        {"Missing", "RegistryPath", std::nullopt},
        {"Registry", "Missing", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(doc.Get(c.section, c.key), c.want) << c.section << "/" << c.key;
    }
    // The key appears once though written twice, and the line without '=' is not listed as a key.
    EXPECT_EQ(doc.Keys("loadstringini"), std::vector<std::string>{"IDS_APP_NAM"});
}

// Set rewrites the first matching line with the caller's spelling and no blanks around '='. A new
// key goes after the section's last line, and a new section follows a blank line. A value with
// edge blanks is quoted so it reads back whole.
TEST(IniDocument, SetReplacesOneKeyAndKeepsEveryOtherByte) {
    auto doc = IniDocument::Parse(kSample);
    ASSERT_TRUE(doc.Set("REGISTRY", "registrypath", "other"));
    ASSERT_TRUE(doc.Set("LoadStringini", "IDS_NEW", "x"));
    ASSERT_TRUE(doc.Set("NewSection", "k", "  spaced  "));
    const std::string text = doc.Serialize();
    EXPECT_EQ(
        text,
        "; settings\r\n[Registry]\r\nregistrypath=other\r\nQuoted=\"  padded  \"\r\n\r\n"
        "[LoadStringini]\r\nIDS_APP_NAM=Ravel\r\nids_app_nam=second occurrence\r\nnoequals\r\nIDS_NEW=x\r\n"
        "\r\n[NewSection]\r\nk=\"  spaced  \"\r\n");
    EXPECT_EQ(IniDocument::Parse(text).Get("newsection", "K"), "  spaced  ");
}

// Names that are empty, start with a blank, contain '=', start with ';' or '[', or contain a line
// break are refused. So are ']' in a section and a newline in a value. The empty text proves a
// refused Set adds nothing.
TEST(IniDocument, RefusesNamesThatWouldNotReadBack) {
    auto doc = IniDocument::Parse("");
    for (const char* key : {"", " k", "a=b", ";c", "[d", "line\nbreak"}) {
        EXPECT_FALSE(doc.Set("S", key, "v")) << key;
    }
    EXPECT_FALSE(doc.Set("a]b", "k", "v"));
    EXPECT_FALSE(doc.Set("S", "k", "two\nlines"));
    EXPECT_EQ(doc.Serialize(), "");
}

// Both case variants of the key go. A second erase finds nothing and returns false.
TEST(IniDocument, EraseRemovesEveryOccurrence) {
    auto doc = IniDocument::Parse(kSample);
    EXPECT_TRUE(doc.Erase("loadstringini", "IDS_APP_NAM"));
    EXPECT_FALSE(doc.Get("LoadStringini", "IDS_APP_NAM"));
    EXPECT_FALSE(doc.Erase("LoadStringini", "IDS_APP_NAM"));
}

class IniFileTest : public test::IsolatedTest {};

// The returned count excludes the terminator, and truncation never splits a multi-byte character.
TEST_F(IniFileTest, GetProfileStringHonoursDefaultAndBufferSize) {
    const std::string path = state_ + "/t.ini";
    ASSERT_TRUE(IniWrite(path, "S", "k", "\xE4\xB8\xAD\xE6\x96\x87"));  // two 3-byte characters
    char buf[8];
    EXPECT_EQ(GetProfileString("s", "K", "def", buf, sizeof buf, path), 6u);
    EXPECT_STREQ(buf, "\xE4\xB8\xAD\xE6\x96\x87");
    EXPECT_EQ(GetProfileString("s", "K", "def", buf, 6, path), 3u);  // 5 bytes of room: one whole character
    EXPECT_STREQ(buf, "\xE4\xB8\xAD");
    // The default is cut to size minus one bytes: a size of 5 gives "defa" and a count of 4.
    EXPECT_EQ(GetProfileString("s", "missing", "default", buf, 5, path), 4u);
    EXPECT_STREQ(buf, "defa");
    // A missing file is not an error, and the default comes back.
    EXPECT_EQ(GetProfileString("s", "k", "d", buf, sizeof buf, state_ + "/nofile.ini"), 1u);
    EXPECT_STREQ(buf, "d");
}

// Keys in different sections survive each other's writes, and a write whose names differ only in
// case replaces the existing value.
TEST_F(IniFileTest, WritesKeepOtherKeysAndLeaveNoTemporaryFiles) {
    const std::string path = state_ + "/host.ini";
    ASSERT_TRUE(IniWrite(path, "a", "one", "1"));
    ASSERT_TRUE(IniWrite(path, "b", "two", "2"));
    ASSERT_TRUE(IniWrite(path, "A", "ONE", "one again"));
    EXPECT_EQ(IniRead(path, "a", "one"), "one again");
    EXPECT_EQ(IniRead(path, "b", "two"), "2");
    EXPECT_TRUE(IniDelete(path, "a", "one"));
    EXPECT_FALSE(IniRead(path, "a", "one"));
    EXPECT_EQ(IniKeys(path, "b"), std::vector<std::string>{"two"});
    // Writes go through temporary names containing ".tmp.", and none may be left in the folder.
    for (const auto& entry : std::filesystem::directory_iterator(state_)) {
        EXPECT_EQ(entry.path().string().find(".tmp."), std::string::npos) << entry.path();
    }
}

TEST_F(IniFileTest, AFileThatExistsButCannotBeReadIsNeverReplaced) {
    // A name that loops back to itself exists but cannot be opened.
    const std::string loop = state_ + "/loop.ini";
    // The link points at its own name, so it exists as a folder entry but every open fails with a
    // loop error.
    ASSERT_EQ(symlink("loop.ini", loop.c_str()), 0);
    EXPECT_FALSE(IniWrite(loop, "s", "k", "v"));
    EXPECT_FALSE(IniDelete(loop, "s", "k"));
    EXPECT_TRUE(std::filesystem::is_symlink(loop));

    // Settings this user may not read, in a folder it may write: a write or delete must not replace them
    // with a file holding only its own key. Run as an unprivileged user, since root reads anything.
    std::string dir = std::filesystem::temp_directory_path().string() + "/ravel-ini-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    // A world-writable folder means only the unreadable file, not folder permissions, stands in
    // the way of a replacement.
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    const std::string path = dir + "/registry.ini";
    const std::string text = "[s]\nk=kept\nother=also kept\n";
    // Mode 0 leaves the settings unreadable to an unprivileged user.
    ASSERT_TRUE(AtomicReplaceFile(path, text, 0));
    // The child process keeps the privilege drop away from the other tests. Exit code 2 marks a
    // failed drop and fails the expectation.
    EXPECT_EXIT(
        {
            if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
                _exit(2);
            }
            const bool wrote = IniWrite(path, "s", "new", "1");
            const bool deleted = IniDelete(path, "s", "k");
            _exit(!wrote && !deleted ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // The parent can still read the file and finds every byte unchanged.
    EXPECT_EQ(ReadWholeFile(path), text);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ravel::os
