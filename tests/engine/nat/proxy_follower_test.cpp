// Tests of the proxy client's table reading, mappings and state file, in process.
#include "modules/proxy/proxy_follower.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "platform/linux/files.h"
#include "tests/support/test_env.h"

namespace ravel::proxy {
namespace {

// Like the client test's helper, but all three values can be set, with defaults of 9000, 80 and 0.
NatMapEntry Entry(int32_t channel, const char* address, const char* name, int32_t first = 9000,
                  int32_t second = 80, int32_t third = 0) {
    NatMapEntry e{};
    e.channel = channel;
    e.firstValue = first;
    e.secondValue = second;
    e.thirdValue = third;
    std::memcpy(e.address, address, std::min(std::strlen(address), sizeof e.address - 1));
    std::memcpy(e.name, name, std::min(std::strlen(name), sizeof e.name - 1));
    return e;
}

TEST(ProxyMappings, OnlyEntriesWithADottedAddressCount) {
    struct Case {
        const char* address;
        bool counts;
    };
    const Case cases[] = {
        {"198.51.100.40", true}, {"1.2.3.4", true},   {"1.2.34", false},  {"", false},
        {"256.1.1.1", false},    {"1.2.3.4 ", false}, {"a.b.c.d", false}, {"10.0.0.1", true},
    };
    for (const auto& c : cases) {
        const NatMapEntry table[] = {Entry(4, c.address, "www.example.org")};
        EXPECT_EQ(MappingsOf(table).size(), c.counts ? 1U : 0U) << c.address;
    }

    // A full 16-byte address without terminator is no address; control characters in a name are cut out
    // of the one line the state file gives it.
    NatMapEntry unterminated = Entry(1, "", "x");
    // Fills all 16 address bytes with '1', leaving no terminator inside the array.
    std::memset(unterminated.address, '1', sizeof unterminated.address);
    const NatMapEntry table[] = {unterminated, Entry(3, "10.0.0.2", "two\nlines\tname", 1, 2, 3)};
    const auto mappings = MappingsOf(table);
    ASSERT_EQ(mappings.size(), 1U);
    // The unterminated row is dropped, leaving one mapping. Each control character in the name
    // becomes '?', so "two\nlines\tname" comes back as "two?lines?name", and channel and values
    // carry over as 3, 1, 2, 3.
    EXPECT_EQ(mappings[0], (Mapping{3, "10.0.0.2", "two?lines?name", 1, 2, 3}));
}

// The section has room beyond ten records, but `MappingsOf` reads only rows 0 to 9. Row 9 is kept
// and row 10 is ignored.
TEST(ProxyMappings, OnlyTheFirstTenRecordsAreTheTable) {
    std::vector<NatMapEntry> section(kNatMapCapacity, NatMapEntry{});
    section[9] = Entry(1, "10.0.0.9", "ninth");
    section[10] = Entry(1, "10.0.0.10", "beyond the table");
    const auto mappings = MappingsOf(section);
    ASSERT_EQ(mappings.size(), 1U);
    EXPECT_EQ(mappings[0].name, "ninth");
}

// `ReadStableTable` calls the reader until two consecutive reads agree or `maxReads` is used up.
// Traced: a,a agrees after 2 reads; a,b,b after 3; alternating a,b runs all 5 and yields none; a
// limit of 1 reads nothing at all and yields none.
TEST(ProxyTableRead, RereadsUntilTwoReadsAgree) {
    NatTable a{};
    NatTable b{};
    b[0] = Entry(4, "10.0.0.1", "b");
    struct Case {
        const char* what;
        std::vector<const NatTable*> reads;
        int maxReads;
        const NatTable* expect;  // null: none
        size_t readsTaken;
    };
    const Case cases[] = {
        {"steady", {&a, &a}, 5, &a, 2},
        {"changed between the first two reads", {&a, &b, &b}, 5, &b, 3},
        {"never the same twice", {&a, &b, &a, &b, &a}, 5, nullptr, 5},
        {"too few reads allowed", {&a, &a}, 1, nullptr, 0},
    };
    for (const auto& c : cases) {
        size_t next = 0;
        const auto got = ReadStableTable(
            [&] {
                // The index is clamped to the last entry, so reads past the list repeat the last
                // table. `next` counts every call.
                const NatTable* t = c.reads[std::min(next, c.reads.size() - 1)];
                ++next;
                return *t;
            },
            c.maxReads);
        EXPECT_EQ(next, c.readsTaken) << c.what;
        ASSERT_EQ(got.has_value(), c.expect != nullptr) << c.what;
        if (got) {
            // Tables are compared byte for byte, padding and unused text included.
            EXPECT_EQ(std::memcmp(got->data(), c.expect->data(), sizeof(NatTable)), 0) << c.what;
        }
    }
}

TEST(ProxyStateText, RoundTripsAndReadsOutsideTextWithinBounds) {
    State state;
    state.following = true;
    state.pid = 4321;
    state.clientPid = 1234;
    // The second mapping holds the `int32` extremes, with the minimum written as −2147483647−1
    // because 2147483648 does not fit in an `int`. The third has an empty name. The round trip
    // requires `ParseState(FormatState(s)) == s` for all three.
    state.mappings = {{4, "198.51.100.40", "www.nat6.example.org", 9000, 80, 0},
                      {2, "10.0.0.1", "a name with blanks", -1, 2147483647, -2147483647 - 1},
                      {1, "10.0.0.2", "", 0, 0, 0}};
    state.lastError = "the table never read the same twice";
    const std::string text = FormatState(state);
    EXPECT_NE(text.find("state=following\n"), std::string::npos) << text;
    // A mapping line gives channel, address and the three values, then the name last. A name with
    // blanks therefore stays one field.
    EXPECT_NE(text.find("mapping=4 198.51.100.40 9000 80 0 www.nat6.example.org\n"), std::string::npos);
    const auto back = ParseState(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, state);

    struct Case {
        std::string text;
        bool parses;
        size_t mappings;
    };
    // Eleven mapping lines; the parse must keep only the first ten.
    std::string eleven = "state=following\n";
    for (int i = 0; i < 11; ++i) {
        eleven += "mapping=1 10.0.0.1 0 0 0 n\n";
    }
    // Empty text, text without a `state` line and an unknown state value fail the whole parse. A
    // missing final newline is accepted. Bad mapping lines (non-numeric channel, a 300 part, too
    // few fields) and lines without a key are skipped, and one of the two mappings in the sixth
    // case survives. Text of `kMaxStateText` or more bytes fails entirely.
    const Case cases[] = {
        {"", false, 0},
        {"pid=1\nmapping=1 10.0.0.1 0 0 0 n\n", false, 0},
        {"state=maybe\n", false, 0},
        {"state=idle", true, 0},
        {"state=idle\nmapping=x 10.0.0.1 0 0 0 n\nmapping=1 10.0.0.300 0 0 0 n\nmapping=1 10.0.0.1 0 0\n",
         true, 0},
        {"state=idle\nmapping=1 10.0.0.1 0 0 99999999999 n\nnoequals\n=\nmapping=2 10.0.0.1 0 0 0\n", true,
         1},
        {eleven, true, 10},
        {"state=idle\n" + std::string(kMaxStateText, 'x'), false, 0},
    };
    for (const auto& c : cases) {
        const auto got = ParseState(c.text);
        ASSERT_EQ(got.has_value(), c.parses) << c.text.substr(0, 80);
        if (got) {
            EXPECT_EQ(got->mappings.size(), c.mappings) << c.text.substr(0, 80);
        }
    }
}

// Names are lowercased. Letters, digits and `.`, `-`, `_`, `@` stay, while every other byte
// becomes `%` and two upper-case hex digits: "/" gives `%2F` and a blank gives `%20`. "a_b" and "a
// b" therefore stay apart and no name can leave the folder. 100 'q's are cut to 64.
TEST(ProxyStateText, FileNamesStayInTheFolderAndApart) {
    EXPECT_EQ(StateFileName("Nat6"), "proxy-nat6.state");
    EXPECT_EQ(StateFileName("a.b-c_d@e"), "proxy-a.b-c_d@e.state");
    EXPECT_EQ(StateFileName("../x/y"), "proxy-..%2Fx%2Fy.state");
    EXPECT_EQ(StateFileName("a b"), "proxy-a%20b.state");
    EXPECT_NE(StateFileName("a_b"), StateFileName("a b"));
    EXPECT_EQ(StateFileName("\xE5\xBC\xA0"), "proxy-%E5%BC%A0.state");
    EXPECT_EQ(StateFileName(std::string(100, 'q')), "proxy-" + std::string(64, 'q') + ".state");
}

// Keeps every list `Follow` receives, so tests can count calls and inspect the last one.
class RecordingSink : public MappingSink {
  public:
    void Follow(const std::vector<Mapping>& mappings) override { calls.push_back(mappings); }
    std::vector<std::vector<Mapping>> calls;
};

class ProxyFollowerTest : public test::IsolatedTest {
  protected:
    std::optional<State> FileState() const {
        const auto text = os::ReadWholeFile(path_);
        return text ? ParseState(*text) : std::nullopt;
    }

    // The reader in the test returns a copy of `table_` on each call.
    NatTable table_{};
    bool flip_ = false;  // the table reads differently every time
    std::string path_;
};

TEST_F(ProxyFollowerTest, FollowsAChangeInOneCycleAndWritesOnlyChanges) {
    path_ = state_ + "/proxy-nat6.state";
    RecordingSink sink;
    // Built with a reader, the state path, the pid 4321, the client pid 1234 and the sink. While
    // `flip_` is set, each read gives row 5 a new channel from a static counter, so no two reads
    // ever agree.
    Follower follower(
        [this] {
            NatTable copy = table_;
            if (flip_) {
                static int n = 0;
                copy[5].channel = ++n;
            }
            return copy;
        },
        path_, 4321, 1234, &sink);

    // The first cycle writes the state even when nothing is mapped.
    EXPECT_FALSE(follower.Cycle());
    auto file = FileState();
    ASSERT_TRUE(file.has_value());
    EXPECT_FALSE(file->following);
    EXPECT_EQ(file->pid, 4321);
    EXPECT_EQ(file->clientPid, 1234);

    // A new mapping is in the state file after the next cycle.
    table_[0] = Entry(4, "198.51.100.40", "www.nat6.example.org");
    // A new row yields true, a state file with that mapping, and one call to the sink.
    EXPECT_TRUE(follower.Cycle());
    file = FileState();
    ASSERT_TRUE(file.has_value());
    EXPECT_TRUE(file->following);
    ASSERT_EQ(file->mappings.size(), 1U);
    EXPECT_EQ(file->mappings[0].address, "198.51.100.40");
    ASSERT_EQ(sink.calls.size(), 1U);

    // Nothing changed: the file is not rewritten (removed, it stays away), the sink hears nothing.
    ASSERT_TRUE(os::RemoveFile(path_));
    EXPECT_FALSE(follower.Cycle());
    EXPECT_FALSE(os::PathExists(path_));
    EXPECT_EQ(sink.calls.size(), 1U);

    // A table that never reads the same twice keeps the mappings and records the error.
    flip_ = true;
    EXPECT_TRUE(follower.Cycle());
    file = FileState();
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->mappings.size(), 1U);
    EXPECT_FALSE(file->lastError.empty());
    flip_ = false;

    // Emptied: idle, and the sink is told.
    table_ = NatTable{};
    EXPECT_TRUE(follower.Cycle());
    file = FileState();
    ASSERT_TRUE(file.has_value());
    EXPECT_FALSE(file->following);
    EXPECT_TRUE(file->mappings.empty());
    ASSERT_EQ(sink.calls.size(), 2U);
    EXPECT_TRUE(sink.calls.back().empty());

    table_[1] = Entry(2, "10.0.0.1", "again");
    follower.Cycle();
    // `End` writes the ended reason, clears the mappings and tells the sink there are none, even
    // after a cycle that had just found row 1 mapped.
    follower.End("terminated");
    file = FileState();
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->ended, "terminated");
    EXPECT_FALSE(file->following);
    EXPECT_TRUE(file->mappings.empty());
    EXPECT_TRUE(sink.calls.back().empty());
}

TEST_F(ProxyFollowerTest, AStateFileThatCannotBeWrittenIsTriedAgain) {
    const std::string dir = state_ + "/later";
    path_ = dir + "/proxy-nat6.state";
    // Built without a sink. The state's folder does not exist yet, so the first write fails.
    Follower follower([this] { return table_; }, path_, 1, 2);
    follower.Cycle();
    EXPECT_FALSE(os::PathExists(path_));
    std::filesystem::create_directories(dir);
    // The table is unchanged, yet this cycle writes the file once the folder exists, so a failed
    // write is not taken as written.
    follower.Cycle();
    EXPECT_TRUE(FileState().has_value());
}

}  // namespace
}  // namespace ravel::proxy
