// Text helpers: UTF-8-safe cutting into fixed fields and atoi's reading of numbers.
#include <gtest/gtest.h>

#include <cstring>

#include "base/text_util.h"

namespace ravel {
namespace {

TEST(CutUtf8, NeverEndsInsideACharacter) {
    const std::string text = "a\xE4\xB8\xAD\xF0\x9F\x98\x80";  // 'a', a 3-byte and a 4-byte character
    const struct {
        size_t limit;
        size_t want;
    } cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 1}, {4, 4}, {5, 4}, {7, 4}, {8, 8}, {100, 8}};
    for (const auto& c : cases) {
        EXPECT_EQ(CutUtf8(text, c.limit).size(), c.want) << "limit " << c.limit;
    }
}

TEST(CopyToField, TerminatesZeroesAndNeverWritesPastTheField) {
    char block[12];
    std::memset(block, 'X', sizeof block);
    EXPECT_EQ(CopyToField(block + 2, 5, "abc\xE4\xB8\xAD"), 3u);
    EXPECT_EQ(std::string(block, 12), std::string("XXabc\0\0XXXXX", 12));
    EXPECT_EQ(FieldText(block + 2, 3), "abc");  // a field without its terminator is read to its end only
}

TEST(AtoI, ReadsLikeTheCLibrary) {
    const struct {
        const char* text;
        long long want;
    } cases[] = {{"1", 1}, {" 1", 1},    {"1x", 1}, {"x1", 0},
                 {"", 0},  {"-12", -12}, {"+7", 7}, {"99999999999999999999", LLONG_MAX}};
    for (const auto& c : cases) {
        EXPECT_EQ(AtoI(c.text), c.want) << c.text;
    }
}

}  // namespace
}  // namespace ravel
