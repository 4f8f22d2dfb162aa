// The current server address and m_CurSvrIpAndAdaptor: the server the last login went through (used by the
// later requests) and the adapter its host route uses; the route goes when the process ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace ravel {

class CurSvrIpAndAdaptor {
  public:
    // The bound adapter's interface index (0 or less: none). The first index above 0 arranges the route
    // removal at process end (RemoveRoute, run by exit()). Any thread.
    void SetAdaptorIndex(int32_t index);
    int32_t AdaptorIndex() const;

    // The server's address text; at most 19 bytes are kept. Any thread.
    void SetServerIp(std::string_view ip);
    std::string ServerIp() const;

    // When the index is above 0 and the address is not empty: deletes the route to the address on that
    // interface that this process added, logs "DeleteIpForwardEntry:%s Result:%d\n", and clears the
    // index. Returns the deletion's result, or -1 when there was nothing to delete.
    int RemoveRoute();

  private:
    mutable std::mutex lock_;
    int32_t nAdaptorIndex_ = 0;
    char sServerIp_[20] = {};
};

// The process-wide record.
extern CurSvrIpAndAdaptor m_CurSvrIpAndAdaptor;

// Longest current server address kept, in bytes.
inline constexpr size_t kMaxCurrentServerAddress = 99;

// The current server address: the server that answered the last login request. Until a login stores one
// (and after ResetCurrentServerAddress) it is the service's main .com host name, paid or free variant by
// the "vu" setting of the account in use, read at each call. Any thread.
std::string GetCurrentServerAddress();
// Stores the address (at most kMaxCurrentServerAddress bytes, cut on a character boundary); an empty
// address restores the initial value. Any thread.
void SetCurrentServerAddress(std::string_view address);
// Back to the initial value (the main .com host name). Any thread.
void ResetCurrentServerAddress();

}  // namespace ravel
