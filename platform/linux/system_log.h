// The system log (syslog, LOG_DAEMON): where a program without a window reports errors.
#pragma once

#include <string_view>

namespace ravel::os {

// Writes one error line under ident to the system log (journald picks it up). Any thread.
void SystemLogError(std::string_view ident, std::string_view text);

}  // namespace ravel::os
