// The calling thread's id and name.
#include "platform/linux/thread_self.h"

#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace ravel::os {

int CurrentThreadId() {
    return static_cast<int>(::gettid());
}

void NameCurrentThread(const char* name) {
    std::string cut(name, ::strnlen(name, 15));
    (void)::pthread_setname_np(::pthread_self(), cut.c_str());
}

}  // namespace ravel::os
