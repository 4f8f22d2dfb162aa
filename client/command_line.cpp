/*
 * Turns the client's argument list into a ClientCommandLine, splits a command line into its one
 * deletion token, and blanks argument storage in place. ParseClientCommandLine takes the account,
 * user and password by position and builds a loggable text without the password. DeletionToken and
 * BlankArgument are standalone helpers.
 */
#include "client/command_line.h"

#include <cstring>

#include "base/text_util.h"

namespace ravel {

ClientCommandLine ParseClientCommandLine(const std::vector<std::string>& args) {
    ClientCommandLine line;
    line.args = args;
    line.argumentCount = static_cast<int>(args.size());
    // Only with three or more arguments are the user and password taken, and the password at index
    // 2.
    if (args.size() >= 3) {
        line.user = args[1];
        line.password = args[2];
        line.passwordIndex = 2;
    }
    for (size_t i = 0; i < args.size(); ++i) {
        if (i > 0) {
            line.text += ' ';
        }
        // The password is left out but its blank stays: {"-silent","alice","-"} gives "-silent
        // alice ". With no password index every argument is kept.
        if (line.passwordIndex != i) {
            line.text += args[i];
        }
    }
    // A substring search, so any argument containing "-silent" counts.
    line.silent = line.text.find("-silent") != std::string::npos;
    line.tdpro = line.text.find("-tdpro") != std::string::npos;
    if (!args.empty()) {
        const std::string& account = args.size() <= 2 ? args[0] : args[1];
        line.accountArgument = std::string(CutUtf8(account, kAccountArgumentBytes - 1));
    }
    return line;
}

std::optional<std::string> DeletionToken(std::string_view commandLine, std::string* why) {
    // Too long a line is refused before it is split.
    if (commandLine.size() > kDeletionScanChars) {
        *why = "the command line is longer than " + std::to_string(kDeletionScanChars) + " characters";
        return std::nullopt;
    }
    std::vector<std::string_view> tokens;
    size_t at = 0;
    // Only ' ' separates tokens, and runs of blanks give no empty tokens.
    while (at < commandLine.size()) {
        if (commandLine[at] == ' ') {
            ++at;
            continue;
        }
        size_t end = commandLine.find(' ', at);
        if (end == std::string_view::npos) {
            end = commandLine.size();
        }
        tokens.push_back(commandLine.substr(at, end - at));
        at = end;
    }
    // "a  b" gives 2 tokens; "" or "   " gives "0 tokens".
    if (tokens.size() != 1) {
        *why = std::to_string(tokens.size()) + " tokens";
        return std::nullopt;
    }
    why->clear();
    return std::string(tokens[0]);
}

void BlankArgument(char* argument) {
    if (argument != nullptr) {
        // Only the bytes before the terminator are zeroed; a null argument is ignored.
        std::memset(argument, 0, std::strlen(argument));
    }
}

}  // namespace ravel
