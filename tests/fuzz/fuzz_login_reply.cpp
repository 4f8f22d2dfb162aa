// Fuzz target: a login reply parsed into the login values and the domain groups, as login does.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "engine/account/account_text.h"

namespace {

// Traps unless the fixed char array has a NUL within its N bytes, so that no parsed field is left
// unterminated. N comes from the array type, so only real arrays can be passed.
template <size_t N>
void CheckTerminated(const char (&field)[N]) {
    if (std::memchr(field, '\0', N) == nullptr) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view reply(reinterpret_cast<const char*>(data), size);
    ravel::LoginKeys keys;
    // The login values are read from the reply first, and then each of their fixed text fields is
    // checked for a terminator.
    ravel::ParseLoginKeys(reply, keys);
    CheckTerminated(keys.key);
    CheckTerminated(keys.randText);
    CheckTerminated(keys.NS);
    CheckTerminated(keys.sid);

    ravel::DomainGroups groups;
    bool clearExpired = false;
    // The callback sets served for full names of even length and localIP for lengths not divisible
    // by 3, so both flags vary with the input.
    const bool parsed = ravel::ParseDomainList(reply, groups, clearExpired,
                                               [](std::string_view fullName, bool& served, bool& localIP) {
                                                   served = fullName.size() % 2 == 0;
                                                   localIP = fullName.size() % 3 != 0;
                                               });
    // Parsing must succeed exactly when the reply is non-empty.
    if (parsed != !reply.empty()) {
        __builtin_trap();
    }
    for (const auto& group : groups) {
        if (!group) {
            continue;
        }
        CheckTerminated(group->name);
        CheckTerminated(group->startDate);
        CheckTerminated(group->expiry);
        for (const auto& record : group->records) {
            CheckTerminated(record.host);
            CheckTerminated(record.address);
            CheckTerminated(record.tag);
            CheckTerminated(record.channelName);
            // Newly parsed records must start not dirty and without a NAT channel.
            if (record.dirty != 0 || record.natChannel != 0) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
