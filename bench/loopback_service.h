// What the loopback benchmarks share: a private state folder (no name is looked up: an empty resolver
// file) and the reference service started on chosen loopback addresses, stopped and removed at the end.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/linux/process.h"

namespace ravel::bench {

class LoopbackService {
  public:
    // Makes the state folder, points the process's settings at it and the program folder at stageDir, and
    // starts stageDir/refsvc with the API addresses (ready within 20 s). ok() tells; error() says why not.
    LoopbackService(const std::string& stageDir, const std::vector<std::string>& addresses);
    // Stops refsvc and removes the state folder.
    ~LoopbackService();
    LoopbackService(const LoopbackService&) = delete;
    LoopbackService& operator=(const LoopbackService&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& dir() const { return dir_; }
    // refsvc's control address ("unix:<path>") for tests::HttpRequest.
    const std::string& control() const { return control_; }

  private:
    std::string dir_;
    std::string control_;
    std::string error_;
    std::optional<os::ProcessHandle> process_;
};

}  // namespace ravel::bench
