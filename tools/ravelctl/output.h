// Input and output helpers the ravelctl commands share.
#pragma once

#include <string>

#include "engine/account/user.h"

namespace ravelctl {

// Prints line and a line feed on standard output and flushes them; lines of several threads never
// interleave.
void Out(const std::string& line);

// Reads the password line that --password-stdin promises (a CR before its line feed dropped). False when
// standard input holds no line.
bool ReadPasswordLine(std::string& password);

// The word for a login's outcome: "ok", "refused", "network" or "stopped".
const char* OutcomeName(ravel::CUser::LoginOutcome outcome);

}  // namespace ravelctl
