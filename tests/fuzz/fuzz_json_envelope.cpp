// Fuzz target: the JSON envelope reader on any reply; the first byte picks the member name.
#include <cstdint>
#include <string_view>

#include "protocol/json_envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    static constexpr std::string_view kNames[] = {"info", "data", "retcode", ""};
    const std::string_view name = kNames[data[0] % 4];
    const std::string_view reply(reinterpret_cast<const char*>(data + 1), size - 1);
    ravel::JsonEnvelope envelope;
    const int result = ravel::ParseJsonEnvelope(reply, name, envelope);
    if (result < 0 || result > 4 || (result == 1) != reply.empty()) {
        __builtin_trap();
    }
    if (result == 0 && !envelope.member.isNull() && !envelope.member.isObject()) {
        __builtin_trap();
    }
    return 0;
}
