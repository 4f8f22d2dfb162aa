// Firmware texts of the DMI tables, as the kernel shows them in sysfs.
#pragma once

#include <string>
#include <string_view>

namespace ravel::os {

// The text of <sysfsRoot>/class/dmi/id/<name> ("bios_date", "bios_version", "board_name" ...: the ones
// everyone may read) without its line break; at most 255 bytes of it. Empty when missing.
std::string ReadDmiText(const std::string& sysfsRoot, std::string_view name);

}  // namespace ravel::os
