/*
 * Starts refsvc as a child process with its own temporary state folder, and tears both down
 * afterwards. The constructor sets the state and resolver environment variables and the program
 * folder before spawning. It then polls for a non-empty ready file, and only after that file
 * appears does it load the registry root and the server message texts. Any failure leaves a
 * message in error_.
 */
#include "bench/loopback_service.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "platform/linux/paths.h"
#include "platform/utility.h"
#include "protocol/server_messages.h"

namespace ravel::bench {

LoopbackService::LoopbackService(const std::string& stageDir, const std::vector<std::string>& addresses) {
    dir_ = (std::filesystem::temp_directory_path() / "ravel-bench-XXXXXX").string();
    // mkdtemp fills in the X's inside dir_'s own buffer; on failure dir_ is cleared so the
    // destructor removes nothing.
    if (mkdtemp(dir_.data()) == nullptr) {
        dir_.clear();
        error_ = "cannot make a state folder";
        return;
    }
    setenv("RAVEL_STATE_DIR", dir_.c_str(), 1);
    setenv("RAVEL_RESOLV_CONF", (dir_ + "/resolv.conf").c_str(), 1);  // none: no name is looked up
    os::SetProgramDirOverride(stageDir);
    control_ = "unix:" + dir_ + "/control";
    const std::string ready = dir_ + "/ready";
    std::vector<std::string> argv{stageDir + "/refsvc"};
    for (const std::string& address : addresses) {
        argv.insert(argv.end(), {"--api", address});
    }
    argv.insert(argv.end(),
                {"--control", control_, "--ready-file", ready, "--owner-pid", std::to_string(getpid())});
    process_ = os::SpawnProcess(argv, false);
    // 200 polls of 100 ms give refsvc about 20 s; a failed spawn skips the loop and ends with the
    // same error.
    for (int i = 0; process_ && i < 200; ++i) {
        if (std::filesystem::exists(ready) && std::filesystem::file_size(ready) > 0) {
            CUtility::EnsureRegistryRoot();
            LoadServerMessageTexts();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    error_ = "refsvc did not start";
}

LoopbackService::~LoopbackService() {
    if (process_) {
        kill(process_->Pid(), SIGTERM);
        process_->Wait();
    }
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

}  // namespace ravel::bench
