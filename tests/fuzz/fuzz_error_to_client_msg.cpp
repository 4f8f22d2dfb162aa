// Fuzz target: ErrorToClientMsg on any reply: a bounded message in valid UTF-8 without a zero byte, the
// reply shortened as promised, true only for a "00" reply.
#include <cstdint>
#include <string>

#include "base/text_util.h"
#include "protocol/server_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const ravel::ResultCodeTable kTable = {ravel::ResultCodeRow{"00", "ok"},
                                                  {"01", "one"},
                                                  {"02", "two"},
                                                  {"03", "three"},
                                                  {"04", "four"},
                                                  {"99", "nine"}};
    const std::string original(reinterpret_cast<const char*>(data), size);
    std::string reply = original;
    std::string message = "unset";
    const bool ok = ravel::ErrorToClientMsgWith(reply, message, kTable, "GBK");
    if (ok != (size >= 2 && original.compare(0, 2, "00") == 0)) {
        __builtin_trap();
    }
    if (reply != (size < 3 ? std::string() : original.substr(2))) {
        __builtin_trap();
    }
    if (message.size() > ravel::kMaxMessageBytes ||
        ravel::CutUtf8(message, message.size()).size() != message.size() ||
        message.find('\0') != std::string::npos) {
        __builtin_trap();
    }
    return 0;
}
