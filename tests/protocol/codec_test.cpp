// Encodings and reply checks of the web API: the password's URL encoding, parameter values, MD5, the
// result-code test, ErrorToClientMsg with its table and server messages, and the JSON envelope.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "platform/text_encoding.h"
#include "protocol/api_codec.h"
#include "protocol/json_envelope.h"
#include "protocol/server_messages.h"
#include "tests/support/test_env.h"

namespace ravel {
namespace {

// The table covers each class of byte. Letters and digits are kept, as are the listed marks. A
// space becomes '+'. Reserved signs and both ends of the byte range become %XX in upper-case hex.
// Empty input gives empty output.
TEST(UrlEncodePassword, KeptBytesPlusForSpacePercentForTheRest) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"abcXYZ019", "abcXYZ019"},
        {"-_.!~*'()", "-_.!~*'()"},
        {"a b", "a+b"},
        {"&=%+/?#", "%26%3D%25%2B%2F%3F%23"},
        {std::string("\x00\x7f\x80\xff", 4), "%00%7F%80%FF"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UrlEncodePassword(c.in), c.out) << c.in;
    }
}

// The password is first converted to GBK and then encoded byte by byte: "a b&" gives "a+b%26", and
// each GBK byte gives one %XX.
TEST(UrlEncodePassword, ChinesePasswordInGbkByteExact) {
    const auto wire = Utf8ToWire("a b&中文", "GBK");
    ASSERT_TRUE(wire);
    EXPECT_EQ(*wire, "a b&\xD6\xD0\xCE\xC4");
    EXPECT_EQ(UrlEncodePassword(*wire), "a+b%26%D6%D0%CE%C4");
}

// Unlike UrlEncodePassword, a space becomes %20 and '+' becomes %2B. '|', ',', '.' and '-' pass
// unchanged, while the trailing '#' of the first value becomes %23.
TEST(EncodeParamValue, OrdinaryValuesUnchangedDelimitersEncoded) {
    EXPECT_EQ(EncodeParamValue("free1.example.net|www,192.0.2.1,A,1#"),
              "free1.example.net|www,192.0.2.1,A,1%23");
    EXPECT_EQ(EncodeParamValue("010-abcdef012345"), "010-abcdef012345");
    EXPECT_EQ(EncodeParamValue("a&b=c d+e%f?g"), "a%26b%3Dc%20d%2Be%25f%3Fg");
    // High bytes and CR LF become %XX like any other byte outside the kept set.
    EXPECT_EQ(EncodeParamValue("\xD6\xD0\r\n"), "%D6%D0%0D%0A");
}

TEST(Md5Hex, Rfc1321Vectors) {
    EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(Md5Hex("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
    // Only the salt's length is checked: 29 bytes.
    EXPECT_EQ(kSignatureSalt.size(), 29u);
}

// The cases give the rule. For a reply of at least 9 characters that contains "Result:", positions
// 7 and 8 must both be digits; for any other reply, positions 0 and 1 must. So "12Result:" fails
// on 't' and ':' even though it begins with digits.
TEST(IsResultCode, EdgeCases) {
    const struct {
        const char* reply;
        bool code;
    } cases[] = {
        {"Result:00", true},
        {"Result:0a", false},
        {"Result:0", false},  // shorter than 9: the first two characters decide
        {"Result:a1", false},
        {"00", true},
        {"07%ErrorToClientMsg:QQ==;", true},
        {"0", false},
        {"", false},
        {"0x", false},
        {"x0", false},
        {"12Result:", false},         // begins with digits, but with "Result:" positions 7 and 8 decide
        {"ab Result:00", false},      // positions 7 and 8 are 'l' and 't'
        {"xxxxxxx12 Result:", true},  // "Result:" further in: positions 7 and 8 decide
        {"00 Result:xx", false},      // begins with digits, but "Result:" is there and 7/8 are not digits
        {"APIResult;a", false},
        {"99", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsResultCode(c.reply), c.code) << '"' << c.reply << '"';
    }
}

// These are the same six codes, in the same order, as the rows that ServerMessagesTest loads from
// the language texts. Index 5 is the "99" row.
ResultCodeTable TestTable() {
    return {ResultCodeRow{"00", "ok"}, {"01", "wrong password"}, {"02", "no such account"},
            {"03", "bad data"},        {"04", "busy"},           {"99", "unknown"}};
}

// On "00" the code is stripped from reply and true is returned. message is left untouched, even
// when nothing follows the code.
TEST(ErrorToClientMsg, SuccessLeavesThePayload) {
    std::string reply = "00free1.example.net|www,1.2.3.4";
    std::string message = "unchanged";
    EXPECT_TRUE(ErrorToClientMsgWith(reply, message, TestTable(), "GBK"));
    EXPECT_EQ(reply, "free1.example.net|www,1.2.3.4");
    EXPECT_EQ(message, "unchanged");
    reply = "00";
    EXPECT_TRUE(ErrorToClientMsgWith(reply, message, TestTable(), "GBK"));
    EXPECT_EQ(reply, "");
}

// Each known code returns false, sets message to its row's text and leaves in reply whatever
// followed the two code characters.
TEST(ErrorToClientMsg, TableRowsGiveTheirTextAndEmptyTheShortReply) {
    const struct {
        const char* reply;
        const char* message;
        const char* rest;
    } cases[] = {
        {"02", "no such account", ""},
        {"01x", "wrong password", "x"},
        {"99", "unknown", ""},
        {"04busy now", "busy", "busy now"},
    };
    for (const auto& c : cases) {
        std::string reply = c.reply;
        std::string message;
        EXPECT_FALSE(ErrorToClientMsgWith(reply, message, TestTable(), "GBK")) << c.reply;
        EXPECT_EQ(message, c.message) << c.reply;
        EXPECT_EQ(reply, c.rest) << c.reply;
    }
    // Codes compare without regard to case.
    ResultCodeTable table = TestTable();
    // Row 5 becomes "AB", so the reply "ab" can match it only if codes compare without regard to
    // case.
    table[5].code = "AB";
    std::string reply = "ab";
    std::string message;
    EXPECT_FALSE(ErrorToClientMsgWith(reply, message, table, "GBK"));
    EXPECT_EQ(message, "unknown");
}

// For code "07" with a %ErrorToClientMsg: part, the Base64 text up to ';' is decoded and converted
// from GBK to UTF-8 into message. reply keeps everything after the code, marker included.
TEST(ErrorToClientMsg, ServerMessageInBase64IsDecodedFromTheWireEncoding) {
    const std::string text = "账号已冻结, call us";
    const std::string b64 = Base64Encode(*Utf8ToWire(text, "GBK"));
    std::string reply = "07%ErrorToClientMsg:" + b64 + ";trailing";
    std::string message = "before";
    EXPECT_FALSE(ErrorToClientMsgWith(reply, message, TestTable(), "GBK"));
    EXPECT_EQ(message, text);
    EXPECT_EQ(reply, "%ErrorToClientMsg:" + b64 + ";trailing");

    // Without ';' the text runs to the end; characters outside the alphabet are skipped.
    reply = "07%ErrorToClientMsg:" + b64.substr(0, 4) + "\n" + b64.substr(4);
    EXPECT_FALSE(ErrorToClientMsgWith(reply, message, TestTable(), "GBK"));
    EXPECT_EQ(message, text);

    // A long message is cut to 127 bytes on a character boundary.
    std::string longText;
    for (int i = 0; i < 60; ++i) {
        longText += "中";
    }
    reply = "07%ErrorToClientMsg:" + Base64Encode(*Utf8ToWire(longText, "GBK")) + ";";
    EXPECT_FALSE(ErrorToClientMsgWith(reply, message, TestTable(), "GBK"));
    EXPECT_EQ(message, longText.substr(0, 126));

    // The message ends at a decoded zero byte, as in a message buffer.
    reply = "07%ErrorToClientMsg:" + Base64Encode(std::string("stop\0hidden", 11)) + ";";
    EXPECT_FALSE(ErrorToClientMsgWith(reply, message, TestTable(), "GBK"));
    EXPECT_EQ(message, "stop");
}

TEST(ErrorToClientMsg, UnknownCodeWithoutServerMessageLeavesTheMessage) {
    // With no matching row and no server message, message keeps its value, but reply still loses
    // its first two characters. "5" and "0" become empty, and "APIResult;a" becomes "IResult;a".
    for (const char* text : {"07something else", "", "x", "5", "APIResult;a", "0"}) {
        std::string reply = text;
        std::string message = "kept";
        EXPECT_FALSE(ErrorToClientMsgWith(reply, message, TestTable(), "GBK")) << text;
        EXPECT_EQ(message, "kept") << text;
        const std::string original = text;
        EXPECT_EQ(reply, original.size() < 3 ? std::string() : original.substr(2)) << text;
    }
}

class ServerMessagesTest : public test::IsolatedTest {};

TEST_F(ServerMessagesTest, TextsComeFromLanguageIni) {
    // After the texts are loaded, the rows carry codes 00, 01, 02, 03, 04 and 99, in that order.
    // Each has a non-empty text no longer than kMaxMessageBytes.
    LoadServerMessageTexts();
    const ResultCodeTable rows = ResultCodeRows();
    const char* codes[] = {"00", "01", "02", "03", "04", "99"};
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].code, codes[i]);
        EXPECT_FALSE(rows[i].text.empty()) << codes[i];
        EXPECT_LE(rows[i].text.size(), kMaxMessageBytes);
    }
    EXPECT_FALSE(ServerMessageText(kMsgNetworkErr).empty());
    // A key with no text gives an empty string.
    EXPECT_EQ(ServerMessageText("IDS_NoSuchKey"), "");
    std::string reply = "02";
    std::string message;
    // ErrorToClientMsg without a table uses the loaded rows: "02" gives row 2's text and empties
    // reply.
    EXPECT_FALSE(ErrorToClientMsg(reply, message));
    EXPECT_EQ(message, rows[2].text);
    EXPECT_EQ(reply, "");
}

// The results seen are: 0 when parsed, 1 for an empty reply, 2 for text that is not JSON, 3 for
// JSON that is not an object, and 4 for a known member of the wrong type. A numeric retcode, an
// array retmsg, or a string or array "data" each give 4. Null values and unknown members give 0.
TEST(JsonEnvelope, ResultsOfTheReader) {
    const struct {
        const char* reply;
        int result;
    } cases[] = {
        {"", 1},
        {"not json", 2},
        {"{\"retcode\":", 2},
        {"[1,2]", 3},
        {"\"text\"", 3},
        {"{}", 0},
        {"{\"retcode\":\"0\",\"retmsg\":\"ok\",\"data\":{\"online\":1}}", 0},
        {"{\"retcode\":null,\"data\":null}", 0},
        {"{\"retcode\":0}", 4},
        {"{\"retmsg\":[]}", 4},
        {"{\"data\":\"x\"}", 4},
        {"{\"data\":[1]}", 4},
        {"{\"other\":5}", 0},
    };
    for (const auto& c : cases) {
        JsonEnvelope envelope;
        EXPECT_EQ(ParseJsonEnvelope(c.reply, "data", envelope), c.result) << c.reply;
    }
}

TEST(JsonEnvelope, RetainsFieldsAndBoundsInput) {
    // A string retcode sets hasRetcode and retcode, retmsg keeps its UTF-8 text, and member holds
    // the object found under the name passed in, here "data".
    JsonEnvelope envelope;
    ASSERT_EQ(
        ParseJsonEnvelope("{\"retcode\":\"00\",\"retmsg\":\"在线\",\"data\":{\"clientdevid\":\"dev-1\"}}",
                          "data", envelope),
        0);
    EXPECT_TRUE(envelope.hasRetcode);
    EXPECT_EQ(envelope.retcode, "00");
    EXPECT_TRUE(envelope.hasRetmsg);
    EXPECT_EQ(envelope.retmsg, "在线");
    EXPECT_EQ(envelope.member["clientdevid"].asString(), "dev-1");

    // A null retcode counts as absent, and a missing member leaves member null.
    JsonEnvelope absent;
    ASSERT_EQ(ParseJsonEnvelope("{\"retcode\":null}", "data", absent), 0);
    EXPECT_FALSE(absent.hasRetcode);
    EXPECT_TRUE(absent.member.isNull());

    // Deep nesting and oversized replies are refused, not recursed into.
    JsonEnvelope deep;
    // 100000 open brackets, and 5000 arrays nested inside "data", both give 2, the not-JSON
    // result, and not 4.
    EXPECT_EQ(ParseJsonEnvelope(std::string(100000, '['), "data", deep), 2);
    EXPECT_EQ(
        ParseJsonEnvelope("{\"data\":" + std::string(5000, '[') + std::string(5000, ']') + "}", "data", deep),
        2);
}

}  // namespace
}  // namespace ravel
