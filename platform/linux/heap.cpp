// The allocator's arenas and trimming (glibc).
#include "platform/linux/heap.h"

#include <malloc.h>

#include <algorithm>

namespace ravel::os {

bool LimitMallocArenas(int maxArenas) {
    return mallopt(M_ARENA_MAX, std::max(1, maxArenas)) == 1;
}

void ReleaseFreeMemory() {
    (void)malloc_trim(0);
}

}  // namespace ravel::os
