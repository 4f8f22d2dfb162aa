// The device key and system version the login request carries.
#pragma once

#include <string>

namespace ravel {

// The login's "clientkey" value: the device fingerprint. Any thread.
std::string LoginClientKeyText();

// The login's "osver" value: "major.minor.patch_0.0" of the running kernel. Any thread.
std::string LoginOSVersionText();

}  // namespace ravel
