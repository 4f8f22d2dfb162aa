// Base64: the RFC 4648 examples both ways, every byte value, and the decoder's leniency and its one error.
#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"

namespace ravel {
namespace {

TEST(Base64, Rfc4648ExamplesBothWays) {
    const char* const cases[][2] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Base64Encode(c[0]), c[1]);
        EXPECT_EQ(Base64Decode(c[1]), std::optional<std::string>(c[0])) << c[1];
    }
}

TEST(Base64, RoundTripsEveryByteValueAtEveryTailLength) {
    std::string all;
    for (int i = 0; i < 256; ++i) {
        all += static_cast<char>(i);
    }
    for (size_t length = 250; length <= 256; ++length) {
        const std::string bytes = all.substr(256 - length);
        const std::string text = Base64Encode(bytes);
        EXPECT_EQ(text.size(), (length + 2) / 3 * 4);
        EXPECT_EQ(Base64Decode(text), bytes) << length;
    }
}

TEST(Base64, DecoderRules) {
    using namespace std::string_literals;
    const struct {
        std::string text;
        std::optional<std::string> want;
    } cases[] = {
        {"Zm9v\r\nYmFy\n", "foobar"},  // line breaks are skipped
        {" Zm9v !Ym*F\ty", "foobar"},  // so is anything outside the alphabet
        {"Zm9vYmFy==Zm9v", "foobar"},  // decoding stops at the first "="
        {"Zm8=Zm9v", "fo"},
        {"Zm9v\0YmFy"s, "foo"},  // ... and at a zero byte
        {"Zm8", "fo"},           // padding may be left out
        {"Zg", "f"},
        {"=Zm9v", ""},
        {"Zm9vY", std::nullopt},   // a final group of one character is an error,
        {"Zm9vY=", std::nullopt},  // with "=" after it or not
        {"Z===", std::nullopt},
        {"Zm9vY\n\r=", std::nullopt},
        {"-_", ""},  // the URL-safe alphabet is not ours
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Base64Decode(c.text), c.want) << c.text;
    }
    // Only the given length is read.
    EXPECT_EQ(Base64Decode(std::string_view("Zm9vYmFy", 4)), "foo");
}

}  // namespace
}  // namespace ravel
