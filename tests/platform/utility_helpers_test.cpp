// Tests of CUtility's text helpers, folder helpers, shortcut helpers and the notice page.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "platform/linux/files.h"
#include "platform/linux/paths.h"
#include "platform/linux/xdg_dirs.h"
#include "platform/utility.h"
#include "tests/support/test_env.h"

namespace ravel {
namespace {

namespace fs = std::filesystem;

// TrimText strips spaces, CR and LF from both ends but keeps tabs, and all-blank input gives an
// empty string. The result replaces whatever out held before.
TEST(UtilityText, TrimReplaceLower) {
    std::string out;
    CUtility::TrimText(" \r\n a b \n\r ", out);
    EXPECT_EQ(out, "a b");
    CUtility::TrimText("\tkeep tabs\t", out);
    EXPECT_EQ(out, "\tkeep tabs\t");
    CUtility::TrimText(" \r\n", out);
    EXPECT_EQ(out, "");

    // Every occurrence is replaced, including adjacent ones.
    CUtility::ReplaceChar("a,b,,c", ',', ';', out);
    EXPECT_EQ(out, "a;b;;c");
    CUtility::ReplaceChar("", ',', ';', out);
    EXPECT_EQ(out, "");

    // Only ASCII letters are lowercased. The UTF-8 bytes of Ä pass through unchanged, so no
    // multibyte character is altered byte by byte.
    std::string text = "MiXeD 123 ÄB";
    CUtility::ToLowerInPlace(text);
    EXPECT_EQ(text, "mixed 123 Äb");
}

TEST(UtilityText, IsValidIPv4) {
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"1.2.3.4", true},   {"0.0.0.0", true},  {"255.255.255.254", true}, {"255.255.255.255", false},
        {"", false},         {"1.2.3", false},   {"1.2.3.4.5", false},      {"256.1.1.1", false},
        {"1.2.3.4 ", false}, {"a.b.c.d", false}, {"1..2.3", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CUtility::IsValidIPv4(c.text), c.valid) << c.text;
    }
}

// RandomBelow(n) returns a value in [0, n), and 0 for any n of 1 or less. Two hundred draws of
// RandomBelow(10) must produce more than one distinct value.
TEST(UtilityText, RandomBelowStaysInRangeAndVaries) {
    EXPECT_EQ(CUtility::RandomBelow(0), 0);
    EXPECT_EQ(CUtility::RandomBelow(1), 0);
    EXPECT_EQ(CUtility::RandomBelow(-5), 0);
    std::set<int> seen;
    for (int i = 0; i < 200; ++i) {
        const int v = CUtility::RandomBelow(10);
        ASSERT_GE(v, 0);
        ASSERT_LT(v, 10);
        seen.insert(v);
    }
    EXPECT_GT(seen.size(), 1u) << "draws within one second must not all be the same";
}

TEST(UtilityText, FormatTimeMs) {
    // tm_year counts from 1900 and tm_mon from zero, so 2 means March.
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 5;
    tm.tm_hour = 7;
    tm.tm_min = 8;
    tm.tm_sec = 9;
    char buf[64];
    // The first %s becomes the milliseconds, zero-padded to three digits, and the rest goes
    // through strftime. The return value is the length: 23 for "2024-03-05 07:08:09.042".
    EXPECT_EQ(CUtility::FormatTimeMs(buf, sizeof buf, "%Y-%m-%d %H:%M:%S.%s", tm, 42), 23u);
    EXPECT_STREQ(buf, "2024-03-05 07:08:09.042");
    // %% still becomes a single %.
    CUtility::FormatTimeMs(buf, sizeof buf, "%s|%%s", tm, 7);
    EXPECT_STREQ(buf, "007|%s") << "only the first %s is the milliseconds";
    // A format without %s comes out with no milliseconds.
    CUtility::FormatTimeMs(buf, sizeof buf, "%H:%M", tm, 5);
    EXPECT_STREQ(buf, "07:08");
    char tiny[8];
    // When the result does not fit in the 8-byte buffer, the call returns 0 and leaves an empty
    // string.
    EXPECT_EQ(CUtility::FormatTimeMs(tiny, sizeof tiny, "%Y-%m-%d %s", tm, 1), 0u);
    EXPECT_STREQ(tiny, "");
}

TEST(UtilityFolders, GetFileDirAndModuleDir) {
    // The result is the text before the last slash, so "/file" gives "" rather than "/", and a
    // name without a slash also gives "".
    EXPECT_EQ(CUtility::GetFileDir("/opt/ravel/pelorinDDNS"), "/opt/ravel");
    EXPECT_EQ(CUtility::GetFileDir("/file"), "");
    EXPECT_EQ(CUtility::GetFileDir("file"), "");
    EXPECT_EQ(CUtility::GetFileDir(""), "");
    EXPECT_EQ(CUtility::GetModuleDir(), os::ProgramDir());
}

// Parses the text of user-dirs.dirs with /home/u as home. The XDG_DESKTOP_DIR value must be
// double-quoted and either absolute or $HOME alone or followed by a slash. "$HOMEX" does not count
// as $HOME. A trailing slash is dropped, \" is unescaped, and comment lines and other keys are
// skipped.
TEST(UserDirs, DesktopFolderFromTheFile) {
    const struct {
        const char* text;
        const char* dir;  // null: none
    } cases[] = {
        {"XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", "/home/u/Schreibtisch"},
        {"# c\nXDG_DOWNLOAD_DIR=\"$HOME/D\"\nXDG_DESKTOP_DIR=\"/data/desk/\"\n", "/data/desk"},
        {"XDG_DESKTOP_DIR=\"$HOME\"", "/home/u"},
        {"XDG_DESKTOP_DIR=\"$HOMEX/d\"", nullptr},
        {"XDG_DESKTOP_DIR=\"relative\"", nullptr},
        {"XDG_DESKTOP_DIR=\"$HOME/open", nullptr},
        {"XDG_DESKTOP_DIR=$HOME/unquoted", nullptr},
        {"XDG_DESKTOP_DIR=\"$HOME/a\\\"b\"", "/home/u/a\"b"},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        const auto dir = os::ParseUserDirsDesktop(c.text, "/home/u");
        if (c.dir == nullptr) {
            EXPECT_FALSE(dir.has_value()) << c.text;
        } else {
            EXPECT_EQ(dir.value_or("<none>"), c.dir) << c.text;
        }
    }
}

class ShortcutTest : public test::IsolatedTest {
  protected:
    // Creates the parent folders, writes the text, then sets the mode with chmod.
    void Write(const std::string& path, const std::string& text, unsigned mode) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << text;
        chmod(path.c_str(), mode);
    }
};

TEST_F(ShortcutTest, FoldersComeFromTheXdgVariables) {
    EXPECT_EQ(os::DesktopDir(), home_ + "/Desktop");
    EXPECT_EQ(os::ApplicationsDir(), home_ + "/.local/share/applications");
    // With the environment variable removed, the desktop folder comes from user-dirs.dirs under
    // ~/.config.
    unsetenv("XDG_DESKTOP_DIR");
    Write(home_ + "/.config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n", 0644);
    EXPECT_EQ(os::DesktopDir(), home_ + "/Bureau");
}

TEST_F(ShortcutTest, RenameAndDeleteDesktopEntries) {
    const std::string desk = home_ + "/Desktop";
    Write(desk + "/Old.desktop", "[Desktop Entry]\nType=Application\nName=Old\nExec=/opt/ravel/pelorinDDNS\n",
          0755);
    // The renamed entry gets the new file name and a matching Name= line, the old file is removed,
    // and the mode is kept.
    CUtility::RenameShortcut(kShortcutDesktop, "", "Old", "New Name");
    EXPECT_FALSE(os::PathExists(desk + "/Old.desktop"));
    const auto text = os::ReadWholeFile(desk + "/New Name.desktop");
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "[Desktop Entry]\nType=Application\nName=New Name\nExec=/opt/ravel/pelorinDDNS\n");
    struct stat st {};
    ASSERT_EQ(stat((desk + "/New Name.desktop").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << "a launcher keeps its mode";

    const std::string apps = home_ + "/.local/share/applications/Ravel";
    Write(apps + "/Client.desktop", "[Desktop Entry]\nName=Client\n", 0644);
    // A missing entry, a folder or new name containing "..", and an unknown shortcut kind (99) all
    // leave the entry where it is.
    CUtility::RenameShortcut(kShortcutPrograms, "Ravel", "Missing", "Other");  // ignored
    CUtility::RenameShortcut(kShortcutPrograms, "../Ravel", "Client", "Escaped");
    CUtility::RenameShortcut(kShortcutPrograms, "Ravel", "Client", "../Escaped");
    CUtility::RenameShortcut(99, "Ravel", "Client", "Other");
    EXPECT_TRUE(os::PathExists(apps + "/Client.desktop"));
    // A name that climbs out with ".." is refused; the next call, with a plain name, does delete
    // the entry.
    CUtility::DeleteShortcut(kShortcutPrograms, "Ravel", "../Ravel/Client");
    EXPECT_TRUE(os::PathExists(apps + "/Client.desktop"));
    CUtility::DeleteShortcut(kShortcutPrograms, "Ravel", "Client");
    EXPECT_FALSE(os::PathExists(apps + "/Client.desktop"));
    CUtility::DeleteShortcut(kShortcutDesktop, "", "Nothing");  // ignored
}

TEST_F(ShortcutTest, NoticePageOpensWebAddressesWithXdgOpen) {
    const std::string bin = test::MakeTempDir("fakebin");
    const std::string out = root_ + "/opened";
    // A fake xdg-open placed first on PATH appends each argument it receives as a line in the
    // output file, so the test sees exactly what would be opened.
    Write(bin + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" + out + "\"\n", 0755);
    const std::string oldPath = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    setenv("PATH", (bin + ":" + oldPath).c_str(), 1);

    // Only http or https addresses without spaces are handed to the opener; a file URL, a bare
    // path and empty text are refused. The query must arrive as one argument, with & and $
    // unchanged.
    EXPECT_TRUE(CUtility::ShowNoticeDialog("https://www.example.test/notice?a=1&b=$x"));
    EXPECT_FALSE(CUtility::ShowNoticeDialog("file:///etc/passwd"));
    EXPECT_FALSE(CUtility::ShowNoticeDialog("/etc/passwd"));
    EXPECT_FALSE(CUtility::ShowNoticeDialog("http://a b"));
    EXPECT_FALSE(CUtility::ShowNoticeDialog(""));
    // The opener runs on its own: wait (at most 10 s) until its line is in the file, not just the file.
    const std::string expected = "https://www.example.test/notice?a=1&b=$x\n";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls every 20 ms until the exact expected line is there or the deadline passes.
    while (os::ReadWholeFile(out).value_or("") != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(os::ReadWholeFile(out).value_or(""), expected);

    // With no xdg-open on PATH the launch fails and false is returned; PATH is restored
    // afterwards.
    setenv("PATH", "/nonexistent", 1);
    EXPECT_FALSE(CUtility::ShowNoticeDialog("http://www.example.test/"));
    setenv("PATH", oldPath.c_str(), 1);
}

}  // namespace
}  // namespace ravel
