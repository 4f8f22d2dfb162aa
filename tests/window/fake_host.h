// A host for the window module's tests that records its posts and log lines (any thread).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "client/window/window_host.h"
#include "client/window_module_abi.h"

namespace ravel::window::test {

struct Post {
    uint32_t message = 0;
    uint32_t id = 0;
    int64_t param = 0;
    bool operator==(const Post&) const = default;
};

// A host whose posts and log lines are recorded (any thread).
class FakeHost {
  public:
    explicit FakeHost(std::string folder = ".") : folder_(std::move(folder)) {
        host_.abiVersion = kWindowModuleAbiVersion;
        host_.log = &FakeHost::LogLine;
        host_.post = &FakeHost::PostOne;
        host_.postContext = this;
        host_.programFolder = folder_.c_str();
        Current() = this;
    }
    ~FakeHost() {
        if (Current() == this) {
            Current() = nullptr;
        }
    }
    FakeHost(const FakeHost&) = delete;
    FakeHost& operator=(const FakeHost&) = delete;

    const RavelWindowHost* Host() const { return &host_; }
    HostLink Link() const { return HostLink(&host_); }

    std::vector<Post> Posts() const {
        const std::lock_guard lock(mutex_);
        return posts_;
    }
    std::vector<std::string> Logs() const {
        const std::lock_guard lock(mutex_);
        return lines_;
    }
    void Clear() {
        const std::lock_guard lock(mutex_);
        posts_.clear();
        lines_.clear();
    }
    // Commands (0x0111) posted, in order.
    std::vector<uint32_t> Commands() const {
        std::vector<uint32_t> ids;
        for (const Post& p : Posts()) {
            if (p.message == HostLink::kCommandMessage) {
                ids.push_back(p.id);
            }
        }
        return ids;
    }

  private:
    static FakeHost*& Current() {
        static FakeHost* current = nullptr;
        return current;
    }
    // The log sink has no context: lines go to the latest host made.
    static void LogLine(int /*level*/, const char* line) {
        if (FakeHost* self = Current()) {
            const std::lock_guard lock(self->mutex_);
            self->lines_.emplace_back(line);
        }
    }
    static void PostOne(void* context, uint32_t message, uint32_t id, int64_t param) {
        auto* self = static_cast<FakeHost*>(context);
        const std::lock_guard lock(self->mutex_);
        self->posts_.push_back({message, id, param});
    }

    RavelWindowHost host_{};
    std::string folder_;
    mutable std::mutex mutex_;
    std::vector<Post> posts_;
    std::vector<std::string> lines_;
};

}  // namespace ravel::window::test
