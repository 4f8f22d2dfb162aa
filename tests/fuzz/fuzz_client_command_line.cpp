// Fuzz target: the client's command line (arguments split at NULs, as in /proc/<pid>/cmdline), its
// deletion token and the password line reader.
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/password_line.h"
#include "client/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> args;
    size_t at = 0;
    // The input is split at NULs into at most 16 arguments. Because the loop runs while at <=
    // size, a trailing NUL or an empty input gives a last empty argument: "a\0b" gives "a" and
    // "b", "a\0" gives "a" and "", and an empty input gives one "".
    while (at <= text.size() && args.size() < 16) {
        const size_t end = std::min(text.find('\0', at), text.size());
        args.emplace_back(text.substr(at, end - at));
        at = end + 1;
    }
    const ravel::ClientCommandLine line = ravel::ParseClientCommandLine(args);
    // With three or more arguments, the second and third must come back unchanged as user and
    // password, and the account argument must stay below its byte limit.
    if (line.accountArgument.size() >= ravel::kAccountArgumentBytes ||
        (args.size() >= 3 && (line.user != args[1] || line.password != args[2]))) {
        __builtin_trap();
    }
    std::string why;
    // Any token found must be non-empty, no longer than kDeletionScanChars, and without a space.
    if (const auto token = ravel::DeletionToken(line.text, &why)) {
        if (token->empty() || token->size() > ravel::kDeletionScanChars ||
            token->find(' ') != std::string::npos) {
            __builtin_trap();
        }
    }
    // The whole input, NULs included, is also read as a stream by the password reader, with a
    // 64-byte limit.
    std::istringstream in{std::string(text)};
    std::string password;
    if (ravel::ReadPasswordLine(in, password, 64) &&
        (password.size() > 64 || password.find('\n') != std::string::npos)) {
        __builtin_trap();
    }
    return 0;
}
