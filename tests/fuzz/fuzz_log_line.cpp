// Fuzz target: a line of the operation log read back, and a written entry read back unchanged.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text_util.h"
#include "engine/account/operation_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const ravel::LogEntry entry = ravel::ParseLogLine(line);
    if (entry.text.size() > ravel::kLogTextMax || entry.time.size() > ravel::kLogTimeMax) {
        __builtin_trap();
    }

    // Written with any text, an entry reads back with that text on one line, cut to its limit.
    const std::string written = ravel::FormatLogLine(2, line, 1718452800);
    if (written.size() > ravel::kLogLineMax + 1 || written.find('\n') != written.size() - 1) {
        __builtin_trap();
    }
    std::string expected(ravel::CutUtf8(line, ravel::kLogTextMax));
    for (char& c : expected) {
        c = (c == '\r' || c == '\n') ? ' ' : c;
    }
    const ravel::LogEntry back = ravel::ParseLogLine(written);
    if (back.type != 2 || back.text != expected) {
        __builtin_trap();
    }
    return 0;
}
