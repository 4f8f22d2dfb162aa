// The settings store: defaults, root and account addressing, the option record, domain options, autorun,
// the debug flag file and the root path from Language.ini.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/linux/autostart.h"
#include "platform/linux/hive.h"
#include "platform/linux/paths.h"
#include "platform/utility.h"
#include "tests/support/test_env.h"

namespace ravel {
namespace {

// Fixture for the settings tests; home_ from the base is used below as the home folder that holds
// autostart entries. TearDown clears the account user name before the base tear-down, so an
// account logged in by one test does not carry over and redirect the next test's reads and writes
// to that account's key.
class SettingsTest : public test::IsolatedTest {
  protected:
    void TearDown() override {
        CUtility::SetAccountUserName("");
        IsolatedTest::TearDown();
    }
    // Reads the hive directly by full key path and value name, bypassing CUtility's root and
    // account addressing, so a test can check exactly which key a setter wrote; an empty optional
    // means nothing is stored there.
    static std::optional<std::string> Raw(const std::string& key, const std::string& name) {
        return os::HiveRead(key, name);
    }
};

// With nothing stored, every getter returns its built-in default. The sum check on the option
// record works because every flag defaults to zero, so any nonzero field would make the sum
// nonzero.
TEST_F(SettingsTest, DefaultsWhenNothingIsStored) {
    EXPECT_EQ(CUtility::GetMaxLog(), 100);
    EXPECT_TRUE(CUtility::IsAutoVersionCheck());
    EXPECT_FALSE(CUtility::IsRunAsService());
    EXPECT_FALSE(CUtility::IsLogEnabled());
    EXPECT_FALSE(CUtility::IsAutoDial());
    EXPECT_FALSE(CUtility::IsAutoLogin());
    EXPECT_FALSE(CUtility::IsAutoMinimize());
    EXPECT_EQ(CUtility::GetDefaultAutoDial(), 0);
    EXPECT_EQ(CUtility::GetCurVersion(), "ver4.2.4");
    EXPECT_EQ(CUtility::GetVendor(), "");
    EXPECT_FALSE(CUtility::IsVu());
    EXPECT_FALSE(CUtility::IsAfterV303());
    EXPECT_EQ(CUtility::GetWireCodePage(), "GBK");
    const ClientOptions options = CUtility::ReadClientOptions();
    EXPECT_EQ(options.maxLog, 100);
    EXPECT_EQ(options.autoRun + options.runAsService + options.isLog + options.isAutoDial +
                  options.autoLogin + options.autoMinimize + options.defaultAutoDial,
              0);
}

// Switches are read the way atoi reads numbers: leading spaces are skipped and trailing text is
// ignored, and only the value 1 turns a switch on. For example, "1abc" reads as 1, so the switch
// is on, while "yes" reads as 0 and "2" reads as 2, so both are off.
TEST_F(SettingsTest, SwitchIsOnOnlyWhenItsTextReadsAsOne) {
    const struct {
        const char* stored;
        bool on;
    } cases[] = {{"1", true}, {"1abc", true}, {" 1", true}, {"0", false}, {"2", false}, {"yes", false}};
    for (const auto& c : cases) {
        // The empty account name addresses the root key.
        CUtility::SetRegistryValue("", "isLog", c.stored);
        EXPECT_EQ(CUtility::IsLogEnabled(), c.on) << c.stored;
    }
}

TEST_F(SettingsTest, BeforeLoginTheRootKeyIsAddressedAndAfterwardsTheAccountKey) {
    CUtility::SetLogEnabled(1);  // nobody logged in: lands in the root key
    EXPECT_EQ(Raw("SOFTWARE\\pelorin\\ravel", "isLog"), "1");
    CUtility::SetAccountUserName("alice");
    // After login, reads go through SOFTWARE\pelorin\ravel\alice, which has no isLog yet, so the
    // default false comes back even though the root holds "1".
    EXPECT_FALSE(CUtility::IsLogEnabled());  // alice has her own key
    // Any nonzero value is stored as "1", so 7 is written as "1".
    CUtility::SetLogEnabled(7);
    EXPECT_EQ(Raw("SOFTWARE\\pelorin\\ravel\\alice", "isLog"), "1");
    CUtility::SetAutoMinimize(1);  // written to the root even while alice is logged in
    EXPECT_EQ(Raw("SOFTWARE\\pelorin\\ravel", "autoMinimize"), "1");
    EXPECT_FALSE(Raw("SOFTWARE\\pelorin\\ravel\\alice", "autoMinimize"));
    EXPECT_FALSE(CUtility::IsAutoMinimize());  // read through the account key
    CUtility::SetAccountUserName("");
    EXPECT_TRUE(CUtility::IsAutoMinimize());  // the next start-up, before login, sees it
}

TEST_F(SettingsTest, OptionRecordRoundTripsInTheWritersOrder) {
    CUtility::SetAccountUserName("bob");
    // The braces fill the fields in declaration order. memcmp below compares the whole record byte
    // for byte, so every field must come back as written.
    const ClientOptions written{1, 1, 1, 0, 1, 1, 3, 250};
    CUtility::WriteClientOptions(written);
    ClientOptions read = CUtility::ReadClientOptions();
    EXPECT_EQ(read.autoMinimize, 0);  // stored in the root key, read through bob's key: seen at next start
    // autoMinimize is copied over so that memcmp judges only the fields that can be read back in
    // the same session.
    read.autoMinimize = written.autoMinimize;
    EXPECT_EQ(std::memcmp(&read, &written, sizeof read), 0);
    // A record with autorun set creates a Tarsel desktop entry in the isolated home, whose Exec
    // points at pelorinDDNS in the program folder.
    EXPECT_EQ(os::ReadAutostartExec("Tarsel"), os::ProgramDir() + "/pelorinDDNS");
    EXPECT_TRUE(std::filesystem::exists(home_ + "/.config/autostart/Tarsel.desktop"));
    // A zero-initialised record turns autorun off, which deletes the desktop entry file.
    CUtility::WriteClientOptions(ClientOptions{});
    EXPECT_FALSE(CUtility::IsAutoRun());
    EXPECT_FALSE(std::filesystem::exists(home_ + "/.config/autostart/Tarsel.desktop"));
}

TEST_F(SettingsTest, AutorunEntryKeepsTheWholePath) {
    // Exec holds the quoted path, escaped as desktop entries ask; reading it back gives the path itself.
    const struct {
        const char* path;
        const char* execLine;  // the line in the file; null: not checked
    } cases[] = {
        {"/opt/my ravel/pelorinDDNS", "Exec=\"/opt/my ravel/pelorinDDNS\""},
        {"/opt/a$b`c\"d/pelorinDDNS", "Exec=\"/opt/a\\\\$b\\\\`c\\\\\"d/pelorinDDNS\""},
        {"/opt/back\\slash/pelorinDDNS", "Exec=\"/opt/back\\\\\\\\slash/pelorinDDNS\""},
        {"/opt/two\nlines/pelorinDDNS", "Exec=\"/opt/two\\nlines/pelorinDDNS\""},
    };
    // Each case overwrites this same file.
    const std::string file = home_ + "/.config/autostart/Tarsel.desktop";
    for (const auto& c : cases) {
        ASSERT_TRUE(os::WriteAutostartEntry("Tarsel", c.path)) << c.path;
        std::ifstream in(file);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        // The line must match exactly. In these C++ literals, every backslash that ends up in the
        // file is written twice. For a$b the file holds two backslashes before $: one from the
        // quoting and one from the desktop-entry string escape. A newline in the path becomes the
        // two characters backslash and n.
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.execLine), lines.end()) << c.path;
        EXPECT_EQ(os::ReadAutostartExec("Tarsel"), c.path);
    }

    // Entries written by others: the program is the first word of Exec.
    std::ofstream(file) << "[Desktop Entry]\nType=Application\nExec=/usr/bin/other -silent\n";
    // An unquoted Exec ends at the first space, so arguments such as -silent are dropped.
    EXPECT_EQ(os::ReadAutostartExec("Tarsel"), "/usr/bin/other");
    // Only the [Desktop Entry] group is read, so the Exec in [Other] is ignored. Spaces around =
    // are accepted, and the quoted path keeps its inner space.
    std::ofstream(file) << "[Other]\nExec=/wrong\n[Desktop Entry]\nExec = \"/opt/x y/prog\" -silent\n";
    EXPECT_EQ(os::ReadAutostartExec("Tarsel"), "/opt/x y/prog");
    std::ofstream(file) << "[Desktop Entry]\nExec=\n";
    // An empty Exec yields no program.
    EXPECT_FALSE(os::ReadAutostartExec("Tarsel"));

    // The client in a program folder whose name has a space.
    os::SetProgramDirOverride("/opt/my ravel");
    CUtility::SetAutoRun(true);
    EXPECT_TRUE(CUtility::IsAutoRun());
    EXPECT_EQ(os::ReadAutostartExec("Tarsel"), "/opt/my ravel/pelorinDDNS");
}

TEST_F(SettingsTest, DomainOptions) {
    CUtility::SetAccountUserName("carol");
    const struct {
        const char* stored;  // null: nothing stored
        const char* notAsDefault;
        bool served;
        bool localIP;
    } cases[] = {
        {"10", nullptr, true, false}, {"1", nullptr, true, false},    {"x1", nullptr, false, true},
        {"11", "1", true, true},      {nullptr, nullptr, true, true}, {nullptr, "0", true, true},
        {nullptr, "1", false, false},
    };
    // Stored text is read as two digits: served first, then localIP, with a missing digit counting
    // as off ("1" gives served only). A stored value wins over DDNS_NOT_asDefault. With nothing
    // stored, both default to on unless DDNS_NOT_asDefault reads as 1, which turns both off.
    for (const auto& c : cases) {
        // Both values are deleted each round, so no case inherits the previous one's state.
        CUtility::DeleteRegistryValue("carol", "www.example.com");
        CUtility::DeleteRegistryValue("carol", "DDNS_NOT_asDefault");
        if (c.stored != nullptr) {
            CUtility::SetRegistryValue("carol", "www.example.com", c.stored);
        }
        if (c.notAsDefault != nullptr) {
            CUtility::SetRegistryValue("carol", "DDNS_NOT_asDefault", c.notAsDefault);
        }
        // The outputs start opposite to the expected values, which proves GetDomainOption wrote
        // both.
        bool served = !c.served;
        bool localIP = !c.localIP;
        CUtility::GetDomainOption("www.example.com", served, localIP);
        EXPECT_EQ(served, c.served) << (c.stored ? c.stored : "(none)");
        EXPECT_EQ(localIP, c.localIP) << (c.stored ? c.stored : "(none)");
    }
    // Written back as two digits in the same order: served false and localIP true give "01".
    CUtility::SetDomainOption("www.example.com", false, true);
    EXPECT_EQ(Raw("SOFTWARE\\pelorin\\ravel\\carol", "www.example.com"), "01");
}

TEST_F(SettingsTest, ServerIPMustBeADottedAddress) {
    std::string ip = "unchanged";
    CUtility::SetRegistryValue("", "ServerIP", "ddns.example.com");
    // A host name is not accepted; GetServerIP returns false and leaves ip as it was.
    EXPECT_FALSE(CUtility::GetServerIP(ip));
    EXPECT_EQ(ip, "unchanged");
    CUtility::SetRegistryValue("", "ServerIP", "10.1.2.3");
    EXPECT_TRUE(CUtility::GetServerIP(ip));
    EXPECT_EQ(ip, "10.1.2.3");
    // An octet over 255, too few or too many parts, an empty part, and trailing text are all
    // rejected.
    for (const char* bad : {"256.1.1.1", "1.2.3", "1.2.3.4.5", "1..2.3", "1.2.3.4 "}) {
        EXPECT_FALSE(IsDottedIPv4(bad)) << bad;
    }
}

TEST_F(SettingsTest, LongValuesReadCutTo255Bytes) {
    CUtility::SetRegistryValue("", "Lines", std::string(300, 'x'));
    // Reads return at most 255 bytes, even though 300 were stored.
    EXPECT_EQ(CUtility::GetRegistryValue("", "Lines")->size(), 255u);
}

TEST_F(SettingsTest, RootPathFollowsLanguageIni) {
    EXPECT_EQ(CUtility::GetRegistryRoot(), "SOFTWARE\\pelorin\\ravel");  // the shipped file
    // The temporary folder becomes the program folder, with no Language.ini in it yet.
    const std::string dir = test::MakeTempDir("prog");
    os::SetProgramDirOverride(dir);
    EXPECT_EQ(CUtility::GetRegistryRoot(), "SOFTWARE\\pelorin\\ravel");  // no file
    std::ofstream(dir + "/Language.ini") << "[Registry]\nOther=1\n";
    EXPECT_EQ(CUtility::GetRegistryRoot(), "SOFTWARE\\pelorin\\ravel");  // no key
    // Section and key names match regardless of case, and the value replaces the default root.
    std::ofstream(dir + "/Language.ini") << "[registry]\nregistrypath=SOFTWARE\\Other\\root\n";
    EXPECT_EQ(CUtility::GetRegistryRoot(), "SOFTWARE\\Other\\root");
    // Setters then write under the new root.
    CUtility::SetMaxLog(5);
    EXPECT_EQ(Raw("SOFTWARE\\Other\\root", "maxLog"), "5");
}

TEST_F(SettingsTest, ServiceUserList) {
    // A new name goes in front, and every entry ends in a comma. A name already present as a whole
    // entry is not added again, while "malice" does not count as containing "alice". Parsing
    // splits on commas and drops the empty tail.
    EXPECT_EQ(CUtility::AddServiceUser("", "alice"), "alice,");
    EXPECT_EQ(CUtility::AddServiceUser("alice,", "bob"), "bob,alice,");
    EXPECT_EQ(CUtility::AddServiceUser("bob,alice,", "alice"), "bob,alice,");
    EXPECT_EQ(CUtility::AddServiceUser("malice,", "alice"),
              "alice,malice,");  // a whole entry, not a substring
    EXPECT_EQ(CUtility::ParseServiceUserList("bob,alice,"), (std::vector<std::string>{"bob", "alice"}));
    EXPECT_TRUE(CUtility::ParseServiceUserList("").empty());
}

// IsDebugEnabled checks for the flag file once per process and keeps that answer. In the first
// child the file appears only after the first check, so both calls return false.
TEST_F(SettingsTest, DebugFlagIsTestedOnceAndCached) {
    // In a child process, so the cache starts empty and stays private.
    EXPECT_EXIT(
        {
            const bool before = CUtility::IsDebugEnabled();
            std::ofstream(os::StateFile("EnableravelDebug")) << "";
            const bool after = CUtility::IsDebugEnabled();
            _exit(!before && !after ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // With the file already present, a fresh child process sees it on its first check.
    std::ofstream(os::StateFile("EnableravelDebug")) << "";
    EXPECT_EXIT(_exit(CUtility::IsDebugEnabled() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ravel
