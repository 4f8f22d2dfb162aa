// Starting a program and keeping its process handle (the handle form of RunProgram).
#pragma once

#include <optional>
#include <string_view>

#include "platform/linux/process.h"

namespace ravel {

// Starts a command line (words as CUtility::RunProgram splits them) as a child of this process, and hands
// back its handle, which the caller owns (see os::ProcessHandle). Logs "RunProgram[%s][%d]\n" with the line
// and the process id, or "RunProgram Error:%d\n" with the errno value (EINVAL for a malformed or overlong
// line). An empty line starts nothing and logs nothing. Any thread.
std::optional<os::ProcessHandle> RunProgram(std::string_view commandLine);

}  // namespace ravel
