// The skin folder staged beside the programs: the style sheet as written, the window icon as an ICO file
// with a 32x32 image, and the about box's picture as a PNG file.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/test_env.h"

namespace ravel::test {
namespace {

std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

uint32_t Le(const std::string& b, size_t at, size_t width) {
    uint32_t v = 0;
    for (size_t k = 0; k < width; ++k) {
        v |= static_cast<uint32_t>(static_cast<unsigned char>(b[at + k])) << (8 * k);
    }
    return v;
}

uint32_t Be32(const std::string& b, size_t at) {
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
        v = (v << 8) | static_cast<unsigned char>(b[at + k]);
    }
    return v;
}

TEST(SkinFilesTest, StyleSheetIconAndPictureAreStaged) {
    const std::string skin = StageDir() + "/skin/";
    EXPECT_EQ(Bytes(skin + "TarselFree.qss"), Bytes(RAVEL_TEST_SOURCE_DIR "/resources/skin/TarselFree.qss"));

    // ICO: reserved 0, type 1, at least one entry; every entry's image lies inside the file.
    const std::string ico = Bytes(skin + "TarselFree.ico");
    ASSERT_GE(ico.size(), 22u);
    EXPECT_EQ(Le(ico, 0, 2), 0u);
    EXPECT_EQ(Le(ico, 2, 2), 1u);
    const uint32_t count = Le(ico, 4, 2);
    ASSERT_GE(count, 1u);
    ASSERT_GE(ico.size(), 6 + 16 * count);
    bool has32 = false;
    for (uint32_t k = 0; k < count; ++k) {
        const size_t entry = 6 + 16 * k;
        has32 = has32 || (Le(ico, entry, 1) == 32 && Le(ico, entry + 1, 1) == 32);
        EXPECT_LE(uint64_t{Le(ico, entry + 12, 4)} + Le(ico, entry + 8, 4), ico.size()) << k;
    }
    EXPECT_TRUE(has32);

    // PNG signature and a landscape picture.
    const std::string png = Bytes(skin + "bitmap11.skn");
    ASSERT_GE(png.size(), 24u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    EXPECT_GT(Be32(png, 16), Be32(png, 20)) << "wider than high";
}

}  // namespace
}  // namespace ravel::test
