// Input and output helpers the ravelctl commands share.
#include "tools/ravelctl/output.h"

#include <cstdio>
#include <iostream>
#include <mutex>

#include "base/password_line.h"

namespace ravelctl {

void Out(const std::string& line) {
    // One function-local mutex serves every caller; flushing while holding it sends each line out
    // whole.
    static std::mutex lock;
    const std::lock_guard guard(lock);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

bool ReadPasswordLine(std::string& password) {
    // The line is read from std::cin.
    return ravel::ReadPasswordLine(std::cin, password);
}

const char* OutcomeName(ravel::CUser::LoginOutcome outcome) {
    switch (outcome) {
        case ravel::CUser::LoginOutcome::Ok:
            return "ok";
        case ravel::CUser::LoginOutcome::Refused:
            return "refused";
        case ravel::CUser::LoginOutcome::Network:
            return "network";
        case ravel::CUser::LoginOutcome::Stopped:
            return "stopped";
    }
    // Reached only for a value outside the four named outcomes.
    return "unknown";
}

}  // namespace ravelctl
