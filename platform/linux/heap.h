// The process's memory allocator: how many allocation arenas it may keep, and giving freed memory back.
#pragma once

namespace ravel::os {

// Caps the allocator's arenas at maxArenas (at least 1). Each thread that allocates otherwise may get an
// arena of its own that keeps its freed memory; a program with a few mostly idle threads needs one or two.
// Call it at start-up, before the second thread starts. False when the allocator refused it.
bool LimitMallocArenas(int maxArenas);

// Gives the free memory at the top of the heap and in the arenas back to the system (after a burst of
// allocations that will not recur, such as a login). Any thread.
void ReleaseFreeMemory();

}  // namespace ravel::os
