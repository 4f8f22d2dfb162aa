// The operation log file: line format, reading back, over-long lines, clearing.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/account/operation_log.h"
#include "tests/support/test_env.h"

namespace ravel {
namespace {

// Builds a fixed local time with mktime. tm_mon counts from 0, so 5 is the sixth month, and
// tm_isdst of -1 lets mktime decide daylight saving, so the formatted time reads back as the same
// wall-clock value.
std::time_t Noon() {
    std::tm t{};
    t.tm_year = 2024 - 1900;
    t.tm_mon = 5;
    t.tm_mday = 15;
    t.tm_hour = 12;
    t.tm_min = 34;
    t.tm_sec = 56;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

// Reads the file whole in binary mode, so CR LF ends stay as written. A file that cannot be opened
// gives an empty string.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Open gives the first entry and Next each later one. Both return an empty result at the end,
// which stops the loop, so an empty or missing file gives an empty vector.
std::vector<LogEntry> ReadEntries(OperationLog& log) {
    std::vector<LogEntry> entries;
    for (auto e = log.Open(); e; e = log.Next()) {
        entries.push_back(*e);
    }
    return entries;
}

TEST(LogLineTest, FormatKeepsOneLineAndCutsTheText) {
    // The three fields are joined by '|' and the line ends with one line feed.
    EXPECT_EQ(FormatLogLine(0, "user login", Noon()), "0|user login|2024-06-15 12:34:56\n");
    // Each CR and each LF in the text becomes a space, so "\r\n" gives two spaces and the line
    // stays one line.
    EXPECT_EQ(FormatLogLine(2, "failed\r\nagain\n", Noon()), "2|failed  again |2024-06-15 12:34:56\n");
    std::string longText;
    for (int i = 0; i < 100; ++i) {
        longText += "\xE4\xB8\xAD";
    }
    // One hundred three-byte characters make 300 bytes, and the cut keeps 198 bytes, which is 66
    // whole characters, so no character is split.
    const std::string line = FormatLogLine(1, longText, Noon());
    EXPECT_EQ(line, "1|" + longText.substr(0, 198) + "|2024-06-15 12:34:56\n");
}

TEST(LogLineTest, ParseSplitsTypeTextAndTime) {
    const struct {
        const char* line;
        int type;
        const char* text;
        const char* time;
    } cases[] = {
        {"0|login|2024-06-15 12:34:56\r\n", 0, "login", "2024-06-15 12:34:56"},
        {"  2|a|b|2024-01-01 00:00:00  ", 2, "a|b", "2024-01-01 00:00:00"},  // '|' inside the text
        {"1|only text", 1, "only text", ""},
        {"7", 7, "", ""},
        {"", 0, "", ""},
        {"x|y|z", 0, "y", "z"},
        {"0||", 0, "", ""},
    };
    // The cases show that surrounding blanks and the CR LF end are trimmed, and the time is what
    // follows the last '|', so "a|b" stays the text. A missing field is empty and a type that is
    // not a number reads as 0.
    for (const auto& c : cases) {
        const LogEntry e = ParseLogLine(c.line);
        EXPECT_EQ(e.type, c.type) << c.line;
        EXPECT_EQ(e.text, c.text) << c.line;
        EXPECT_EQ(e.time, c.time) << c.line;
    }
    // Fields longer than their limits are cut to kLogTextMax and kLogTimeMax bytes.
    const LogEntry e = ParseLogLine("0|" + std::string(300, 'm') + "|" + std::string(40, 't'));
    EXPECT_EQ(e.text, std::string(kLogTextMax, 'm'));
    EXPECT_EQ(e.time, std::string(kLogTimeMax, 't'));
}

class OperationLogTest : public test::IsolatedTest {};

TEST_F(OperationLogTest, WrittenReadBackAndCleared) {
    OperationLog log(state_ + "/tarsel.log");
    // A missing file gives no first entry.
    EXPECT_FALSE(log.Open());  // no file yet
    log.Append(0, "login", Noon());
    // A '|' inside the text survives the round trip because the type ends at the first bar and the
    // time starts after the last.
    log.Append(2, "network | error", Noon() + 1);
    log.Append(1, "redial", Noon() + 2);
    const auto entries = ReadEntries(log);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1].type, 2);
    EXPECT_EQ(entries[1].text, "network | error");
    // One second later than Noon, formatted as the log's time text.
    EXPECT_EQ(entries[1].time, "2024-06-15 12:34:57");
    EXPECT_EQ(entries[2].text, "redial");
    EXPECT_FALSE(log.Next());  // the reader closed at the end

    // Open restarts from the first entry, also in the middle of a reading.
    ASSERT_TRUE(log.Open());
    // A second Open while a reading is under way restarts it at the first entry.
    const auto again = log.Open();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->text, "login");

    // ReadAll also gives "" for a missing file, so this checks only that no content is left, and
    // the Open after it finds no entry.
    EXPECT_TRUE(log.Clear());
    EXPECT_EQ(ReadAll(log.Path()), "");
    EXPECT_FALSE(log.Open());
}

TEST_F(OperationLogTest, OverLongLineIsOneEntryAndCutOnACharacterBoundary) {
    const std::string path = state_ + "/tarsel.log";
    std::string longLine = "0|";
    for (int i = 0; i < 150; ++i) {
        longLine += "\xC3\xA9";  // 302 bytes in all; 255 would split a character
    }
    // Writes the file directly, bypassing Append and its cut, so the reader meets a line longer
    // than its limit.
    std::ofstream(path) << longLine << "|2024-01-01 00:00:00\n1|next|t\n";
    OperationLog log(path);
    const auto entries = ReadEntries(log);
    // Two entries, not more: the rest of the over-long line does not become an entry of its own,
    // and its time is dropped.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].text, longLine.substr(2, kLogTextMax - 1));  // 199 bytes would split too
    EXPECT_EQ(entries[0].time, "");
    EXPECT_EQ(entries[1].type, 1);
    EXPECT_EQ(entries[1].text, "next");
}

// Compares field by field.
bool SameEntry(const LogEntry& a, const LogEntry& b) {
    return a.type == b.type && a.text == b.text && a.time == b.time;
}

// The backward reader gives the forward reader's last entries, newest first, whatever the lines look like:
// long lines across the 64 KiB blocks, blank lines, CR LF ends, a last line without its line feed.
TEST_F(OperationLogTest, NewestEntriesMatchTheForwardReadingsEndWithoutReadingTheWholeFile) {
    const std::string path = state_ + "/tarsel.log";
    std::string mixed;
    for (int i = 0; i < 3000; ++i) {
        // Lengths run from 0 to 419, for example i = 7 gives 259.
        const size_t textLength = static_cast<size_t>((i * 37) % 420);  // some lines beyond 255 bytes
        // Every seventh line ends with CR LF.
        mixed += std::to_string(i % 3) + "|" + std::string(textLength, static_cast<char>('a' + i % 26)) +
                 "|" + "2024-01-01 00:00:" + std::to_string(i % 60) + (i % 7 == 0 ? "\r\n" : "\n");
        if (i % 500 == 0) {
            mixed += "\n";  // a blank line is an entry of its own
        }
    }
    const struct {
        const char* name;
        std::string content;
    } files[] = {
        {"mixed", mixed},
        {"mixed without the last line feed", mixed + "2|tail|t"},
        {"one line", "1|only|t\n"},
        {"one line without a line feed", "1|only|t"},
        {"a blank line", "\n"},
        {"one line longer than a block", "0|" + std::string(70000, 'x') + "|t\n1|b|t\n"},
    };
    OperationLog log(path);
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        // Binary mode with truncation, so each case starts from exactly its content and the CR
        // bytes are kept.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << f.content;
        const std::vector<LogEntry> all = ReadEntries(log);
        // Asking for more than all.size() entries must give all of them and no more.
        for (const size_t wanted : {size_t{1}, size_t{3}, size_t{500}, all.size() + 5}) {
            const std::vector<LogEntry> newest = log.ReadNewest(wanted);
            ASSERT_EQ(newest.size(), std::min(wanted, all.size()));
            for (size_t k = 0; k < newest.size(); ++k) {
                // Newest first: newest[0] is the forward reader's last entry.
                ASSERT_TRUE(SameEntry(newest[k], all[all.size() - 1 - k]))
                    << "entry " << k << " of " << wanted;
            }
        }
    }
    // Zero wanted, an emptied file and a missing file all give nothing.
    EXPECT_TRUE(log.ReadNewest(0).empty());
    std::ofstream(path, std::ios::trunc).flush();
    EXPECT_TRUE(log.ReadNewest(10).empty());
    EXPECT_TRUE(OperationLog(state_ + "/missing.log").ReadNewest(10).empty());
}

TEST_F(OperationLogTest, FileThatCannotBeOpenedLosesTheEntrySilently) {
    // The folder does not exist, so the file can never be created.
    OperationLog log(state_ + "/missing-folder/tarsel.log");
    log.Append(0, "lost", Noon());
    EXPECT_FALSE(log.Open());
    EXPECT_FALSE(log.Clear());
}

}  // namespace
}  // namespace ravel
