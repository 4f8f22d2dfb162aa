// What the window module's tests share: one QApplication per test program on the offscreen platform, a
// host that records the module's posts and log lines, and a wait that keeps Qt's events flowing.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include "client/window/window_host.h"
#include "client/window_module_abi.h"

namespace ravel::window::test {

// The test program's application (offscreen unless the environment names a platform).
inline QApplication& App() {
    static int argc = 1;
    static char name[] = "window_test";
    static char* argv[] = {name, nullptr};
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    static QApplication* app = [] {
        auto* made = new QApplication(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        return made;
    }();
    return *app;
}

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
    ~FakeHost() { Current() = nullptr; }
    FakeHost(const FakeHost&) = delete;
    FakeHost& operator=(const FakeHost&) = delete;

    const RavelWindowHost* Host() const { return &host_; }
    HostLink Link() const { return HostLink(&host_); }

    std::vector<Post> Posts() const {
        const std::lock_guard lock(mutex_);
        return posts_;
    }
    std::vector<std::string> Logs() const {
        const std::lock_guard lock(Mutex());
        return Lines();
    }
    void Clear() {
        const std::lock_guard lock(mutex_);
        posts_.clear();
        const std::lock_guard logLock(Mutex());
        Lines().clear();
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
    static std::mutex& Mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& Lines() {
        static std::vector<std::string> lines;
        return lines;
    }
    static void LogLine(int /*level*/, const char* line) {
        const std::lock_guard lock(Mutex());
        Lines().emplace_back(line);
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
};

// Runs Qt's events until done() holds or limit passes; returns done().
inline bool SpinUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > limit.count()) {
            return done();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

}  // namespace ravel::window::test
