// Reader of the profile file of saved accounts and its password decoding.
#include "platform/profile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/linux/files.h"
#include "platform/linux/paths.h"

namespace ravel {
namespace {

// Gives the value 0 to 15 of one hexadecimal digit, in either case, and -1 for any other
// character; HexToBytes treats -1 as failure of the whole text.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

}  // namespace

// As a function-local static it is built once, and C++ makes that first construction thread-safe;
// every later call shares the same key schedule.
const CBlowFishWrapper& ProfileCipher() {
    static const CBlowFishWrapper cipher(reinterpret_cast<const unsigned char*>(kProfileKey.data()),
                                         kProfileKey.size());
    return cipher;
}

std::optional<std::string> HexToBytes(std::string_view text) {
    // An odd count would leave a lone digit at the end, so the whole text is refused instead of
    // decoding a prefix of it.
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    std::string bytes;
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = HexDigit(text[i]);
        const int low = HexDigit(text[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        // Example: "4f" gives high 4 and low 15, so the byte is 0x4F (79).
        bytes += static_cast<char>(high << 4 | low);
    }
    return bytes;
}

std::string DecodeProfilePassword(std::string_view fieldText) {
    std::optional<std::string> bytes = HexToBytes(fieldText);
    // Field text that is not hexadecimal gives an empty password, never a partly decoded one.
    if (!bytes) {
        return {};
    }
    std::string plain = std::move(*bytes);
    ProfileCipher().DecryptText(plain);  // whole blocks only; other lengths stay as they are
    // Anything from the first zero byte on is dropped, so the zero padding of the field does not
    // reach the caller.
    const size_t end = plain.find('\0');
    if (end != std::string::npos) {
        plain.resize(end);
    }
    return plain;
}

void ParseUserProfile(std::string_view bytes, UserProfile& profile) {
    // The reset comes first, so the early return for a short input still leaves index -1 and count
    // 0.
    profile = UserProfile{};
    if (bytes.size() < kProfileHeaderSize) {
        return;
    }
    const auto* header = reinterpret_cast<const unsigned char*>(bytes.data());
    // The index is little-endian: bytes 01 00 00 00 give 1, and FF FF FF FF give -1 after the cast
    // to int32_t.
    profile.currentIndex = static_cast<int32_t>(uint32_t{header[0]} | uint32_t{header[1]} << 8 |
                                                uint32_t{header[2]} << 16 | uint32_t{header[3]} << 24);
    bytes.remove_prefix(kProfileHeaderSize);
    // The loop stops at ten records or when fewer than 260 bytes remain, so a partial record at
    // the end is never copied.
    while (profile.count < kMaxProfileRecords && bytes.size() >= sizeof(ProfileRecord)) {
        ProfileRecord& record = profile.records[profile.count];
        // memcpy is used because the string's bytes need not be aligned for a ProfileRecord; the
        // header asserts that the type is trivially copyable.
        std::memcpy(&record, bytes.data(), sizeof record);
        bytes.remove_prefix(sizeof record);
        // A name that fills all 128 bytes with no terminator would run past its field; zeroing the
        // last byte keeps UserName inside it.
        record.userName[sizeof record.userName - 1] = '\0';
        // The hexadecimal field is overwritten in place with its plain text, so a UserProfile
        // holds plain passwords while the file keeps digits.
        const std::string password = DecodeProfilePassword(record.Password());
        // At most 66 bytes come out of the 132-byte field, so CopyToField never has to cut.
        CopyToField(record.password, sizeof record.password, password);
        ++profile.count;
    }
}

bool ReadUserProfileFile(const std::string& path, UserProfile& profile) {
    profile = UserProfile{};
    // The "e" in the mode is the glibc close-on-exec flag, so the descriptor is not inherited by
    // programs started while it is open.
    std::FILE* file = std::fopen(path.c_str(), "rbe");
    if (file == nullptr) {
        return false;
    }
    // Only the header and ten records count; whatever follows is never read.
    std::string bytes(kProfileFileMaxSize, '\0');
    // A single read of at most 2604 bytes (4 + 10 × 260); a shorter file just gives a smaller got.
    const size_t got = std::fread(bytes.data(), 1, bytes.size(), file);
    // The error state is taken before fclose, because the stream may not be used after it is
    // closed.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
        return false;
    }
    // Trimming to the bytes actually read keeps the zero fill from looking like extra all-zero
    // records.
    bytes.resize(got);
    ParseUserProfile(bytes, profile);
    return true;
}

bool ReadUserProfile(UserProfile& profile) {
    return ReadUserProfileFile(os::StateFile(kProfileFileName), profile);
}

std::optional<ProfileRecord> FindUserProfile(const UserProfile& profile, std::string_view userName) {
    // The loop is bounded by both count and the array size, so an out-of-range count never reads
    // past records.
    for (int i = 0; i < profile.count && i < kMaxProfileRecords; ++i) {
        if (EqualsNoCase(profile.records[i].UserName(), userName)) {
            return profile.records[i];
        }
    }
    return std::nullopt;
}

std::optional<ProfileRecord> FindUserProfile(std::string_view userName) {
    UserProfile profile;
    // The result is ignored: a failed read leaves the profile empty, and the search then finds
    // nothing.
    ReadUserProfile(profile);
    return FindUserProfile(profile, userName);
}

bool GetCurrentUserProfile(std::string& userName, std::string& password) {
    userName.clear();
    password.clear();
    UserProfile profile;
    ReadUserProfile(profile);
    // Null also when the stored index lies beyond the records read, e.g. index 3 with only two
    // records.
    const ProfileRecord* current = profile.Current();
    if (current == nullptr) {
        return false;
    }
    userName = current->UserName();
    password = current->Password();
    return true;
}

std::string EncodeProfilePassword(std::string_view password) {
    std::string padded(password);
    // Rounds up to a multiple of 8 with spaces: 5 bytes become 8, 8 stay 8, and 0 stays 0.
    padded.resize((padded.size() + 7) / 8 * 8, ' ');
    auto* bytes = reinterpret_cast<unsigned char*>(padded.data());
    // An empty password skips the cipher and encodes to empty text.
    if (!padded.empty()) {
        ProfileCipher().Encrypt(bytes, bytes, padded.size(), kBlowfishECB);
    }
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(padded.size() * 2);
    for (const char c : padded) {
        const auto byte = static_cast<unsigned char>(c);
        // Example: byte 0xA7 gives 'A' then '7'.
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0x0f];
    }
    return hex;
}

std::string ProfileEntryError(std::string_view userName, std::string_view password) {
    const auto hasControl = [](std::string_view text) {
        return std::any_of(text.begin(), text.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
    };
    if (userName.empty()) {
        return "the user name is empty";
    }
    if (userName.size() > kMaxProfileUserNameBytes) {
        return "the user name is longer than " + std::to_string(kMaxProfileUserNameBytes) + " bytes";
    }
    // 64 bytes stay 64 after padding, and their 128 digits plus a terminator fit the 132-byte
    // field.
    if (password.size() > kMaxProfilePasswordBytes) {
        return "the password is longer than " + std::to_string(kMaxProfilePasswordBytes) + " bytes";
    }
    if (hasControl(userName) || hasControl(password)) {
        return "the user name or password holds a control character";
    }
    // The checks run in order, and only the first failure is reported.
    if (!password.empty() && password.back() == ' ') {
        return "the password ends in a space, which the profile file cannot keep";
    }
    return {};
}

namespace {

// A profile file's bytes cut to what readers see: the header and whole records, at most ten.
struct RawProfile {
    // Stays -1 when the input is shorter than the header, which gives an empty profile with no
    // current record.
    int32_t currentIndex = -1;
    // Records are kept as raw bytes, so those not edited are written back exactly, including ones
    // whose password cannot be decoded.
    std::vector<std::string> records;  // 260 bytes each

    explicit RawProfile(std::string_view bytes) {
        if (bytes.size() < kProfileHeaderSize) {
            return;
        }
        const auto* header = reinterpret_cast<const unsigned char*>(bytes.data());
        currentIndex = static_cast<int32_t>(uint32_t{header[0]} | uint32_t{header[1]} << 8 |
                                            uint32_t{header[2]} << 16 | uint32_t{header[3]} << 24);
        bytes.remove_prefix(kProfileHeaderSize);
        // Uses the same bounds as ParseUserProfile, so the edits see exactly the records that
        // readers see.
        while (records.size() < kMaxProfileRecords && bytes.size() >= sizeof(ProfileRecord)) {
            records.emplace_back(bytes.substr(0, sizeof(ProfileRecord)));
            bytes.remove_prefix(sizeof(ProfileRecord));
        }
    }

    int Find(std::string_view userName) const {
        for (size_t i = 0; i < records.size(); ++i) {
            // Only the first 127 bytes of the name field are compared, so a final byte without a
            // terminator is not part of the match, as in ParseUserProfile.
            if (EqualsNoCase(FieldText(records[i].data(), kMaxProfileUserNameBytes), userName)) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }

    // A stored index outside the records, e.g. 5 with three records, counts as having no current
    // record.
    bool HasCurrent() const { return currentIndex >= 0 && currentIndex < static_cast<int>(records.size()); }

    std::string Bytes() const {
        std::string bytes(kProfileHeaderSize, '\0');
        // The shifts write the index low byte first, the order the constructor reads, so -1 is
        // written as FF FF FF FF.
        const auto index = static_cast<uint32_t>(currentIndex);
        for (size_t i = 0; i < kProfileHeaderSize; ++i) {
            bytes[i] = static_cast<char>(index >> (8 * i));
        }
        for (const auto& record : records) {
            bytes += record;
        }
        return bytes;
    }
};

}  // namespace

ProfileChange PutProfileRecord(std::string& fileBytes, std::string_view userName, std::string_view password) {
    // Validation comes before any parsing, so kInvalid leaves fileBytes untouched.
    if (!ProfileEntryError(userName, password).empty()) {
        return ProfileChange::kInvalid;
    }
    RawProfile profile(fileBytes);
    // The match ignores case: saving "Alice" where "alice" is stored replaces that record and
    // stores "Alice".
    int slot = profile.Find(userName);
    const bool replacing = slot >= 0;
    if (!replacing) {
        if (profile.records.size() >= kMaxProfileRecords) {
            return ProfileChange::kFull;
        }
        slot = static_cast<int>(profile.records.size());
        // Adds an empty slot that the assign below fills.
        profile.records.emplace_back();
    }
    // Zero-initialized, so every byte after each field's terminator is zero in the file.
    ProfileRecord record{};
    CopyToField(record.userName, sizeof record.userName, userName);
    CopyToField(record.password, sizeof record.password, EncodeProfilePassword(password));
    profile.records[slot].assign(reinterpret_cast<const char*>(&record), sizeof record);
    // A valid current index is kept even when some other record is saved.
    if (!profile.HasCurrent()) {
        profile.currentIndex = slot;
    }
    // The rebuilt bytes hold only the header and the whole records, so trailing bytes are dropped.
    fileBytes = profile.Bytes();
    return replacing ? ProfileChange::kReplaced : ProfileChange::kAdded;
}

ProfileChange RemoveProfileRecord(std::string& fileBytes, std::string_view userName) {
    RawProfile profile(fileBytes);
    const int slot = profile.Find(userName);
    if (slot < 0) {
        return ProfileChange::kNotFound;
    }
    // erase moves every later record up one slot.
    profile.records.erase(profile.records.begin() + slot);
    // Example: with records 0 to 3 and current 2, removing 1 makes current 1, removing 2 makes it
    // -1, and removing 3 leaves it at 2.
    if (profile.currentIndex == slot) {
        profile.currentIndex = -1;
    } else if (profile.currentIndex > slot) {
        --profile.currentIndex;
    }
    fileBytes = profile.Bytes();
    return ProfileChange::kRemoved;
}

bool WriteUserProfileFile(const std::string& path, const std::string& fileBytes) {
    // Mode 0600 keeps the passwords, encrypted under a fixed key, readable only by the owner.
    return os::AtomicReplaceFile(path, fileBytes, 0600, false);
}

}  // namespace ravel
