// The client's command line (program name excluded):
//   "<account>"                     interactive start for the account (the shortcut's form)
//   "<account> -silent"             silent start by the service; credentials in the service's sections
//   "-silent <user> <password|->"   silent start by another program; "-" reads the password from standard
//                                   input (one line), so it never shows in the process list
// "-silent" anywhere makes the start silent, "-tdpro" anywhere marks the professional edition, and
// "-CrashReport" asks for the crash-report run.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravel {

// The account argument is kept in a buffer of this many bytes (with its terminator).
inline constexpr size_t kAccountArgumentBytes = 128;
// Only this many characters of the command line are split for the deletion rule.
inline constexpr size_t kDeletionScanChars = 128;

struct ClientCommandLine {
    std::vector<std::string> args;  // the arguments, the password argument as given
    // The arguments joined by blanks, the password argument left out (an empty word): what the crash
    // check, the silent test and the deletion rule look at, and what may be logged.
    std::string text;
    bool silent = false;
    bool tdpro = false;
    int argumentCount = 0;
    // 1 or 2 arguments: the first; 3 or more: the second. Cut to kAccountArgumentBytes - 1 bytes on a
    // character boundary.
    std::string accountArgument;
    // 3 or more arguments: the second and the third argument (the password "-" until read).
    std::string user;
    std::string password;
    // The index in args of the password argument (3 or more arguments), else none.
    std::optional<size_t> passwordIndex;
    bool PasswordFromStdin() const { return passwordIndex.has_value() && password == "-"; }
};

// Reads the arguments (program name excluded). Pure.
ClientCommandLine ParseClientCommandLine(const std::vector<std::string>& args);

// The deletion rule's token: the command line split at blanks, when that yields exactly one token; none
// (with *why) for no token, two or more, or a line longer than kDeletionScanChars. Pure.
std::optional<std::string> DeletionToken(std::string_view commandLine, std::string* why);

// Overwrites a NUL-terminated argument with NULs in place (argv storage: /proc/<pid>/cmdline shows the
// NULs from then on).
void BlankArgument(char* argument);

}  // namespace ravel
