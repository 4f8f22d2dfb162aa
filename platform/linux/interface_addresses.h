// The machine's own IPv4 addresses: those of the interfaces that are up, loopback left out.
#pragma once

#include <string>
#include <vector>

namespace ravel::os {

// Fills out with the dotted IPv4 addresses of the interfaces that are up (getifaddrs, in the order it lists
// them), leaving out loopback interfaces and every address of 127.0.0.0/8. Returns 0 or an errno value (out
// is then empty). Reads the calling thread's network namespace. Any thread.
int ReadUpIPv4Addresses(std::vector<std::string>& out);

}  // namespace ravel::os
