// The wire-encoding conversions with the configured encoding.
#include "platform/text_encoding.h"

#include "platform/utility.h"

namespace ravel {

std::optional<std::string> Utf8ToWire(std::string_view utf8) {
    return Utf8ToWire(utf8, CUtility::GetWireCodePage());
}

std::optional<std::string> WireToUtf8(std::string_view wire) {
    return WireToUtf8(wire, CUtility::GetWireCodePage());
}

}  // namespace ravel
