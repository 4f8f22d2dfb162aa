// The system log through syslog(3).
#include "platform/linux/system_log.h"

#include <syslog.h>

#include <string>

namespace ravel::os {

void SystemLogError(std::string_view ident, std::string_view text) {
    static const std::string name(ident);  // openlog keeps the pointer
    openlog(name.c_str(), LOG_PID, LOG_DAEMON);
    syslog(LOG_ERR, "%.*s", static_cast<int>(text.size()), text.data());
}

}  // namespace ravel::os
