// The calling thread: its kernel id (for log lines) and its name (shown by ps and debuggers).
#pragma once

namespace ravel::os {

// The kernel's id of the calling thread.
int CurrentThreadId();

// Names the calling thread (at most 15 bytes are kept). Failures are ignored.
void NameCurrentThread(const char* name);

}  // namespace ravel::os
