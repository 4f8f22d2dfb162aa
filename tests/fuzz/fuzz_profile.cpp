// Fuzz target: the profile file parser and the password decoding on any bytes.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    ravel::UserProfile profile;
    ravel::ParseUserProfile(bytes, profile);
    if (profile.count < 0 || profile.count > ravel::kMaxProfileRecords ||
        (size < ravel::kProfileHeaderSize && profile.currentIndex != -1)) {
        __builtin_trap();
    }
    for (int i = 0; i < profile.count; ++i) {
        const ravel::ProfileRecord& record = profile.records[i];
        // Both fields stay zero-terminated, and a decoded password is never longer than 66 bytes.
        if (std::memchr(record.userName, '\0', sizeof record.userName) == nullptr ||
            record.Password().size() > 66) {
            __builtin_trap();
        }
    }
    const ravel::ProfileRecord* current = profile.Current();
    if (current != nullptr) {
        (void)ravel::FindUserProfile(profile, current->UserName());
    }
    // The decoders on the raw bytes as one password field.
    (void)ravel::DecodeProfilePassword(bytes.substr(0, 4096));
    return 0;
}
