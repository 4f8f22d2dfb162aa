// Texts to and from the service's wire encoding as configured: the root setting "WireCodePage" (GBK unless
// it names another), read anew at each call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/text_encoding.h"

namespace ravel {

// UTF-8 text to the configured wire encoding (strict: none when a character cannot be converted).
std::optional<std::string> Utf8ToWire(std::string_view utf8);
// Text in the configured wire encoding to UTF-8 (strict).
std::optional<std::string> WireToUtf8(std::string_view wire);

}  // namespace ravel
