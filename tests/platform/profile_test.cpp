// The profile file of saved accounts: hexadecimal decoding, the password cipher, the reader and
// "ravelctl profile list", on files that the test writes itself.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/linux/files.h"
#include "platform/linux/paths.h"
#include "platform/profile.h"
#include "tests/support/test_env.h"

namespace ravel {
namespace {

// What the desktop UI program writes, done here with a cipher of the test's own under the key as the
// writer knows it: pad with spaces to whole blocks, encrypt in ECB mode, two hexadecimal digits a byte.
std::string EncodePassword(std::string_view password, bool lowerCase = false) {
    static const std::string key = "Kq8]w=Lm2/Tz;Vb5)Hn_Ye4|Rc7.Ux3?Jd6-Gs9^Np1~Fa0[Wo,Mi'!e";
    static const CBlowFishWrapper writer(reinterpret_cast<const unsigned char*>(key.data()), key.size());
    std::string padded(password);
    padded.resize((padded.size() + 7) / 8 * 8, ' ');
    auto* bytes = reinterpret_cast<unsigned char*>(padded.data());
    if (!padded.empty()) {
        EXPECT_TRUE(writer.Encrypt(bytes, bytes, padded.size(), kBlowfishECB));
    }
    std::string hex;
    for (const char c : padded) {
        char digits[3];
        std::snprintf(digits, sizeof digits, lowerCase ? "%02x" : "%02X", static_cast<unsigned char>(c));
        hex += digits;
    }
    return hex;
}

// One 260-byte record: the name field and the password field, each zero-padded (or cut) to its size.
std::string RecordBytes(std::string_view userName, std::string_view passwordField) {
    std::string record(260, '\0');
    record.replace(0, std::min<size_t>(userName.size(), 128), userName.substr(0, 128));
    record.replace(128, std::min<size_t>(passwordField.size(), 132), passwordField.substr(0, 132));
    return record;
}

struct Account {
    std::string userName;
    std::string password;
};

std::string FileBytes(int32_t index, const std::vector<Account>& accounts) {
    std::string bytes(4, '\0');
    const auto raw = static_cast<uint32_t>(index);
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<char>(raw >> (8 * i));
    }
    for (const auto& account : accounts) {
        bytes += RecordBytes(account.userName, EncodePassword(account.password));
    }
    return bytes;
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

TEST(HexToBytes, BothCasesAndNothingElse) {
    using namespace std::string_literals;
    const struct {
        std::string text;
        std::optional<std::string> want;
    } cases[] = {
        {"", ""},
        {"00ff7F", "\0\xff\x7f"s},
        {"00FF7f", "\0\xff\x7f"s},
        {"aBcDeF", "\xab\xcd\xef"},
        {"abc", std::nullopt},  // odd length
        {"0g", std::nullopt},   // not a digit, in either half
        {"g0", std::nullopt},
        {"GH", std::nullopt},
        {" 1", std::nullopt},
        {"1\0"s, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HexToBytes(c.text), c.want) << c.text;
    }
}

TEST(ProfilePassword, DecodesWhatTheWriterEncodes) {
    // Eight characters make one block (16 digits), nine make two (32 digits); neither keeps the padding.
    EXPECT_EQ(EncodePassword("abcdefgh").size(), 16u);
    EXPECT_EQ(EncodePassword("abcdefghi").size(), 32u);
    for (const std::string& password :
         std::vector<std::string>{"abcdefgh", "abcdefghi", "a", "p@ss w0rd", std::string(64, 'x')}) {
        EXPECT_EQ(DecodeProfilePassword(EncodePassword(password)), password);
        EXPECT_EQ(DecodeProfilePassword(EncodePassword(password, true)), password);
    }
    // Trailing spaces cannot be told from the padding, so they go.
    EXPECT_EQ(DecodeProfilePassword(EncodePassword("secret  ")), "secret");
    EXPECT_EQ(DecodeProfilePassword(""), "");
}

TEST(ProfilePassword, CipherTextWithAZeroByteStillDecodes) {
    // Worked out apart from this code: "secret12" under the profile key holds the byte 00 in its middle.
    EXPECT_EQ(EncodePassword("secret12"), "62246D1E6F00791C");
    EXPECT_EQ(DecodeProfilePassword("62246D1E6F00791C"), "secret12");
    EXPECT_EQ(DecodeProfilePassword("62246D1E6F00791C251905F36974DBC0"), "secret123");
}

TEST(ProfilePassword, BadFieldsGiveNoGarbage) {
    EXPECT_EQ(DecodeProfilePassword("62246D1E6F00791"), "");   // odd length
    EXPECT_EQ(DecodeProfilePassword("62246D1E6F00791Z"), "");  // not hexadecimal
    EXPECT_EQ(DecodeProfilePassword("414243"), "ABC");         // not whole blocks: left undecrypted
    EXPECT_EQ(DecodeProfilePassword("4142430044"), "ABC");     // ... and cut at a zero byte
}

class ProfileFile : public test::IsolatedTest {
  protected:
    std::string Path() const { return os::StateFile(kProfileFileName); }
};

TEST_F(ProfileFile, ReadsIndexRecordsAndPasswords) {
    WriteFile(Path(), FileBytes(1, {{"alice", "abcdefgh"}, {"Bob", "abcdefghi"}}));
    UserProfile profile;
    ASSERT_TRUE(ReadUserProfile(profile));
    EXPECT_EQ(profile.currentIndex, 1);
    ASSERT_EQ(profile.count, 2);
    EXPECT_EQ(profile.records[0].UserName(), "alice");
    EXPECT_EQ(profile.records[0].Password(), "abcdefgh");
    EXPECT_EQ(profile.records[1].Password(), "abcdefghi");
    EXPECT_EQ(profile.Current(), &profile.records[1]);
    // The password field keeps only the plain text, zero-filled behind it.
    EXPECT_EQ(std::string(profile.records[1].password + 9, 123), std::string(123, '\0'));

    std::string user = "stale";
    std::string password = "stale";
    EXPECT_TRUE(GetCurrentUserProfile(user, password));
    EXPECT_EQ(user, "Bob");
    EXPECT_EQ(password, "abcdefghi");

    const auto found = FindUserProfile("BOB");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->Password(), "abcdefghi");
    EXPECT_FALSE(FindUserProfile("carol").has_value());
    EXPECT_FALSE(FindUserProfile("").has_value());
}

TEST_F(ProfileFile, CurrentIndexOutsideTheRecordsGivesNoCurrentAccount) {
    for (const int32_t index : {-1, 2, 9, 10, -2, INT32_MIN, INT32_MAX}) {
        WriteFile(Path(), FileBytes(index, {{"alice", "pw"}, {"bob", "pw"}}));
        std::string user = "stale";
        std::string password = "stale";
        EXPECT_FALSE(GetCurrentUserProfile(user, password)) << index;
        EXPECT_EQ(user, "");
        EXPECT_EQ(password, "");
        UserProfile profile;
        ReadUserProfile(profile);
        EXPECT_EQ(profile.currentIndex, index);
        EXPECT_EQ(profile.Current(), nullptr);
    }
    WriteFile(Path(), FileBytes(0, {}));  // index 0 and no records
    UserProfile profile;
    ASSERT_TRUE(ReadUserProfile(profile));
    EXPECT_EQ(profile.currentIndex, 0);
    EXPECT_EQ(profile.count, 0);
    EXPECT_EQ(profile.Current(), nullptr);
}

TEST_F(ProfileFile, AnEleventhRecordIsIgnored) {
    std::vector<Account> accounts;
    for (int i = 0; i < 11; ++i) {
        accounts.push_back({"user" + std::to_string(i), "pw" + std::to_string(i)});
    }
    WriteFile(Path(), FileBytes(10, accounts));
    UserProfile profile;
    ASSERT_TRUE(ReadUserProfile(profile));
    EXPECT_EQ(profile.count, 10);
    EXPECT_EQ(profile.records[9].UserName(), "user9");
    EXPECT_EQ(profile.records[9].Password(), "pw9");
    EXPECT_EQ(profile.Current(), nullptr);  // index 10 names the ignored record
    EXPECT_FALSE(FindUserProfile("user10").has_value());
}

TEST_F(ProfileFile, MissingShortAndCutFiles) {
    UserProfile profile;
    profile.count = 3;
    EXPECT_FALSE(ReadUserProfile(profile));  // no file
    EXPECT_EQ(profile.currentIndex, -1);
    EXPECT_EQ(profile.count, 0);

    const std::string whole = FileBytes(0, {{"alice", "one"}, {"bob", "two"}});
    const struct {
        size_t length;
        int32_t index;
        int32_t count;
    } cases[] = {{0, -1, 0}, {3, -1, 0}, {4, 0, 0}, {263, 0, 0}, {264, 0, 1}, {523, 0, 1}, {524, 0, 2}};
    for (const auto& c : cases) {
        WriteFile(Path(), whole.substr(0, c.length));
        ASSERT_TRUE(ReadUserProfile(profile)) << c.length;
        EXPECT_EQ(profile.currentIndex, c.index) << c.length;
        EXPECT_EQ(profile.count, c.count) << c.length;
    }
    // A folder in the file's place cannot be read.
    ASSERT_EQ(std::remove(Path().c_str()), 0);
    ASSERT_EQ(mkdir(Path().c_str(), 0700), 0);
    EXPECT_FALSE(ReadUserProfile(profile));
    EXPECT_EQ(profile.count, 0);
}

TEST(ParseUserProfile, CorruptRecordsStayWithinTheirFields) {
    // A name filling its whole field, a password field of 132 digits with no terminator (66 bytes, not
    // whole blocks), and a password field of non-digits.
    std::string bytes = std::string("\0\0\0\0", 4) +
                        RecordBytes(std::string(128, 'N'), std::string(132, '4')) +
                        RecordBytes("x", std::string(132, '\xff')) + RecordBytes("", "");
    UserProfile profile;
    std::memset(static_cast<void*>(&profile), 0x5A, sizeof profile);  // stale content everywhere
    ParseUserProfile(bytes, profile);
    ASSERT_EQ(profile.count, 3);
    EXPECT_EQ(profile.records[0].UserName(), std::string(127, 'N'));
    EXPECT_EQ(profile.records[0].Password(), std::string(66, 'D'));  // 0x44 each
    EXPECT_EQ(profile.records[1].Password(), "");
    EXPECT_EQ(profile.records[2].UserName(), "");
    for (int i = 3; i < kMaxProfileRecords; ++i) {  // unused records are cleared
        EXPECT_EQ(profile.records[i].UserName(), "") << i;
    }
}

std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ProfileEdit, AddReplaceAndRemoveKeepTheOtherRecordsAndFollowTheIndex) {
    // Record 1 holds a password field no one can decode: editing other records must not rewrite it.
    std::string bytes = FileBytes(2, {{"alice", "one"}}) + RecordBytes("x", std::string(132, '\xff')) +
                        RecordBytes("carol", EncodePassword("three"));
    const std::string undecodable = bytes.substr(4 + 260, 260);

    EXPECT_EQ(PutProfileRecord(bytes, "ALICE", "new one"), ProfileChange::kReplaced);
    EXPECT_EQ(PutProfileRecord(bytes, "dave", "four"), ProfileChange::kAdded);
    UserProfile profile;
    ParseUserProfile(bytes, profile);
    ASSERT_EQ(profile.count, 4);
    EXPECT_EQ(profile.currentIndex, 2);                 // kept
    EXPECT_EQ(profile.records[0].UserName(), "ALICE");  // replaced in place, the name as given
    EXPECT_EQ(profile.records[0].Password(), "new one");
    EXPECT_EQ(bytes.substr(4 + 260, 260), undecodable);
    EXPECT_EQ(profile.records[3].Password(), "four");
    // What we write is what the independent writer of the tests writes.
    EXPECT_EQ(bytes.substr(4 + 3 * 260, 260), RecordBytes("dave", EncodePassword("four")));

    const struct {
        const char* name;
        ProfileChange want;
        int32_t index;  // afterwards
        int32_t count;
    } removals[] = {
        {"nobody", ProfileChange::kNotFound, 2, 4},
        {"Alice", ProfileChange::kRemoved, 1, 3},   // before the current one: the index follows it
        {"DAVE", ProfileChange::kRemoved, 1, 2},    // after it: unchanged
        {"carol", ProfileChange::kRemoved, -1, 1},  // the current one itself
    };
    for (const auto& r : removals) {
        EXPECT_EQ(RemoveProfileRecord(bytes, r.name), r.want) << r.name;
        ParseUserProfile(bytes, profile);
        EXPECT_EQ(profile.currentIndex, r.index) << r.name;
        EXPECT_EQ(profile.count, r.count) << r.name;
    }
    EXPECT_EQ(bytes.substr(4), undecodable);
    // Without a current record, the saved one becomes current.
    EXPECT_EQ(PutProfileRecord(bytes, "erin", "five"), ProfileChange::kAdded);
    ParseUserProfile(bytes, profile);
    EXPECT_EQ(profile.currentIndex, 1);
}

TEST(ProfileEdit, FullFilesBadEntriesAndShortFiles) {
    std::vector<Account> ten;
    for (int i = 0; i < 10; ++i) {
        ten.push_back({"user" + std::to_string(i), "pw"});
    }
    std::string full = FileBytes(0, ten);
    const std::string before = full;
    EXPECT_EQ(PutProfileRecord(full, "eleventh", "pw"), ProfileChange::kFull);
    EXPECT_EQ(full, before);
    EXPECT_EQ(PutProfileRecord(full, "USER9", "changed"), ProfileChange::kReplaced);  // replacing still works

    const struct {
        std::string name;
        std::string password;
    } bad[] = {
        {"", "pw"},
        {std::string(128, 'n'), "pw"},
        {"bob", std::string(65, 'p')},
        {"bob", "ends in a space "},
        {"b\nob", "pw"},
        {"bob", "p\tw"},
    };
    for (const auto& b : bad) {
        std::string bytes = before;
        EXPECT_FALSE(ProfileEntryError(b.name, b.password).empty()) << b.name << "/" << b.password;
        EXPECT_EQ(PutProfileRecord(bytes, b.name, b.password), ProfileChange::kInvalid) << b.name;
        EXPECT_EQ(bytes, before);
    }
    // The longest name and password fit and come back whole.
    std::string bytes;
    const std::string name(127, 'n');
    const std::string password(64, 'p');
    EXPECT_EQ(PutProfileRecord(bytes, name, password), ProfileChange::kAdded);
    UserProfile profile;
    ParseUserProfile(bytes, profile);
    ASSERT_EQ(profile.count, 1);
    EXPECT_EQ(profile.records[0].UserName(), name);
    EXPECT_EQ(profile.records[0].Password(), password);
    // A partial record at the end, which no reader sees, is dropped; a header-less file starts empty.
    bytes = FileBytes(0, {{"alice", "one"}}) + std::string(100, 'z');
    EXPECT_EQ(PutProfileRecord(bytes, "bob", "two"), ProfileChange::kAdded);
    EXPECT_EQ(bytes.size(), 4u + 2 * 260);
    bytes = "ab";
    EXPECT_EQ(PutProfileRecord(bytes, "bob", "two"), ProfileChange::kAdded);
    EXPECT_EQ(bytes, FileBytes(0, {{"bob", "two"}}));
}

class RavelctlProfile : public test::IsolatedTest {
  protected:
    int Ctl(const std::vector<std::string>& args, std::string* out) {
        std::vector<std::string> argv{test::StageDir() + "/ravelctl", "profile"};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::RunCommand(argv, out);
    }
};

TEST_F(RavelctlProfile, ListsAccountsAndShowsPasswordsOnlyWhenAsked) {
    const std::string file = root_ + "/saved.dat";
    WriteFile(file,
              FileBytes(1, {{"alice", "abcdefgh"}, {"bob", "secret12"}, {"carol", ""}, {"d\tx", "a\\b"}}));
    std::string out;
    ASSERT_EQ(Ctl({"list", "--file", file, "--show-passwords"}, &out), 0) << out;
    EXPECT_EQ(out,
              "0\talice\tpassword\t-\tabcdefgh\n"
              "1\tbob\tpassword\tcurrent\tsecret12\n"
              "2\tcarol\tno-password\t-\t\n"
              "3\td\\x09x\tpassword\t-\ta\\\\b\n");
    ASSERT_EQ(Ctl({"list", "--file", file}, &out), 0) << out;
    EXPECT_EQ(out,
              "0\talice\tpassword\t-\n"
              "1\tbob\tpassword\tcurrent\n"
              "2\tcarol\tno-password\t-\n"
              "3\td\\x09x\tpassword\t-\n");
    EXPECT_EQ(out.find("abcdefgh"), std::string::npos);

    // Without --file the state folder's profile file is read.
    WriteFile(os::StateFile(kProfileFileName), FileBytes(0, {{"erin", "pw"}}));
    ASSERT_EQ(Ctl({"list"}, &out), 0) << out;
    EXPECT_EQ(out, "0\terin\tpassword\tcurrent\n");
}

TEST_F(RavelctlProfile, DecodesAFileWrittenWithAnotherBlowfish) {
    // The file comes from OpenSSL's Blowfish, so a fault shared by our encryption and decryption shows.
    const std::string file = root_ + "/other.dat";
    std::string out;
    ASSERT_EQ(test::RunCommand({"/usr/bin/python3",
                                std::string(RAVEL_TEST_SOURCE_DIR) + "/tests/platform/write_profile.py", file,
                                "1", "alice", "abcdefgh", "bob", "secret123", "carol", "x y&z"},
                               &out),
              0)
        << out;
    ASSERT_EQ(Ctl({"list", "--file", file, "--show-passwords"}, &out), 0) << out;
    EXPECT_EQ(out,
              "0\talice\tpassword\t-\tabcdefgh\n"
              "1\tbob\tpassword\tcurrent\tsecret123\n"
              "2\tcarol\tpassword\t-\tx y&z\n");
}

TEST_F(RavelctlProfile, AddAndRemoveWriteWhatTheOtherWriterWrites) {
    const std::string file = root_ + "/saved.dat";
    std::string out;
    ASSERT_EQ(test::RunCommand({test::StageDir() + "/ravelctl", "profile", "add", "--user", "alice",
                                "--password-stdin", "--file", file},
                               &out, {}, "abcdefgh\r\n"),
              0)
        << out;
    EXPECT_EQ(out, "added\n");
    ASSERT_EQ(test::RunCommand({test::StageDir() + "/ravelctl", "profile", "add", "--user", "bob",
                                "--password-stdin", "--file", file},
                               &out, {}, "secret123\n"),
              0)
        << out;
    // Byte for byte what OpenSSL's Blowfish gives (the first one added became current).
    const std::string other = root_ + "/other.dat";
    ASSERT_EQ(test::RunCommand({"/usr/bin/python3",
                                std::string(RAVEL_TEST_SOURCE_DIR) + "/tests/platform/write_profile.py",
                                other, "0", "alice", "abcdefgh", "bob", "secret123"},
                               &out),
              0)
        << out;
    EXPECT_EQ(ReadBytes(file), ReadBytes(other));
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A file others could read is narrowed on the next write; a removal prints "removed".
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    ASSERT_EQ(Ctl({"remove", "--user", "ALICE", "--file", file}, &out), 0) << out;
    EXPECT_EQ(out, "removed\n");
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(Ctl({"list", "--file", file}, &out), 0) << out;
    EXPECT_EQ(out, "0\tbob\tpassword\t-\n");
    EXPECT_EQ(Ctl({"remove", "--user", "alice", "--file", file}, &out), 1) << out;

    // Without --file the state folder's file is the one written.
    ASSERT_EQ(test::RunCommand(
                  {test::StageDir() + "/ravelctl", "profile", "add", "--user", "erin", "--password-stdin"},
                  &out, {}, "pw\n"),
              0)
        << out;
    const auto found = FindUserProfile("Erin");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->Password(), "pw");
}

TEST_F(RavelctlProfile, BadInputExitsWithTwoAndOneLine) {
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"show"},
        {"list", "extra"},
        {"list", "--file"},
        {"list", "--file", ""},
        {"list", "--bogus"},
        {"list", "--file", root_ + "/no-such-file"},
        {"list", "--file", root_},    // a folder
        {"add", "--user", "bob"},     // no --password-stdin
        {"add", "--password-stdin"},  // no --user
        {"remove", "--user", "bob", "--password-stdin"},
        {"list", "--user", "bob"},
    };
    for (const auto& args : bad) {
        std::string out;
        EXPECT_EQ(Ctl(args, &out), 2) << (args.empty() ? "" : args.back());
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
        EXPECT_EQ(out.rfind("ravelctl: ", 0), 0u) << out;
    }
    std::string out;
    EXPECT_EQ(Ctl({"list"}, &out), 2) << out;  // the state folder holds no profile file yet
    // An entry the file cannot hold, or no password line at all.
    for (const std::string& input :
         {std::string(65, 'p') + "\n", std::string("ends in a space \n"), std::string()}) {
        EXPECT_EQ(test::RunCommand(
                      {test::StageDir() + "/ravelctl", "profile", "add", "--user", "bob", "--password-stdin"},
                      &out, {}, input),
                  2)
            << out;
    }
    EXPECT_FALSE(os::PathExists(os::StateFile(kProfileFileName)));
}

}  // namespace
}  // namespace ravel
