// The NAT lists as text: the domain-names text of the requests, the channel list of NAT user names and
// the mapping list, with the entries each keeps, leaves out or stops at.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/nat/nat_lists.h"

namespace ravel {
namespace {

DomainGroup Group(const char* zone, const std::vector<std::pair<size_t, const char*>>& hosts) {
    DomainGroup g{};
    std::strcpy(g.name, zone);
    for (const auto& [slot, host] : hosts) {
        std::strcpy(g.records[slot].host, host);
    }
    return g;
}

TEST(DomainNamesText, NamedRecordsInSlotAndRecordOrder) {
    DomainGroups groups;
    EXPECT_EQ(BuildDomainNamesText(groups), "");
    groups[5] = Group("b.example", {{19, "last"}, {0, "first"}});
    groups[2] = Group("a.example", {{3, "NULL"}});
    groups[7] = Group("empty.example", {});
    EXPECT_EQ(BuildDomainNamesText(groups), "NULL.a.example,first.b.example,last.b.example");
}

TEST(NatChannelList, KeepsWellFormedEntriesInOrderAndSkipsTheRest) {
    const struct {
        const char* list;
        std::vector<std::vector<std::string>> kept;  // host, zone, channel name
        size_t skipped;
    } cases[] = {
        {"a.example.com,3;b.example.com,3",
         {{"a", "example.com", "pl_ddns3"}, {"b", "example.com", "pl_ddns3"}},
         0},
        {"www.nat4.example.com,2;", {{"www", "nat4.example.com", "pl_ddns2"}}, 0},  // trailing ';' adds none
        {"", {}, 0},
        {"NULL.zone.example,12", {{"NULL", "zone.example", "pl_ddns12"}}, 0},
        {"nocomma;x.example,1", {{"x", "example", "pl_ddns1"}}, 1},
        {".example.com,1;www.,1;nodot,1", {}, 3},  // an empty host would mark a free record slot
        {"a.example,;a.example,x1;a.example,-1;a.example,1234567890123", {}, 4},
        {"a.example,123456789012", {{"a", "example", "pl_ddns123456789012"}}, 0},  // 19 bytes: fits a record
        {"a.example,1;;b.example,2", {{"a", "example", "pl_ddns1"}, {"b", "example", "pl_ddns2"}}, 1},
        {"a.b.example,1,extra", {}, 1},  // the number is everything after the first ','
    };
    for (const auto& c : cases) {
        size_t seen = 0;
        size_t skipped = 0;
        NatListObserver observer;
        observer.entry = [&](std::string_view) { ++seen; };
        observer.skipped = [&](std::string_view, std::string_view why) {
            EXPECT_FALSE(why.empty());
            ++skipped;
        };
        const auto entries = ParseNatChannelList(c.list, observer);
        std::vector<std::vector<std::string>> kept;
        for (const auto& e : entries) {
            kept.push_back({e.host, e.zone, e.channelName});
        }
        EXPECT_EQ(kept, c.kept) << c.list;
        EXPECT_EQ(skipped, c.skipped) << c.list;
        EXPECT_EQ(seen, c.kept.size() + c.skipped) << c.list;
    }
}

std::string Entry(int n, const char* address = nullptr) {
    const std::string a = address != nullptr ? address : "198.51.100." + std::to_string(n);
    return "name" + std::to_string(n) + "," + std::to_string(n) + "," + a + "," + std::to_string(8000 + n) +
           "," + std::to_string(n % 3) + "," + std::to_string(n % 2);
}

// The table as "channel address first second third name" per filled entry, and whether the rest is zero.
std::vector<std::string> Rows(const NatMapTable& table, size_t filled) {
    std::vector<std::string> rows;
    for (size_t k = 0; k < table.size(); ++k) {
        const NatMapEntry& e = table[k];
        if (k >= filled) {
            EXPECT_TRUE(IsNatMapEntryEmpty(e)) << "entry " << k << " holds " << e.Name();
            continue;
        }
        rows.push_back(std::to_string(e.channel) + " " + std::string(e.Address()) + " " +
                       std::to_string(e.firstValue) + " " + std::to_string(e.secondValue) + " " +
                       std::to_string(e.thirdValue) + " " + std::string(e.Name()));
    }
    return rows;
}

TEST(NatMapList, FillsEntriesWithDottedAddressesAndLeavesNoTraceOfOthers) {
    const struct {
        std::string list;
        std::vector<std::string> rows;
        size_t skipped;
    } cases[] = {
        {"nat5.example.net,1,198.51.100.30,8080,80,0;ssh.nat5.example.net,1,198.51.100.30,2222,22,1",
         {"1 198.51.100.30 8080 80 0 nat5.example.net", "1 198.51.100.30 2222 22 1 ssh.nat5.example.net"},
         0},
        // Trailing ';' adds no entry.
        {Entry(1) + ";", {"1 198.51.100.1 8001 1 1 name1"}, 0},
        // A six-character address does not count: the next entry takes its slot, nothing of it stays.
        {Entry(1, "1.2.34") + ";" + Entry(2), {"2 198.51.100.2 8002 2 0 name2"}, 1},
        {Entry(2) + ";" + Entry(1, "1.2.34"), {"2 198.51.100.2 8002 2 0 name2"}, 1},
        // "1.2.3.4" is a dotted address, seven characters long: it counts.
        {Entry(4, "1.2.3.4"), {"4 1.2.3.4 8004 1 0 name4"}, 0},
        // Fields 5 and 6 absent or empty are 0; fields after the sixth are ignored.
        {"n,7,192.0.2.1,5", {"7 192.0.2.1 5 0 0 n"}, 0},
        {"n,7,192.0.2.1,5,,", {"7 192.0.2.1 5 0 0 n"}, 0},
        {"n,7,192.0.2.1,5,6,7,8,9", {"7 192.0.2.1 5 6 7 n"}, 0},
        {",-3,192.0.2.1,-5", {"-3 192.0.2.1 -5 0 0 "}, 0},
        // Values that are not decimal 32-bit numbers, bad addresses and overlong names leave the entry out.
        {"n,x,192.0.2.1,5;n,1,192.0.2.1,5x;n,1,192.0.2.1,5,+6;n,1,192.0.2.1,5,6,99999999999;"
         "n,1,192.0.2.256,5;n,1,host.example,5;" +
             std::string(256, 'n') + ",1,192.0.2.1,5",
         {},
         7},
        {std::string(255, 'n') + ",1,192.0.2.1,5", {"1 192.0.2.1 5 0 0 " + std::string(255, 'n')}, 0},
        {"", {}, 0},
    };
    for (const auto& c : cases) {
        NatMapTable table;
        std::memset(&table, 0x5A, sizeof table);  // every byte must be written
        size_t filled = 99;
        size_t skipped = 0;
        NatListObserver observer;
        observer.skipped = [&](std::string_view, std::string_view) { ++skipped; };
        EXPECT_EQ(ParseNatMapList(c.list, table, filled, observer), NatMapParse::Complete) << c.list;
        EXPECT_EQ(filled, c.rows.size()) << c.list;
        EXPECT_EQ(Rows(table, filled), c.rows) << c.list;
        EXPECT_EQ(skipped, c.skipped) << c.list;
    }
}

TEST(NatMapList, ElevenEntriesKeepTheFirstTenAndReadNoFurther) {
    std::string list;
    std::vector<std::string> rows;
    for (int n = 1; n <= 11; ++n) {
        list += Entry(n) + ";";
        if (n <= 10) {
            rows.push_back(std::to_string(n) + " 198.51.100." + std::to_string(n) + " " +
                           std::to_string(8000 + n) + " " + std::to_string(n % 3) + " " +
                           std::to_string(n % 2) + " name" + std::to_string(n));
        }
    }
    list += "short";  // never read: the table is full before it
    size_t seen = 0;
    NatListObserver observer;
    observer.entry = [&](std::string_view) { ++seen; };
    NatMapTable table{};
    size_t filled = 0;
    EXPECT_EQ(ParseNatMapList(list, table, filled, observer), NatMapParse::Complete);
    EXPECT_EQ(filled, 10u);
    EXPECT_EQ(Rows(table, filled), rows);
    EXPECT_EQ(seen, 10u);
}

TEST(NatMapList, AnEntryOfFewerThanFourFieldsEndsTheParseWithAnEmptyTable) {
    const std::string lists[] = {
        "name,5,198.51.100.30",                      // three fields: a name, 5 and an address
        Entry(1) + ";" + Entry(2) + ";x,1,1.2.3.4",  // after good entries
        Entry(1) + ";;" + Entry(2),                  // an empty entry between two
        "n,1,192.0.2.1,",                            // a ',' at the very end adds no field
        "garbage",
    };
    for (const auto& list : lists) {
        NatMapTable table{};
        size_t filled = 7;
        EXPECT_EQ(ParseNatMapList(list, table, filled), NatMapParse::ShortEntry) << list;
        EXPECT_EQ(filled, 0u);
        EXPECT_EQ(Rows(table, 0), std::vector<std::string>{}) << list;
    }
}

TEST(NatMapList, FirstMappingNeedsADottedAddressWithinItsField) {
    NatMapTable table{};
    EXPECT_EQ(FirstNatMapping(table), table.size());
    std::strcpy(table[0].address, "1.2.34");
    std::strcpy(table[1].address, "1.2.3.4");
    EXPECT_FALSE(IsNatMapped(table[0]));
    EXPECT_TRUE(IsNatMapped(table[1]));
    EXPECT_EQ(FirstNatMapping(table), 1u);
    // A field filled to its end without a terminator (another process wrote it) is read within its bytes.
    std::memset(table[1].address, '1', sizeof table[1].address);
    EXPECT_FALSE(IsNatMapped(table[1]));
    EXPECT_EQ(FirstNatMapping(table), table.size());
    EXPECT_FALSE(IsNatMapEntryEmpty(table[0]));
    EXPECT_TRUE(IsNatMapEntryEmpty(table[9]));
}

}  // namespace
}  // namespace ravel
