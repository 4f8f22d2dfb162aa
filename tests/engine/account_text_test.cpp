// The account's text formats: login values, domain lists, the submission text and the expiry rule.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/account/account_text.h"

namespace ravel {
namespace {

const std::string kFullReply =
    "key=101ns1.example.net-abc&randText=r4nd&NS=ns1.example.net|ns2.example.net&sid=S123"
    "%example.com,2020-01-01,2030-12-31|www,1.2.3.4,A,1";

// Switches as a settings store would hand them out: "10" stored for www.example.com, defaults on.
struct FakeOptions {
    std::map<std::string, std::pair<bool, bool>> stored;
    std::vector<std::string> asked;

    DomainOptionLoader Loader() {
        return [this](std::string_view fullName, bool& served, bool& localIP) {
            asked.emplace_back(fullName);
            const auto it = stored.find(std::string(fullName));
            served = it == stored.end() || it->second.first;
            localIP = it == stored.end() || it->second.second;
        };
    }
    DomainOptionSaver Saver() {
        return [this](std::string_view fullName, bool served, bool localIP) {
            stored[std::string(fullName)] = {served, localIP};
        };
    }
};

DomainGroups Parse(std::string_view text, bool* clearExpired = nullptr) {
    FakeOptions options;
    DomainGroups groups;
    bool clear = false;
    EXPECT_TRUE(ParseDomainList(text, groups, clear, options.Loader()));
    if (clearExpired != nullptr) {
        *clearExpired = clear;
    }
    return groups;
}

size_t GroupCount(const DomainGroups& groups) {
    size_t n = 0;
    for (const auto& g : groups) {
        n += g ? 1 : 0;
    }
    return n;
}

TEST(SplitPiecesTest, FollowsTheOneSplittingRule) {
    const struct {
        const char* text;
        std::vector<std::string_view> pieces;
    } cases[] = {
        {"", {}},          {"a", {"a"}},
        {"a,", {"a"}},                                // a delimiter at the very end adds no piece
        {",", {""}},       {"a,,b", {"a", "", "b"}},  // an empty piece between two delimiters counts
        {",a", {"", "a"}}, {"a,,", {"a", ""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SplitPieces(c.text, ','), c.pieces) << c.text;
    }
}

TEST(LoginKeysTest, FullReplyFillsTheFourValues) {
    LoginKeys keys;
    std::memset(&keys, 'x', sizeof keys);
    ParseLoginKeys(kFullReply, keys);
    EXPECT_EQ(keys.Key(), "101ns1.example.net-abc");
    EXPECT_EQ(keys.RandText(), "r4nd");
    EXPECT_EQ(keys.NameServers(), "ns1.example.net|ns2.example.net");
    EXPECT_EQ(keys.Sid(), "S123");
    // The record is zeroed first: nothing of the old content survives behind the texts.
    EXPECT_EQ(keys.key[sizeof keys.key - 1], '\0');
    EXPECT_EQ(keys.sid[sizeof keys.sid - 1], '\0');
}

TEST(LoginKeysTest, NamesWithoutCaseOthersIgnoredMissingEmpty) {
    const struct {
        const char* reply;
        const char* key;
        const char* randText;
        const char* ns;
        const char* sid;
    } cases[] = {
        {"KEY=040nat-q&Sid=z&other=1&ns=a|b", "040nat-q", "", "a|b", "z"},
        {"sid=only", "", "", "", "only"},
        {"", "", "", "", ""},
        {"key=abc", "abc", "", "", ""},                // no '%': the whole text is the login values
        {"key&randText=&sid=q==", "", "", "", "q=="},  // a value is everything after the first '='
        {"key=a%key=b", "a", "", "", ""},              // only the part before the first '%'
        {"&&key=k&&", "k", "", "", ""},
    };
    for (const auto& c : cases) {
        LoginKeys keys;
        ParseLoginKeys(c.reply, keys);
        EXPECT_EQ(keys.Key(), c.key) << c.reply;
        EXPECT_EQ(keys.RandText(), c.randText) << c.reply;
        EXPECT_EQ(keys.NameServers(), c.ns) << c.reply;
        EXPECT_EQ(keys.Sid(), c.sid) << c.reply;
    }
}

TEST(LoginKeysTest, OverLongValuesAreCutAtTheFieldOnACharacterBoundary) {
    const std::string longKey(80, 'k');
    std::string longNs;
    for (int i = 0; i < 100; ++i) {
        longNs += "\xC3\xA9";  // two-byte character: 127 bytes would split the 64th
    }
    LoginKeys keys;
    ParseLoginKeys(
        "key=" + longKey + "&randText=0123456789ABC&NS=" + longNs + "&sid=" + std::string(300, 's'), keys);
    EXPECT_EQ(keys.Key(), std::string(49, 'k'));
    EXPECT_EQ(keys.RandText(), "012345678");
    EXPECT_EQ(keys.NameServers().size(), 126u);
    EXPECT_EQ(keys.NameServers(), longNs.substr(0, 126));
    EXPECT_EQ(keys.Sid(), std::string(99, 's'));
}

TEST(DomainListTest, LoginReplyGivesOneGroupWithOneRecord) {
    FakeOptions options;
    options.stored["www.example.com"] = {true, false};
    DomainGroups groups;
    bool clearExpired = false;
    ASSERT_TRUE(ParseDomainList(kFullReply, groups, clearExpired, options.Loader()));
    ASSERT_EQ(GroupCount(groups), 1u);
    const DomainGroup& g = *groups[0];
    EXPECT_EQ(g.Name(), "example.com");
    EXPECT_EQ(g.StartDate(), "2020-01-01");
    EXPECT_EQ(g.Expiry(), "2030-12-31");
    const DomainRecord& r = g.records[0];
    EXPECT_EQ(r.Host(), "www");
    EXPECT_EQ(r.Address(), "1.2.3.4");
    EXPECT_EQ(r.Tag(), "A");
    EXPECT_EQ(r.flagChar, '1');
    EXPECT_EQ(r.dirty, 0);
    EXPECT_EQ(r.bServed, 1);
    EXPECT_EQ(r.bLocalIP, 0);
    EXPECT_TRUE(g.records[1].IsFree());
    EXPECT_TRUE(clearExpired);
    EXPECT_EQ(options.asked, std::vector<std::string>{"www.example.com"});
}

TEST(DomainListTest, BareListsAndKeyTextsWithoutPercentAreParsedAsGroups) {
    // A bare list with two groups; missing fields stay empty.
    auto groups = Parse("a.com,2020-01-01,2030-01-01|www,1.1.1.1,A,1|ftp,2.2.2.2#b.net,x|@");
    ASSERT_EQ(GroupCount(groups), 2u);
    EXPECT_EQ(groups[0]->records[1].Host(), "ftp");
    EXPECT_EQ(groups[0]->records[1].Tag(), "");
    EXPECT_EQ(groups[0]->records[1].flagChar, '\0');
    EXPECT_EQ(groups[1]->Name(), "b.net");
    EXPECT_EQ(groups[1]->StartDate(), "x");
    EXPECT_EQ(groups[1]->Expiry(), "");
    EXPECT_EQ(groups[1]->records[0].Host(), "@");

    // "key=" with no '%': the text itself is the group list.
    groups = Parse("key=abc&sid=1|www,1.1.1.1,t,1");
    ASSERT_EQ(GroupCount(groups), 1u);
    EXPECT_EQ(groups[0]->Name(), "key=abc&sid=1");
    EXPECT_EQ(groups[0]->records[0].Host(), "www");

    // A list that merely contains '%' without "key=" keeps its first part.
    groups = Parse("a.com,1,2|www%b.com,1,2|ftp");
    ASSERT_EQ(GroupCount(groups), 1u);
    EXPECT_EQ(groups[0]->Name(), "a.com");
}

TEST(DomainListTest, EmptyTextChangesNothingAndAnyOtherTextReplacesAllGroups) {
    FakeOptions options;
    DomainGroups groups = Parse("a.com,1,2|www#b.com,1,2|www");
    bool clearExpired = false;
    EXPECT_FALSE(ParseDomainList("", groups, clearExpired, options.Loader()));
    EXPECT_EQ(GroupCount(groups), 2u);

    // A login reply with an empty domain list gives no groups (not a group named by the login values).
    EXPECT_TRUE(ParseDomainList("key=k&sid=s%", groups, clearExpired, options.Loader()));
    EXPECT_EQ(GroupCount(groups), 0u);
    EXPECT_FALSE(clearExpired);

    groups = Parse("key=k%%b.com,1,2|www");  // the list is the second part, here empty
    EXPECT_EQ(GroupCount(groups), 0u);
    groups = Parse("key=k%a.com,1,2|www%b.com,1,2|www");
    ASSERT_EQ(GroupCount(groups), 1u);
    EXPECT_EQ(groups[0]->Name(), "a.com");
}

TEST(DomainListTest, ExpiredMarkerRules) {
    const struct {
        const char* list;
        bool clears;
    } cases[] = {
        {"a.com,1,2|expired,0.0.0.0,,", false},                 // the only record is the marker
        {"a.com,1,2|expired#b.com,1,2|www,1.1.1.1,A,1", true},  // followed by a normal group
        {"a.com,1,2|www|expired", false},                       // the last record decides
        {"a.com,1,2|expired|www", true},
        {"a.com,1,2", false},         // no records: unchanged
        {"a.com,1,2|Expired", true},  // exactly "expired"
        {"a.com,1,2||", true},        // an empty record is still a last record
    };
    for (const auto& c : cases) {
        bool clears = false;
        Parse(c.list, &clears);
        EXPECT_EQ(clears, c.clears) << c.list;
    }
}

TEST(DomainListTest, GroupsAfterTheTenthAndRecordsAfterTheTwentiethAreLeftOut) {
    std::string list;
    for (int i = 0; i < 11; ++i) {
        list += (i > 0 ? "#" : "") + std::string("z") + std::to_string(i) + ".com,1,2|www,1.1.1.1,A,1";
    }
    auto groups = Parse(list);
    ASSERT_EQ(GroupCount(groups), 10u);
    EXPECT_EQ(groups[9]->Name(), "z9.com");

    std::string big = "big.com,1,2";
    for (int i = 0; i < 21; ++i) {
        big += "|h" + std::to_string(i) + ",1.1.1." + std::to_string(i) + ",A,1";
    }
    groups = Parse(big);
    ASSERT_EQ(GroupCount(groups), 1u);
    EXPECT_EQ(groups[0]->records[19].Host(), "h19");
}

TEST(DomainListTest, OverLongFieldsAreCutWithoutTouchingTheirNeighbours) {
    std::string zone;
    for (int i = 0; i < 150; ++i) {
        zone += "\xE4\xB8\xAD";  // three-byte character; 199 bytes would split the 67th
    }
    const std::string list = zone + "," + std::string(50, 'd') + "," + std::string(40, 'e') + "|" +
                             std::string(40, 'h') + "," + std::string(40, '9') + "," + std::string(30, 't') +
                             ",xyz|next,2.2.2.2,B,0";
    auto groups = Parse(list);
    ASSERT_TRUE(groups[0]);
    const DomainGroup& g = *groups[0];
    EXPECT_EQ(g.Name(), zone.substr(0, 198));
    EXPECT_EQ(g.StartDate(), std::string(29, 'd'));
    EXPECT_EQ(g.Expiry(), std::string(29, 'e'));
    EXPECT_EQ(g.records[0].Host(), std::string(29, 'h'));
    EXPECT_EQ(g.records[0].Address(), std::string(29, '9'));
    EXPECT_EQ(g.records[0].Tag(), std::string(19, 't'));
    EXPECT_EQ(g.records[0].flagChar, 'x');
    EXPECT_EQ(g.records[0].bServed, 1);
    EXPECT_EQ(g.records[1].Host(), "next");
    EXPECT_EQ(g.records[1].Address(), "2.2.2.2");
}

// A group of records with the given dirty and bLocalIP switches.
DomainGroup MakeGroup(const std::string& zone,
                      const std::vector<std::tuple<std::string, int, int>>& records) {
    DomainGroup g{};
    CopyToField(g.name, sizeof g.name, zone);
    CopyToField(g.startDate, sizeof g.startDate, "2020-01-01");
    CopyToField(g.expiry, sizeof g.expiry, "2030-12-31");
    for (size_t i = 0; i < records.size(); ++i) {
        DomainRecord& r = g.records[i];
        CopyToField(r.host, sizeof r.host, std::get<0>(records[i]));
        CopyToField(r.address, sizeof r.address, "9.8.7.6");
        CopyToField(r.tag, sizeof r.tag, "A");
        r.flagChar = '1';
        r.bServed = 1;
        r.dirty = std::get<1>(records[i]);
        r.bLocalIP = std::get<2>(records[i]);
    }
    return g;
}

TEST(UnParseTest, SendsDirtyLocalRecordsAndStoresEverySwitch) {
    DomainGroups groups;
    groups[0] = MakeGroup("a.com", {{"www", 0, 1}, {"ftp", 1, 0}});  // nothing to send
    groups[2] = MakeGroup("c.com", {{"www", 1, 1}, {"mail", 0, 1}, {"api", 1, 1}});
    groups[2]->records[2].flagChar = '\0';
    FakeOptions options;
    std::string out;
    EXPECT_EQ(UnParse(groups, out, options.Saver()), 0u);
    // Only slot 2 has something to send, so the text begins with its '#'.
    EXPECT_EQ(out, "#c.com,2020-01-01,2030-12-31|www,9.8.7.6,A,1|api,9.8.7.6,A,");
    // The dirty record with bLocalIP 0 is not sent, but its switches are stored like every other.
    const std::map<std::string, std::pair<bool, bool>> expected = {
        {"www.a.com", {true, true}},  {"ftp.a.com", {true, false}}, {"www.c.com", {true, true}},
        {"mail.c.com", {true, true}}, {"api.c.com", {true, true}},
    };
    EXPECT_EQ(options.stored, expected);
}

TEST(UnParseTest, TwoGroupsJoinWithHashAndNothingDirtyGivesEmptyText) {
    DomainGroups groups;
    groups[0] = MakeGroup("a.com", {{"www", 1, 1}});
    groups[1] = MakeGroup("b.com", {{"@", 1, 1}});
    FakeOptions options;
    std::string out = "stale";
    UnParse(groups, out, options.Saver());
    EXPECT_EQ(out, "a.com,2020-01-01,2030-12-31|www,9.8.7.6,A,1#b.com,2020-01-01,2030-12-31|@,9.8.7.6,A,1");

    groups[0]->records[0].dirty = 0;
    groups[1]->records[0].dirty = 0;
    UnParse(groups, out, options.Saver());
    EXPECT_EQ(out, "");
}

TEST(UnParseTest, FullTextLeavesOutWholeRecordsOnly) {
    // Ten groups of twenty long dirty records: far more than the text can carry.
    DomainGroups groups;
    for (size_t s = 0; s < kMaxDomainGroups; ++s) {
        std::vector<std::tuple<std::string, int, int>> records;
        for (int i = 0; i < 20; ++i) {
            records.emplace_back("host" + std::to_string(i) + std::string(20, 'x'), 1, 1);
        }
        groups[s] = MakeGroup("zone" + std::to_string(s) + ".example.com", records);
    }
    FakeOptions options;
    std::string out;
    const size_t leftOut = UnParse(groups, out, options.Saver());
    EXPECT_LE(out.size(), kMaxSubmissionText);
    EXPECT_GT(leftOut, 0u);
    EXPECT_EQ(options.stored.size(), 200u);  // every switch is stored, sent or not

    // Every record in the text is whole: parsed back it matches its original field by field.
    FakeOptions reread;
    DomainGroups back;
    bool clearExpired = false;
    ASSERT_TRUE(ParseDomainList(out, back, clearExpired, reread.Loader()));
    size_t sent = 0;
    for (const auto& g : back) {
        if (!g) {
            continue;
        }
        for (const DomainRecord& r : g->records) {
            if (r.IsFree()) {
                continue;
            }
            ++sent;
            const DomainRecord* original = nullptr;
            for (const auto& o : groups) {
                if (o->Name() == g->Name()) {
                    for (const DomainRecord& cand : o->records) {
                        original = cand.Host() == r.Host() ? &cand : original;
                    }
                }
            }
            ASSERT_NE(original, nullptr) << r.Host();
            EXPECT_EQ(r.Address(), original->Address());
            EXPECT_EQ(r.Tag(), original->Tag());
            EXPECT_EQ(r.flagChar, original->flagChar);
        }
    }
    EXPECT_EQ(sent + leftOut, 200u);
}

std::time_t LocalTime(int year, int month, int day, int hour, int minute) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

TEST(ExpiryTest, DaysLeftAndTheExpiredRule) {
    const std::time_t now = LocalTime(2024, 6, 15, 12, 0);
    const struct {
        const char* expiry;
        std::optional<long long> days;
    } cases[] = {
        {"2024-06-15", 0},  // today: less than one day remains
        {"2024-06-16", 1},
        {"2024-06-14", 0},  // yesterday: -12 hours truncates toward zero
        {"2024-06-13", -1},
        {"2025-06-15", 365},
        {"9999-12-31", std::nullopt},  // never
        {"2024-06", std::nullopt},     // two parts
        {"", std::nullopt},
        {"2024-13-01", std::nullopt},  // outside the handled ranges
        {"1899-01-01", std::nullopt},
        {"2024-06-00", std::nullopt},
        {"junk-xx-yy", std::nullopt},
        {"2024-06-16-", 1},  // a trailing '-' adds no part
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ExpiryDaysLeft(c.expiry, now), c.days) << c.expiry;
    }
    // Late in the evening, today still counts as expired.
    EXPECT_EQ(ExpiryDaysLeft("2024-06-15", LocalTime(2024, 6, 15, 23, 59)), 0);
    EXPECT_EQ(ExpiryDaysLeft("2024-06-16", LocalTime(2024, 6, 15, 23, 59)), 1);

    DomainGroups groups;
    groups[0] = MakeGroup("never.com", {});
    CopyToField(groups[0]->expiry, sizeof groups[0]->expiry, "9999-12-31");
    groups[3] = MakeGroup("later.com", {});
    CopyToField(groups[3]->expiry, sizeof groups[3]->expiry, "2024-06-16");
    EXPECT_FALSE(HaveExpiredDomain(groups, now));
    CopyToField(groups[3]->expiry, sizeof groups[3]->expiry, "2024-06-15");
    EXPECT_TRUE(HaveExpiredDomain(groups, now));
}

}  // namespace
}  // namespace ravel
