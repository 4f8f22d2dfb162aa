// The machine's dial-up connections: the peer files of pppd (one file per connection, named after it).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ravel::os {

// Where pppd looks for the connections that "pppd call NAME" starts.
inline constexpr const char* kPppPeersDir = "/etc/ppp/peers";

// The most entries ListDialupEntries gives.
inline constexpr size_t kMaxDialupEntries = 256;

// The names of the regular files in folder (symbolic links to regular files count; hidden files do not),
// sorted byte-wise so that an index into the list stays stable between calls. Empty when the folder is
// missing or cannot be read; at most kMaxDialupEntries names.
std::vector<std::string> ListDialupEntries(const std::string& folder = kPppPeersDir);

}  // namespace ravel::os
