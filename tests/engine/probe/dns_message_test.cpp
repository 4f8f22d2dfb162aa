// The readers of outside input under name resolution: DNS replies, resolv.conf texts, name cache values.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/dns_message.h"
#include "engine/probe/name_cache.h"
#include "tests/engine/probe/scripted_dns.h"

namespace ravel {
namespace {

using namespace std::string_literals;
using test::ARecord;
using test::BuildDnsReplyFor;
using test::CnameRecord;
using test::DnsScript;

// Passes the vector's data and size to the parser.
std::optional<DnsReply> Parse(const std::vector<uint8_t>& bytes) {
    return ParseDnsReply(bytes.data(), bytes.size());
}

TEST(DnsReplyTest, KeepsEveryARecordWithItsSectionInMessageOrder) {
    DnsScript script;
    script.answer = {CnameRecord("@", "real.example.test"), ARecord("real.example.test", "10.0.0.1"),
                     ARecord("real.example.test", "10.0.0.2")};
    script.authority = {ARecord("ns.example.test", "10.0.0.3")};
    script.additional = {ARecord("ns.example.test", "10.0.0.4")};
    const auto reply = Parse(BuildDnsReplyFor("www.example.test", script));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rcode, 0u);
    // Five records in all, counted over the three sections: one CNAME and four A records, of which
    // only the A records are kept.
    EXPECT_EQ(reply->recordCount, 5u);
    ASSERT_EQ(reply->aRecords.size(), 4u);
    const std::vector<std::pair<DnsSection, std::string>> expected = {{DnsSection::Answer, "10.0.0.1"},
                                                                      {DnsSection::Answer, "10.0.0.2"},
                                                                      {DnsSection::Authority, "10.0.0.3"},
                                                                      {DnsSection::Additional, "10.0.0.4"}};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(reply->aRecords[i].section, expected[i].first) << i;
        EXPECT_EQ(reply->aRecords[i].address, expected[i].second) << i;
    }
}

TEST(DnsReplyTest, SkipsRecordsThatAreNotInternetAddresses) {
    DnsScript script;
    auto chaos = ARecord("@", "10.0.0.9");
    // A record that is not of class IN (1) is counted but not kept.
    chaos.cls = 3;  // class CH
    auto wide = ARecord("@", "10.0.0.8");
    wide.data.push_back(0);  // five data bytes: not an IPv4 address
    script.answer = {chaos, wide, ARecord("@", "10.0.0.7")};
    // An error rcode is passed through, and the message still parses.
    script.rcode = 3;
    const auto reply = Parse(BuildDnsReplyFor("a.test", script));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rcode, 3u);
    EXPECT_EQ(reply->recordCount, 3u);
    ASSERT_EQ(reply->aRecords.size(), 1u);
    EXPECT_EQ(reply->aRecords[0].address, "10.0.0.7");
}

TEST(DnsReplyTest, RefusesMalformedMessagesWithoutReadingPastTheEnd) {
    DnsScript script;
    script.answer = {ARecord("@", "10.0.0.1")};
    const auto good = BuildDnsReplyFor("a.test", script);
    ASSERT_TRUE(Parse(good));

    // Every cut of a good reply is refused (the record's data is the last byte). Each cut lies in an
    // allocation of exactly its size, so that AddressSanitizer catches a read past the given size.
    for (size_t size = 0; size < good.size(); ++size) {
        // Exactly size bytes, with no slack past the end.
        const auto cut = std::make_unique<uint8_t[]>(size);
        std::copy_n(good.begin(), size, cut.get());
        EXPECT_FALSE(ParseDnsReply(cut.get(), size)) << size;
    }
    auto query = good;
    // Byte 2 is the first flag byte of the 12-byte header, and its top bit is QR.
    query[2] &= 0x7F;  // QR clear: a query, not a reply
    EXPECT_FALSE(Parse(query));

    auto longData = good;
    // The rdlength field takes the two bytes before the four address bytes, so its low byte sits 5
    // bytes from the end.
    longData[longData.size() - 5] = 5;  // rdlength 5 with 4 bytes left
    EXPECT_FALSE(Parse(longData));

    auto reserved = good;
    // Offset 12 is the first label length of the question name. The top bits 01 mark a label type
    // that is not a plain length.
    reserved[12] = 0x40 | 1;  // extended label type in the question name
    EXPECT_FALSE(Parse(reserved));

    // A name of 300 bytes in labels of 60.
    std::string longName;
    for (int i = 0; i < 5; ++i) {
        // Five labels of 59 bytes plus their dots, then "test", give 304 bytes, beyond the
        // 255-byte limit of a DNS name.
        longName += std::string(59, 'x') + ".";
    }
    longName += "test";
    EXPECT_FALSE(Parse(BuildDnsReplyFor(longName, script)));

    // A null pointer with size zero is refused.
    EXPECT_FALSE(ParseDnsReply(nullptr, 0));
}

TEST(DnsReplyTest, CompressionPointersAreSkippedNotFollowed) {
    // The answer's owner is a pointer to itself: following it would loop for ever.
    DnsScript script;
    script.answer = {ARecord("@", "10.0.0.1")};
    auto bytes = BuildDnsReplyFor("a.test", script);
    // The 12-byte header, the encoded question name and its 4 type and class bytes place the
    // answer's owner name right after the question. For "a.test" the name takes 8 bytes, so answer
    // is 24.
    const size_t answer = 12 + test::EncodeDnsName("a.test").size() + 4;
    // A first byte with the top two bits set marks a pointer. With the next byte, it gives the
    // offset answer, the pointer's own position.
    bytes[answer] = 0xC0;
    bytes[answer + 1] = static_cast<uint8_t>(answer);
    const auto reply = Parse(bytes);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->aRecords.size(), 1u);
    EXPECT_EQ(reply->aRecords[0].address, "10.0.0.1");

    // A pointer cut after its first byte.
    const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(answer + 1));
    EXPECT_FALSE(Parse(cut));
}

TEST(DnsReplyTest, HugeCountsEndAtTheEndOfTheMessage) {
    DnsScript script;
    script.answer = {ARecord("@", "10.0.0.1")};
    auto bytes = BuildDnsReplyFor("a.test", script);
    // 0xFF01 answer records are claimed but only one is present, so the parse must stop at the end
    // of the message and fail.
    bytes[6] = 0xFF;  // ancount 65281
    bytes[7] = 0x01;
    EXPECT_FALSE(Parse(bytes));
    // Restores the one answer before the question count is tested.
    bytes[6] = 0;
    bytes[7] = 1;
    bytes[4] = 0xFF;  // qdcount 65281
    EXPECT_FALSE(Parse(bytes));
}

// A text together with the servers expected from it, in order.
struct ResolvConfCase {
    const char* label;
    std::string text;
    std::vector<std::string> servers;
};

TEST(ResolvConfTest, ReadsNameServerLinesInOrder) {
    const std::vector<ResolvConfCase> cases = {
        {"order", "nameserver 127.0.0.3\nnameserver 127.0.0.1\n", {"127.0.0.3", "127.0.0.1"}},
        {"other lines", "search lan\noptions timeout:1\ndomain x\nnameserver 10.0.0.1\n", {"10.0.0.1"}},
        {"comments", "# nameserver 1.1.1.1\n; nameserver 2.2.2.2\nnameserver 3.3.3.3 # home\n", {"3.3.3.3"}},
        {"blanks and CRLF", "  nameserver\t\t4.4.4.4  \r\nnameserver 5.5.5.5", {"4.4.4.4", "5.5.5.5"}},
        {"port form", "nameserver 127.0.0.1:5353\n", {"127.0.0.1:5353"}},
        {"at most three",
         "nameserver 1.0.0.1\nnameserver 1.0.0.2\nnameserver 1.0.0.3\nnameserver 1.0.0.4\n",
         {"1.0.0.1", "1.0.0.2", "1.0.0.3"}},
        {"garbage",
         "nameserver\nnameserver bogus\nnameserver 1.2.3\nnameserver 300.1.1.1\nnameservers 6.6.6.6\n"
         "nameserver ::1\nnameserver fe80::1%eth0\nnameserver 7.7.7.7:0\nnameserver 7.7.7.7:99999\n"
         "nameserver 7.7.7.7:\nNAMESERVER 8.8.8.8\nnameserver 9.9.9.9 extra words\n",
         {"9.9.9.9"}},
        {"binary", "\0\xff\nnameserver 1.1.1.1\0\nnameserver 2.2.2.2\n"s, {"2.2.2.2"}},
        {"empty", "", {}},
    };
    for (const auto& c : cases) {
        // At most three servers are read.
        EXPECT_EQ(ParseResolvConf(c.text, 3), c.servers) << c.label;
    }
}

struct CacheValueCase {
    const char* label;
    std::string value;
    std::vector<std::string> addresses;
};

TEST(NameCacheValueTest, SplitsAtSemicolonsAndSkipsDamage) {
    std::string nearLimit;
    // Pieces of 9 characters: 27 of them make 243, the first size of at least 240.
    while (nearLimit.size() < 240) {
        nearLimit += "10.0.0.1;";
    }
    // 243 characters, then an address that crosses the 255-character cut.
    nearLimit += "123.123.123.123;";
    std::vector<std::string> nearLimitAddresses(27, "10.0.0.1");

    const std::vector<CacheValueCase> cases = {
        {"two", "1.2.3.4;5.6.7.8;", {"1.2.3.4", "5.6.7.8"}},
        {"no final semicolon", "1.2.3.4;5.6.7.8", {"1.2.3.4", "5.6.7.8"}},
        {"empty pieces", ";;1.2.3.4;;", {"1.2.3.4"}},
        {"damaged pieces", "1.2.3.4;junk;256.1.1.1; 5.6.7.8;9.9.9.9", {"1.2.3.4", "9.9.9.9"}},
        {"duplicates as they stand", "1.2.3.4;1.2.3.4;", {"1.2.3.4", "1.2.3.4"}},
        {"cut at 255", nearLimit, nearLimitAddresses},
        {"empty", "", {}},
    };
    for (const auto& c : cases) {
        // The list starts non-empty, showing that the parse appends and returns only the number it
        // added.
        std::vector<std::string> list = {"0.0.0.1"};
        EXPECT_EQ(ParseNameCacheValue(c.value, list), c.addresses.size()) << c.label;
        std::vector<std::string> expected = {"0.0.0.1"};
        expected.insert(expected.end(), c.addresses.begin(), c.addresses.end());
        EXPECT_EQ(list, expected) << c.label;
    }
}

TEST(NameCacheValueTest, WritesOnlyWholeAddressesThatFit) {
    // Each address is followed by its own ';'.
    EXPECT_EQ(FormatNameCacheValue({"1.2.3.4", "5.6.7.8"}), "1.2.3.4;5.6.7.8;");
    EXPECT_EQ(FormatNameCacheValue({}), "");
    const std::vector<std::string> many(40, "123.123.123.123");
    // Each piece takes 16 characters, so 15 make 240 and a sixteenth would reach 256, past the
    // 255-character cut. The value keeps whole addresses only.
    const std::string value = FormatNameCacheValue(many);
    EXPECT_LE(value.size(), kNameCacheValueMax);
    std::vector<std::string> back;
    EXPECT_EQ(ParseNameCacheValue(value, back), 15u);
    EXPECT_EQ(back, std::vector<std::string>(15, "123.123.123.123"));
}

}  // namespace
}  // namespace ravel
