// The name cache "host.ini" in the state folder: section "DNSNames", one key per host name as asked, its
// addresses as the value, each followed by ';'.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ravel {

// The longest value that counts: the cache is read through a 256-byte buffer.
inline constexpr size_t kNameCacheValueMax = 255;

// The full path of the cache file.
std::string NameCachePath();

// The value text for addresses: "a;b;" for a and b. Only whole addresses that fit in kNameCacheValueMax
// characters are written, so a reader never sees a cut address. Pure.
std::string FormatNameCacheValue(const std::vector<std::string>& addresses);

// Appends the addresses of a value text to list, in order and as they stand: the text is cut at
// kNameCacheValueMax bytes and split at ';'; empty pieces and pieces that are not dotted IPv4 addresses (a
// damaged file) are skipped. Returns the number appended. Pure.
size_t ParseNameCacheValue(std::string_view value, std::vector<std::string>& list);

// Reads the cached addresses of host into list (emptied first when clear). Returns the number appended.
// One whole INI read: a concurrent writer is seen before or after its write. Any thread.
size_t ReadNameCache(const std::string& host, std::vector<std::string>& list, bool clear);

// Replaces the cached value of host with addresses (one locked, atomic INI write). False when the file
// cannot be written; callers do not report it. Any thread.
bool WriteNameCache(const std::string& host, const std::vector<std::string>& addresses);

}  // namespace ravel
