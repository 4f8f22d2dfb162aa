// Fuzz target: the command-line splitter, the user-dirs reader and the autostart entry's Exec words.
#include <cstdint>
#include <string_view>

#include "base/command_line.h"
#include "platform/linux/autostart.h"
#include "platform/linux/xdg_dirs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto words = ravel::SplitCommandLine(text)) {
        size_t total = 0;
        for (const auto& w : *words) {
            total += w.size();
        }
        // Words only ever lose characters (quotes, backslashes, blanks).
        if (words->empty() || total > text.size()) {
            __builtin_trap();
        }
    }
    if (const auto dir = ravel::os::ParseUserDirsDesktop(text, "/home/u")) {
        if (dir->empty() || (*dir)[0] != '/') {
            __builtin_trap();
        }
    }
    size_t execTotal = 0;
    for (const auto& w : ravel::os::ExecValueWords(text)) {
        execTotal += w.size();
    }
    // Unescaping and unquoting only ever shorten the value.
    if (execTotal > text.size()) {
        __builtin_trap();
    }
    return 0;
}
