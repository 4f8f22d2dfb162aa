// The service's own log ("RavelService.log" in the state folder, only while the debug flag file exists),
// into which the service process's library and section lines are routed as well.
#pragma once

namespace ravel::service {

// Writes one line: "HH:MM:SS mmm: " and the formatted message (at most 1023 bytes). Nothing is written
// without the debug flag file; in debug mode the line also goes to standard error. The file is opened
// without following a symbolic link and created 0660. Failures are ignored. Any thread.
void ServiceLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Debug mode: every line also goes to standard error, with or without the flag file.
void SetServiceLogEcho(bool on);

// Routes this process's diagnostic lines (log library, shared sections) into ServiceLog. Call it first.
void RouteProcessLinesToServiceLog();

}  // namespace ravel::service
