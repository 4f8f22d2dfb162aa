// What the controller is told of a login session: its number, taken from the login manager's session id,
// and the session-change param built from it. Qt-free so that the fuzz target links it alone.
#pragma once

#include <cstdint>
#include <string_view>

namespace ravel::window {

// The console flag of a session-change param: the session is local (kSessionConsole of the controller).
inline constexpr int64_t kSessionConsoleFlag = int64_t{1} << 32;

// The number of a session id: its value when the id is one to ten decimal digits worth at most
// 4294967295, else 0 (ids such as "c2" name sessions without a number). Pure; any thread.
uint32_t SessionNumber(std::string_view id);

// The param of a session-change post: the session's number in the low 32 bits, plus kSessionConsoleFlag when
// the session is not a remote one. Pure; any thread.
int64_t SessionChangeParam(std::string_view id, bool remote);

}  // namespace ravel::window
