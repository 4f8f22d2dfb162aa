// DMI texts from sysfs.
#include "platform/linux/dmi_text.h"

#include "platform/linux/files.h"

namespace ravel::os {

// Any failure to open or read the file gives an empty string, the same as a file that exists but
// is empty.
std::string ReadDmiText(const std::string& sysfsRoot, std::string_view name) {
    auto text = ReadWholeFile(sysfsRoot + "/class/dmi/id/" + std::string(name), 255);
    if (!text) {
        return {};
    }
    // Strips every trailing LF or CR, so "X\r\n" comes back as "X" and a file of line breaks alone
    // comes back empty.
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) {
        text->pop_back();
    }
    return *text;
}

}  // namespace ravel::os
