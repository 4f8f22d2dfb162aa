// Blowfish against the published test vectors, its modes, the 56-byte key limit and the unkeyed state.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/blowfish.h"

namespace ravel {
namespace {

// Reads two hex digits per byte and ignores an odd last digit; for example, "0A1" gives {0x0A}. A
// non-hex pair makes std::stoi throw.
std::vector<unsigned char> Hex(const std::string& hex) {
    std::vector<unsigned char> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// An empty chain is passed as nullptr. The ECB tests give no chain block, and the CBC and CFB
// tests give the 8-byte IV.
CBlowFishWrapper Cipher(const std::vector<unsigned char>& key, const std::vector<unsigned char>& chain = {}) {
    return CBlowFishWrapper(key.data(), key.size(), chain.empty() ? nullptr : chain.data());
}

// Works in place on its own copy of the data. A rejected call fails the test through EXPECT_TRUE
// but still returns the copy unchanged.
std::vector<unsigned char> Apply(const CBlowFishWrapper& cipher, bool encrypt,
                                 std::vector<unsigned char> data, int mode) {
    const bool ok = encrypt ? cipher.Encrypt(data.data(), data.data(), data.size(), mode)
                            : cipher.Decrypt(data.data(), data.data(), data.size(), mode);
    EXPECT_TRUE(ok);
    return data;
}

TEST(Blowfish, PublishedEcbVectors) {
    // Eric Young's vectors: key, clear text, cipher text.
    const char* const vectors[][3] = {
        {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
        {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
        {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
        {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
        {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
        {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
        {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
        {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
        {"0131D9619DC1376E", "5CD54CA83DEF57DA", "B1B8CC0B250F09A0"},
        {"07A1133E4A0B2686", "0248D43806F67172", "1730E5778BEA1DA4"},
        {"3849674C2602319E", "51454B582DDF440A", "A25E7856CF2651EB"},
        {"04B915BA43FEB5B6", "42FD443059577FA2", "353882B109CE8F1A"},
        {"0113B970FD34F2CE", "059B5E0851CF143A", "48F4D0884C379918"},
        {"0170F175468FB5E6", "0756D8E0774761D2", "432193B78951FC98"},
        {"43297FAD38E373FE", "762514B829BF486A", "13F04154D69D1AE5"},
        {"07A7137045DA2A16", "3BDD119049372802", "2EEDDA93FFD39C79"},
        {"04689104C2FD3B2F", "26955F6835AF609A", "D887E0393C2DA6E3"},
        {"37D06BB516CB7546", "164D5E404F275232", "5F99D04F5B163969"},
        {"1F08260D1AC2465E", "6B056E18759F5CCA", "4A057A3B24D3977B"},
        {"584023641ABA6176", "004BD6EF09176062", "452031C1E4FADA8E"},
        {"025816164629B007", "480D39006EE762F2", "7555AE39F59B87BD"},
        {"49793EBC79B3258F", "437540C8698F3CFA", "53C55F9CB49FC019"},
        {"4FB05E1515AB73A7", "072D43A077075292", "7A8E7BFA937E89A3"},
        {"49E95D6D4CA229BF", "02FE55778117F12A", "CF9C5D7A4986ADB5"},
        {"018310DC409B26D6", "1D9D5C5018F728C2", "D1ABB290658BC778"},
        {"1C587F1C13924FEF", "305532286D6F295A", "55CB3774D13EF201"},
        {"0101010101010101", "0123456789ABCDEF", "FA34EC4847B268B2"},
        {"1F1F1F1F0E0E0E0E", "0123456789ABCDEF", "A790795108EA3CAE"},
        {"E0FEE0FEF1FEF1FE", "0123456789ABCDEF", "C39E072D9FAC631D"},
        {"0000000000000000", "FFFFFFFFFFFFFFFF", "014933E0CDAFF6E4"},
        {"FFFFFFFFFFFFFFFF", "0000000000000000", "F21E9A77B71C49BC"},
        {"0123456789ABCDEF", "0000000000000000", "245946885754369A"},
        {"FEDCBA9876543210", "FFFFFFFFFFFFFFFF", "6B5C5A9C5D9E0A5A"},
    };
    // The same object encrypts and then decrypts one block, so ECB must keep no state between
    // calls.
    for (const auto& v : vectors) {
        const CBlowFishWrapper cipher = Cipher(Hex(v[0]));
        EXPECT_EQ(Apply(cipher, true, Hex(v[1]), kBlowfishECB), Hex(v[2])) << v[0];
        EXPECT_EQ(Apply(cipher, false, Hex(v[2]), kBlowfishECB), Hex(v[1])) << v[0];
    }
}

// Entry k of the ciphers table is the result for a key of the first k + 1 bytes of the 24-byte
// key.
TEST(Blowfish, PublishedKeyLengthVectors) {
    // The same block under every prefix (1 to 24 bytes) of one key: shows how the key is cycled.
    const std::vector<unsigned char> key = Hex("F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677");
    const char* const ciphers[] = {
        "F9AD597C49DB005E", "E91D21C1D961A6D6", "E9C2B70A1BC65CF3", "BE1E639408640F05", "B39E44481BDB1E6E",
        "9457AA83B1928C0D", "8BB77032F960629D", "E87A244E2CC85E82", "15750E7A4F4EC577", "122BA70B3AB64AE0",
        "3A833C9AFFC537F6", "9409DA87A90F6BF2", "884F80625060B8B4", "1F85031C19E11968", "79D9373A714CA34F",
        "93142887EE3BE15C", "03429E838CE2D14B", "A4299E27469FF67B", "AFD5AED1C1BC96A8", "10851C0E3858DA9F",
        "E6F51ED79B9DB21F", "64A6E14AFD36B46F", "80C7D7D45A5479AD", "05044B62FA52D080",
    };
    for (size_t length = 1; length <= key.size(); ++length) {
        const CBlowFishWrapper cipher(key.data(), length);
        EXPECT_EQ(Apply(cipher, true, Hex("FEDCBA9876543210"), kBlowfishECB), Hex(ciphers[length - 1]))
            << "key length " << length;
    }
}

// The chaining vectors: 29 bytes of text ("7654321 Now is the time for " and its terminator).
const std::string kChainKey = "0123456789ABCDEFF0E1D2C3B4A59687";
const std::string kChainIv = "FEDCBA9876543210";
// 58 hex digits give the 29 bytes.
const std::string kChainClear = "37363534333231204E6F77206973207468652074696D6520666F722000";

TEST(Blowfish, PublishedCbcVector) {
    const CBlowFishWrapper cipher = Cipher(Hex(kChainKey), Hex(kChainIv));
    // 29 + 3 zero bytes = 32, four whole blocks, because CBC accepts only multiples of 8.
    const std::vector<unsigned char> clear = Hex(kChainClear + "000000");  // zero-padded to 32 bytes
    const std::vector<unsigned char> encrypted =
        Hex("6B77B4D63006DEE605B156E27403979358DEB9E7154616D959F1652BD5FF92CC");
    EXPECT_EQ(Apply(cipher, true, clear, kBlowfishCBC), encrypted);
    // Decrypting with the same object right after encrypting gives the clear text back. The
    // encrypt call therefore left no advanced chain behind.
    EXPECT_EQ(Apply(cipher, false, encrypted, kBlowfishCBC), clear);  // in place
    // Separate buffers give the same, and each call starts again from the initial chain block.
    std::vector<unsigned char> out(encrypted.size());
    ASSERT_TRUE(cipher.Decrypt(encrypted.data(), out.data(), out.size(), kBlowfishCBC));
    EXPECT_EQ(out, clear);
}

TEST(Blowfish, PublishedCfbVector) {
    // The published text is 29 bytes; the modes work on whole blocks, so the first three blocks count.
    const CBlowFishWrapper cipher = Cipher(Hex(kChainKey), Hex(kChainIv));
    // 48 hex digits are 24 bytes, three blocks; all 29 bytes would be rejected as not a block
    // multiple.
    const std::vector<unsigned char> clear = Hex(kChainClear.substr(0, 48));
    const std::vector<unsigned char> encrypted = Hex("E73214A2822139CAF26ECF6D2EB9E76E3DA3DE04D1517200");
    EXPECT_EQ(Apply(cipher, true, clear, kBlowfishCFB), encrypted);
    EXPECT_EQ(Apply(cipher, false, encrypted, kBlowfishCFB), clear);
}

TEST(Blowfish, OtherModeNumbersMeanEcbAndBadLengthsDoNothing) {
    const CBlowFishWrapper cipher = Cipher(Hex("0123456789ABCDEF"));
    // Two copies of one table block decrypt to two zero blocks. Each block is therefore handled on
    // its own with no chain, which is ECB.
    for (const int mode : {0, 3, -1, 99}) {
        EXPECT_EQ(Apply(cipher, false, Hex("245946885754369A245946885754369A"), mode),
                  Hex("00000000000000000000000000000000"))
            << mode;
    }
    // None of these lengths is a positive multiple of 8. Both directions return false and leave
    // all 16 bytes as they were.
    for (const size_t length : {0u, 1u, 7u, 12u, 15u}) {
        std::vector<unsigned char> data(16, 0xAB);
        EXPECT_FALSE(cipher.Decrypt(data.data(), data.data(), length, kBlowfishECB)) << length;
        EXPECT_FALSE(cipher.Encrypt(data.data(), data.data(), length, kBlowfishCBC)) << length;
        EXPECT_EQ(data, std::vector<unsigned char>(16, 0xAB)) << length;
    }
}

TEST(Blowfish, KeysAreCutAt56Bytes) {
    // Each byte is i × 37 + 11 cut to 8 bits, so the bytes vary across the whole key.
    std::vector<unsigned char> key(72);
    for (size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<unsigned char>(i * 37 + 11);
    }
    const std::vector<unsigned char> block = Hex("0123456789ABCDEF");
    const auto encryptWith = [&](size_t length) {
        return Apply(CBlowFishWrapper(key.data(), length), true, block, kBlowfishECB);
    };
    const std::vector<unsigned char> full = encryptWith(56);
    // Bytes past the 56th are ignored, so keys of 57 and 72 bytes encrypt as the 56-byte one.
    EXPECT_EQ(encryptWith(57), full);
    EXPECT_EQ(encryptWith(72), full);
    EXPECT_NE(encryptWith(55), full);  // the 56th byte still counts
}

TEST(Blowfish, EmptyKeyLeavesTheStateUnkeyed) {
    // Values of the bare initial state (the digits of pi), worked out apart from this code.
    const unsigned char unused = 0;
    // A null pointer and a valid pointer with length 0 both give the unkeyed state.
    for (const unsigned char* key : {static_cast<const unsigned char*>(nullptr), &unused}) {
        const CBlowFishWrapper cipher(key, 0);
        EXPECT_EQ(Apply(cipher, true, Hex("0000000000000000"), kBlowfishECB), Hex("706D9FCC1792D23A"));
        EXPECT_EQ(Apply(cipher, true, Hex("0123456789ABCDEF"), kBlowfishECB), Hex("738E078D4C8703A6"));
        EXPECT_EQ(Apply(cipher, false, Hex("738E078D4C8703A6"), kBlowfishECB), Hex("0123456789ABCDEF"));
    }
    // A one-byte zero key is keyed, so it differs from no key at all.
    const unsigned char zero = 0;
    // One key byte, even a zero byte, changes the state, so this must not match the unkeyed
    // result.
    EXPECT_NE(Apply(CBlowFishWrapper(&zero, 1), true, Hex("0000000000000000"), kBlowfishECB),
              Hex("706D9FCC1792D23A"));
}

// The two blocks are encrypted in ECB, and DecryptText gives the 16 bytes back. Only the 5 spaces
// at the very end are removed, leaving 11 bytes; the 4 spaces ending block one and the zero byte
// stay.
TEST(Blowfish, DecryptTextStripsThePaddingAndKeepsOtherLengths) {
    const CBlowFishWrapper cipher = Cipher(Hex("0123456789ABCDEF"));
    std::vector<unsigned char> padded = {'a', 'b', ' ', 'c', ' ', ' ', ' ', ' ',
                                         0,   'x', 'y', ' ', ' ', ' ', ' ', ' '};
    padded = Apply(cipher, true, padded, kBlowfishECB);
    std::string text(padded.begin(), padded.end());
    cipher.DecryptText(text);
    EXPECT_EQ(text, std::string("ab c    \0xy", 11));  // inner spaces and zero bytes stay
    // Texts of 0, 7 and 9 bytes are not whole-block multiples and come back unchanged.
    for (const std::string& other : {std::string(), std::string("1234567"), std::string("123456789")}) {
        std::string copy = other;
        cipher.DecryptText(copy);
        EXPECT_EQ(copy, other);
    }
}

}  // namespace
}  // namespace ravel
