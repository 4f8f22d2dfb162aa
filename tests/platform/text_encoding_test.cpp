// Conversion between UTF-8 and the wire encoding: Chinese text both ways, failures, the lenient form,
// cutting for fixed fields and the configured encoding.
#include <gtest/gtest.h>

#include <string>

#include "platform/text_encoding.h"
#include "platform/utility.h"
#include "tests/support/test_env.h"

namespace ravel {
namespace {

const std::string kUtf8 = "中文测试 ok";                         // UTF-8
const std::string kGbk = "\xD6\xD0\xCE\xC4\xB2\xE2\xCA\xD4 ok";  // the same in GBK

TEST(TextEncoding, ChineseTextBothWays) {
    EXPECT_EQ(Utf8ToWire(kUtf8, "GBK"), kGbk);
    EXPECT_EQ(WireToUtf8(kGbk, "GBK"), kUtf8);
    EXPECT_EQ(Utf8ToWire("", "GBK"), "");
    // Long enough that the output buffer has to grow (UTF-32 takes four bytes a character).
    const std::string ascii(5000, 'a');
    const auto wide = ConvertEncoding(ascii, "UTF-8", "UTF-32LE");
    ASSERT_TRUE(wide.has_value());
    EXPECT_EQ(wide->size(), 20000u);
    EXPECT_EQ(ConvertEncoding(*wide, "UTF-32LE", "UTF-8"), ascii);
    std::string many;
    for (int i = 0; i < 3000; ++i) {
        many += kUtf8;
    }
    EXPECT_EQ(WireToUtf8(*Utf8ToWire(many, "GBK"), "GBK"), many);
}

TEST(TextEncoding, UnconvertibleTextFailsOrBecomesQuestionMarks) {
    const struct {
        std::string text;
        const char* from;
        const char* to;
        std::string lossy;
    } cases[] = {
        {"a\xF0\x9F\x98\x80z", "UTF-8", "GBK", "a?z"},  // an emoji has no GBK form
        {"a\xFF\xFEz", "UTF-8", "GBK", "a??z"},         // bytes that are not UTF-8
        {"a\xE4\xB8", "UTF-8", "GBK", "a?"},            // a character cut off at the end
        {"\xE4\xB8\xAD\xE4", "UTF-8", "GBK", "\xD6\xD0?"},
        {"\xD6\xD0\xD6", "GBK", "UTF-8", "中?"},  // a GBK lead byte without its pair
        {"\xFFz", "GBK", "UTF-8", "?z"},          // not a GBK byte
        {"\xD6 z", "GBK", "UTF-8", "? z"},        // a lead byte with a bad second byte
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ConvertEncoding(c.text, c.from, c.to), std::nullopt) << c.lossy;
        EXPECT_EQ(ConvertEncodingLossy(c.text, c.from, c.to), c.lossy);
    }
    EXPECT_EQ(ConvertEncoding("a", "NO-SUCH-CODE", "UTF-8"), std::nullopt);
    EXPECT_EQ(ConvertEncodingLossy("a", "UTF-8", "NO-SUCH-CODE"), std::nullopt);
    EXPECT_EQ(Utf8ToWire("a", "NO-SUCH-CODE"), std::nullopt);
}

TEST(TextEncoding, CutForAFieldNeverSplitsACharacter) {
    EXPECT_EQ(WireToUtf8Cut(kGbk, 8, "GBK"), "中文");  // 8 bytes hold two characters, not part of a third
    EXPECT_EQ(WireToUtf8Cut(kGbk, 100, "GBK"), kUtf8);
    EXPECT_EQ(WireToUtf8Cut("\xD6\xD0\xFF", 100, "GBK"), "中?");
    EXPECT_EQ(WireToUtf8Cut(kGbk, 100, "NO-SUCH-CODE"), "");
}

class ConfiguredWireEncoding : public test::IsolatedTest {};

TEST_F(ConfiguredWireEncoding, DefaultIsGbkAndTheSettingChangesIt) {
    EXPECT_EQ(Utf8ToWire(kUtf8), kGbk);
    EXPECT_EQ(WireToUtf8(kGbk), kUtf8);
    CUtility::SetRegistryValue("", reg::kWireCodePage, "UTF-8");
    EXPECT_EQ(Utf8ToWire(kUtf8), kUtf8);
    CUtility::SetRegistryValue("", reg::kWireCodePage, "GB18030");
    EXPECT_EQ(Utf8ToWire("a\xF0\x9F\x98\x80"), "a\x94\x39\xFC\x36");  // GB18030 reaches every character
}

}  // namespace
}  // namespace ravel
