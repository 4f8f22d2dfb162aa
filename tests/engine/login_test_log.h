// The debug log of a test program, captured in a folder of its own: the log library is loaded once per
// process and keeps writing to the file it opened first, so the capture opens it before any test runs.
#pragma once

#include <string>

namespace ravel::test {

// Registers the capture (a global test environment) with level 5 enabled; call it from a static
// initialiser of the test program.
bool CaptureDebugLog();

// Everything the program has logged so far (empty when the log library is missing).
std::string DebugLogText();

// A position in the log, for DebugLogSince.
size_t DebugLogMark();
// What was logged after mark (all of the current file when it was rotated meanwhile).
std::string DebugLogSince(size_t mark);

}  // namespace ravel::test
