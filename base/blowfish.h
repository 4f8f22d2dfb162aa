// Blowfish block cipher (ECB, CBC and CFB over whole 8-byte blocks), the cipher of the saved passwords.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ravel {

// Mode numbers of CBlowFishWrapper::Decrypt and Encrypt; any other number means ECB.
enum BlowfishMode : int {
    kBlowfishECB = 0,  // each block on its own
    kBlowfishCBC = 1,  // chained: the initial chain block, then the previous cipher block
    kBlowfishCFB = 2,  // cipher feedback over whole blocks (CFB64)
};

// One Blowfish state: the initial chain block, the P-array and the four S-boxes. Blocks are 8 bytes read
// as two big-endian 32-bit words (bytes 0 to 3 the left half). The object is read-only after
// construction and keeps each call's chaining on the stack, so any number of threads may share one.
class CBlowFishWrapper {
  public:
    static constexpr size_t kBlockSize = 8;
    static constexpr size_t kMaxKeyBytes = 56;

    // Keys the state with the first min(keyLength, 56) bytes of key; a keyLength of 0 leaves the
    // standard initial state unkeyed. chain points at the 8-byte initial chain block for CBC and CFB;
    // null means all zeros.
    CBlowFishWrapper(const unsigned char* key, size_t keyLength, const unsigned char* chain = nullptr);
    virtual ~CBlowFishWrapper();

    // Decrypts length bytes from in to out (in == out allowed; other overlaps are not) in the given mode.
    // length must be a positive multiple of 8; otherwise nothing is written and false is returned.
    bool Decrypt(const unsigned char* in, unsigned char* out, size_t length, int mode) const;

    // The inverse of Decrypt, with the same rules. The programs never encrypt a buffer; writers of the
    // profile file and the tests do.
    bool Encrypt(const unsigned char* in, unsigned char* out, size_t length, int mode) const;

    // When text's length is a positive multiple of 8: decrypts it in ECB mode in place, then removes
    // every trailing space (the writer's padding; a password that really ends in spaces loses them).
    // Any other length leaves text unchanged. Works on the byte count, so zero bytes inside are fine.
    void DecryptText(std::string& text) const;

    // One block in place, left and right halves.
    void EncryptBlock(uint32_t& left, uint32_t& right) const;
    void DecryptBlock(uint32_t& left, uint32_t& right) const;

  private:
    uint32_t F(uint32_t x) const;

    uint32_t chain_[2] = {0, 0};
    uint32_t p_[18];
    uint32_t s_[4][256];
};

}  // namespace ravel
