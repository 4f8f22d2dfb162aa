// What the window module's parts use of the program: its log sink, its post to the controller's queue and
// its folder. A thin wrapper over RavelWindowHost so that widget tests can hand in their own.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "client/window_module_abi.h"

namespace ravel::window {

class HostLink {
  public:
    HostLink() = default;
    explicit HostLink(const RavelWindowHost* host) : host_(host) {
        if (host_ != nullptr && host_->programFolder != nullptr) {
            folder_ = host_->programFolder;
        }
    }

    // One line to the client's log (level 1..5); a trailing line feed is not needed.
    void Log(int level, const std::string& line) const {
        if (host_ != nullptr && host_->log != nullptr) {
            host_->log(level, line.c_str());
        }
    }
    // A post to the controller's queue; any thread.
    void Post(uint32_t message, uint32_t id, int64_t param = 0) const {
        if (host_ != nullptr && host_->post != nullptr) {
            host_->post(host_->postContext, message, id, param);
        }
    }
    void Command(uint32_t id, int64_t param = 0) const { Post(kCommandMessage, id, param); }
    const std::string& ProgramFolder() const { return folder_; }
    // Ends the process through the program's clean-up (see RavelWindowHost::endProcess).
    [[noreturn]] void EndProcess(int status) const {
        if (host_ != nullptr && host_->endProcess != nullptr) {
            host_->endProcess(status);
        }
        std::_Exit(status);
    }

    static constexpr uint32_t kCommandMessage = 0x0111;
    static constexpr uint32_t kTrayCallbackMessage = 0x2403;
    // The desktop's tray host appeared (kMsgTaskbarCreated of the controller).
    static constexpr uint32_t kTaskbarCreatedMessage = 0xC0DE;
    // Our login session came back to the user (kMsgSessionChange of the controller): id the event (the
    // logon, kSessionLogon), param the session's number with the console flag (session_param.h).
    static constexpr uint32_t kSessionChangeMessage = 0x02B1;
    static constexpr uint32_t kSessionLogon = 5;
    // The main window is about to show (param 1) or has hidden (param 0; also once at start, hidden)
    // (kMsgShowWindow of the controller).
    static constexpr uint32_t kShowWindowMessage = 0x0018;
    static constexpr int64_t kMouseLeftDown = 0x0201;
    static constexpr int64_t kMouseLeftDoubleClick = 0x0203;

  private:
    const RavelWindowHost* host_ = nullptr;
    std::string folder_;
};

}  // namespace ravel::window
