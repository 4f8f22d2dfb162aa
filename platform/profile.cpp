// Reader of the profile file of saved accounts and its password decoding.
#include "platform/profile.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/linux/paths.h"

namespace ravel {
namespace {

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

const CBlowFishWrapper& ProfileCipher() {
    static const CBlowFishWrapper cipher(reinterpret_cast<const unsigned char*>(kProfileKey.data()),
                                         kProfileKey.size());
    return cipher;
}

std::optional<std::string> HexToBytes(std::string_view text) {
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
        bytes += static_cast<char>(high << 4 | low);
    }
    return bytes;
}

std::string DecodeProfilePassword(std::string_view fieldText) {
    std::optional<std::string> bytes = HexToBytes(fieldText);
    if (!bytes) {
        return {};
    }
    std::string plain = std::move(*bytes);
    ProfileCipher().DecryptText(plain);  // whole blocks only; other lengths stay as they are
    const size_t end = plain.find('\0');
    if (end != std::string::npos) {
        plain.resize(end);
    }
    return plain;
}

void ParseUserProfile(std::string_view bytes, UserProfile& profile) {
    profile = UserProfile{};
    if (bytes.size() < kProfileHeaderSize) {
        return;
    }
    const auto* header = reinterpret_cast<const unsigned char*>(bytes.data());
    profile.currentIndex = static_cast<int32_t>(uint32_t{header[0]} | uint32_t{header[1]} << 8 |
                                                uint32_t{header[2]} << 16 | uint32_t{header[3]} << 24);
    bytes.remove_prefix(kProfileHeaderSize);
    while (profile.count < kMaxProfileRecords && bytes.size() >= sizeof(ProfileRecord)) {
        ProfileRecord& record = profile.records[profile.count];
        std::memcpy(&record, bytes.data(), sizeof record);
        bytes.remove_prefix(sizeof record);
        record.userName[sizeof record.userName - 1] = '\0';
        const std::string password = DecodeProfilePassword(record.Password());
        // At most 66 bytes come out of the 132-byte field, so CopyToField never has to cut.
        CopyToField(record.password, sizeof record.password, password);
        ++profile.count;
    }
}

bool ReadUserProfileFile(const std::string& path, UserProfile& profile) {
    profile = UserProfile{};
    std::FILE* file = std::fopen(path.c_str(), "rbe");
    if (file == nullptr) {
        return false;
    }
    // Only the header and ten records count; whatever follows is never read.
    std::string bytes(kProfileFileMaxSize, '\0');
    const size_t got = std::fread(bytes.data(), 1, bytes.size(), file);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
        return false;
    }
    bytes.resize(got);
    ParseUserProfile(bytes, profile);
    return true;
}

bool ReadUserProfile(UserProfile& profile) {
    return ReadUserProfileFile(os::StateFile(kProfileFileName), profile);
}

std::optional<ProfileRecord> FindUserProfile(const UserProfile& profile, std::string_view userName) {
    for (int i = 0; i < profile.count && i < kMaxProfileRecords; ++i) {
        if (EqualsNoCase(profile.records[i].UserName(), userName)) {
            return profile.records[i];
        }
    }
    return std::nullopt;
}

std::optional<ProfileRecord> FindUserProfile(std::string_view userName) {
    UserProfile profile;
    ReadUserProfile(profile);
    return FindUserProfile(profile, userName);
}

bool GetCurrentUserProfile(std::string& userName, std::string& password) {
    userName.clear();
    password.clear();
    UserProfile profile;
    ReadUserProfile(profile);
    const ProfileRecord* current = profile.Current();
    if (current == nullptr) {
        return false;
    }
    userName = current->UserName();
    password = current->Password();
    return true;
}

}  // namespace ravel
