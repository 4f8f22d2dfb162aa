// Fuzz target: the result-code test on any reply, checked against its definition.
#include <cstdint>
#include <string_view>

#include "protocol/api_codec.h"

namespace {

bool Digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view reply(reinterpret_cast<const char*>(data), size);
    bool expected = false;
    if (size >= 2) {
        // A reply of at least 9 bytes that holds "Result:" anywhere is judged only by its bytes 7
        // and 8. Any other reply is judged by its first two bytes, so "42" counts as a code.
        if (size >= 9 && reply.find("Result:") != std::string_view::npos) {
            expected = Digit(reply[7]) && Digit(reply[8]);
        } else {
            expected = Digit(reply[0]) && Digit(reply[1]);
        }
    }
    if (ravel::IsResultCode(reply) != expected) {
        __builtin_trap();
    }
    return 0;
}
